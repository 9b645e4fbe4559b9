#pragma once

#include <string>
#include <string_view>

namespace patch_app {

// The password a password file holds: its first line, without the line end and without the
// byte-order mark some editors put first. patch_maker and the terminal mode read the same file
// the same way, so a file that made a patch also applies it.
std::string password_from_file_text(std::string_view text);

}  // namespace patch_app
