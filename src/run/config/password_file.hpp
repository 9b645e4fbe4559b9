#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace patch_app {

// The password a password file holds: its first line, without the line end and without the
// byte-order mark some editors put first. patch_maker and the terminal mode read the same file
// the same way, so a file that made a patch also applies it.
std::string password_from_file_text(std::string_view text);

// The longest password a password file may hold, in bytes. A longer first line is no password
// someone types, and would otherwise be held whole, however large the file or input is.
inline constexpr std::size_t kLongestFilePassword = 65536;

// Gathers a password file's first line from the pieces it is read in, keeping no more than a
// password's worth: reading can stop at the line end, and need not reach the end of the input.
class PasswordLineReader {
  public:
    // Takes the next bytes read; false once no more are needed: the first line has ended, or is
    // already too long.
    bool add(std::string_view bytes);

    // What password_from_file_text gives for the line; nothing when it is longer than
    // kLongestFilePassword.
    std::optional<std::string> password() const;

  private:
    std::string line_;
    bool ended_ = false;
};

}  // namespace patch_app
