#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "engine/file_io.hpp"

namespace patch_app {

// What tells that a file was written to since it was looked at: which file it is, its size and
// the time of its last change.
struct SourceState {
    FileIdentity identity;
    std::uint64_t size = 0;
    std::filesystem::file_time_type modified;
    bool operator==(const SourceState&) const = default;
};

// The state of the file at path (a link is followed); nothing when it cannot be looked at.
std::optional<SourceState> source_state(const std::filesystem::path& path) noexcept;

// The sources' states as they were when their digests were begun, so that an output drawn from
// one can tell that the bytes it read later are still the bytes that were checked.
class SourceStates {
  public:
    // Records the file at path as it is now; one that cannot be looked at is recorded as such.
    void record(const std::filesystem::path& path);

    // Whether the file at path is still as it was recorded; true for a path never recorded,
    // which no digest vouched for. A file that is gone, or could not be looked at either time,
    // counts as changed.
    bool unchanged(const std::filesystem::path& path) const;

  private:
    static std::string key(const std::filesystem::path& path);

    std::map<std::string, std::optional<SourceState>> states_;
};

}  // namespace patch_app
