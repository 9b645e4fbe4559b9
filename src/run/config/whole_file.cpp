/*
 * Reads a file into memory only if it is an ordinary one within a size limit. The path's type is
 * looked at before opening, so that a refusal can say what stands there; the size is judged by the
 * bytes that arrive, not by what the file system reports.
 */
#include "run/config/whole_file.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <system_error>
#include <utility>

#include "engine/file_io.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

WholeFileProblem problem_of(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory:
            return WholeFileProblem::folder;
        case fs::file_type::fifo:
            return WholeFileProblem::pipe;
        case fs::file_type::block:
        case fs::file_type::character:
            return WholeFileProblem::device;
        case fs::file_type::socket:
            return WholeFileProblem::socket;
        default:
            return WholeFileProblem::special_file;
    }
}

// appended piece by piece: GCC 12 warns falsely about "'" + text at -O3
std::string refusal_text(const fs::path& path, std::uint64_t limit) {
    std::string text = "'";
    text += path_to_utf8(path);
    text += "' is not an ordinary file of at most ";
    text += std::to_string(limit);
    text += " bytes";
    return text;
}

}  // namespace

// The message is built in the base class, which is initialised first, so path is still whole there
// and is moved from only afterwards.
WholeFileRefused::WholeFileRefused(WholeFileProblem problem, fs::path path, std::uint64_t limit)
    : std::runtime_error(refusal_text(path, limit)),
      problem_(problem),
      path_(std::move(path)),
      limit_(limit) {}

std::string read_whole_file(const fs::path& path, std::uint64_t limit, WholeFileLinks links) {
    const bool follow = links == WholeFileLinks::follow;
    std::error_code error;
    const fs::file_status status =
        follow ? fs::status(path, error) : fs::symlink_status(path, error);
    if (!error && !follow && (fs::is_symlink(status) || is_link(path))) {
        throw WholeFileRefused(WholeFileProblem::link, path, limit);
    }
    // A missing path or a failed status passes through here and is left to the opening below.
    if (!error && fs::exists(status) && !fs::is_regular_file(status)) {
        throw WholeFileRefused(problem_of(status.type()), path, limit);
    }
    // refuses whatever took the file's place since, without waiting on it
    File file = follow ? File::open_for_reading(path) : File::open_for_reading_without_link(path);
    std::string text;
    std::array<std::byte, 65536> buffer{};
    // Asks for up to one byte beyond the limit to tell a full file from one too large. With a
    // limit of 10, a file of 10 bytes is returned when the next read gives 0; one of 11 makes text
    // longer than the limit, which ends the loop and is refused.
    while (text.size() <= limit) {
        const std::uint64_t wanted =
            std::min<std::uint64_t>(buffer.size(), limit + 1 - text.size());
        const std::size_t count = file.read(std::span(buffer).first(wanted));
        if (count == 0) {
            return text;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    throw WholeFileRefused(WholeFileProblem::too_large, path, limit);
}

}  // namespace patch_app
