#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace patch_app {

// Which codes std::system_category holds, and whose advice fits: errno values on POSIX, Windows
// error codes on Windows.
enum class SystemFamily { posix, windows };
#ifdef _WIN32
inline constexpr SystemFamily kNativeSystemFamily = SystemFamily::windows;
#else
inline constexpr SystemFamily kNativeSystemFamily = SystemFamily::posix;
#endif

// The reasons a player can do something about.
enum class SystemReason {
    unknown,
    access_denied,
    in_use,
    not_found,
    disk_full,
    read_only,
    path_too_long,
    invalid_name,
    file_too_large,
};

// The reason behind a system error code, generic (errno) or the system's own.
SystemReason system_reason(const std::error_code& code, SystemFamily family = kNativeSystemFamily);

// "原因: …。" and, on the next line, what to do; empty for an unknown reason.
std::string system_reason_text(SystemReason reason, SystemFamily family = kNativeSystemFamily);

// The code behind an error's text that ends in the system's own words for a known reason, as a
// std::system_error's text does ("Cannot write 'a.dat': No space left on device"); a
// default-constructed code when the text holds none. For failures that reach the run as text
// alone, such as a rebuild's.
std::error_code error_code_in_text(std::string_view text);

// The first path an error's text names between single quotes, as the file functions' texts do;
// empty when it names none.
std::string quoted_path_in(std::string_view text);

}  // namespace patch_app
