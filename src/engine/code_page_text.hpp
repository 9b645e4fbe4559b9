#pragma once

// Text files that Chinese Windows saves in its own code page (Notepad's "ANSI"), as a readme
// written there often is. The conversion is the system's: file_io_posix.cpp or
// file_io_windows.cpp.

#include <optional>
#include <string>
#include <string_view>

namespace patch_app {

// The bytes read as GB18030 (on Windows as its code page 936, GBK), in UTF-8; nothing when any
// byte sequence is not a character there, a cut-off one at the end included.
std::optional<std::string> chinese_code_page_to_utf8(std::string_view bytes);

}  // namespace patch_app
