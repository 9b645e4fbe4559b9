#include "run/config/password_file.hpp"

namespace patch_app {
namespace {

// Room for a byte-order mark and a carriage return beside the longest password, and one byte
// more, which makes the line too long whatever is taken off it.
constexpr std::size_t kLongestKeptLine = kLongestFilePassword + 3 + 1 + 1;

}  // namespace

std::string password_from_file_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    text = text.substr(0, text.find('\n'));
    if (text.ends_with('\r')) {
        text.remove_suffix(1);
    }
    return std::string(text);
}

bool PasswordLineReader::add(std::string_view bytes) {
    if (ended_) {
        return false;
    }
    const std::size_t end = bytes.find('\n');
    ended_ = end != std::string_view::npos;
    const std::string_view line_part = bytes.substr(0, end);
    line_.append(line_part.substr(0, kLongestKeptLine - line_.size()));
    if (line_.size() >= kLongestKeptLine) {
        ended_ = true;
    }
    return !ended_;
}

std::optional<std::string> PasswordLineReader::password() const {
    std::string password = password_from_file_text(line_);
    if (password.size() > kLongestFilePassword) {
        return std::nullopt;
    }
    return password;
}

}  // namespace patch_app
