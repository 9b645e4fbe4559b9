#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace patch_app {

#ifdef _WIN32
inline constexpr bool kWindowsFileNames = true;
#else
inline constexpr bool kWindowsFileNames = false;
#endif

// Code page 437, the ZIP default for names without the language-encoding flag, as UTF-8.
std::string cp437_to_utf8(std::string_view bytes);

// The text itself when it is valid UTF-8; otherwise every byte that does not belong to a valid
// sequence becomes U+FFFD.
std::string repair_utf8(std::string_view bytes);

// A member's stored name as UTF-8: UTF-8 when the language-encoding flag is set, code page 437
// otherwise, whatever the process locale is.
std::string decode_member_name(std::string_view raw_name, bool utf8_flag);

// Whether Windows opens a device rather than a file under this name, in whatever folder: CON,
// PRN, AUX, NUL, CONIN$, CONOUT$, COM and LPT with a digit 0-9 or a superscript 1, 2 or 3, in any
// letter case, alone or before an extension, with or without spaces before the extension.
bool is_windows_device_name(std::string_view utf8_component);

// The text as Windows compares file names: each code point upper-cased on its own, by its simple
// Unicode mapping (the whole table, generated from the Unicode data); code points without one
// stay as they are, as do bytes that are no UTF-8.
std::string windows_upper_case(std::string_view utf8);

// The folder components under which a member lands inside the extraction folder. Both '/' and
// '\' separate components: archivers on Windows write '\', and no Windows file name can hold it.
// A drive prefix ("C:") is dropped; empty, "." and ".." components are removed, so the result
// never leaves the folder. Characters that the platform's file names cannot hold become '_';
// with windows_rules that also covers Windows' reserved characters, device names and trailing
// dots and spaces. An empty result names the folder itself.
std::vector<std::string> member_path_components(std::string_view utf8_name,
                                                bool windows_rules = kWindowsFileNames);

}  // namespace patch_app
