#pragma once

#include <cstdint>
#include <string>

namespace patch_app {

// A needed size rounds up and a free one down, so that two different sizes never read the same.
enum class SizeRounding { up, down };

// A size the way Windows Explorer shows it, so that a player can compare it with what Explorer
// says of a disk: below 1 KB in bytes ("1000 字节"), else three significant digits in KB, MB, GB,
// TB or PB of 1024 bytes each ("1.50 KB", "15.2 MB", "153 GB"), 1000 to 1023 of a unit read in
// the next one ("0.97 MB"). Explorer cuts off the digits it does not show, as SizeRounding::down
// does; a needed size rounds up instead, so that it never reads as less than it is.
std::string explorer_size(std::uint64_t bytes, SizeRounding rounding);

}  // namespace patch_app
