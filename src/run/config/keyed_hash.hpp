#pragma once

#include <cstdint>
#include <string_view>

namespace patch_app {

// A hash of text under a key that each process draws at random on first use (SipHash-2-4), for
// indexes of names that a stranger chose: without the key no one can pick names that all land in
// one place, as they can with the fixed seed of std::hash.
std::uint64_t keyed_hash(std::string_view text) noexcept;

// The same under a key given, so that the hash can be checked against known values.
std::uint64_t keyed_hash(std::string_view text, std::uint64_t key0, std::uint64_t key1) noexcept;

}  // namespace patch_app
