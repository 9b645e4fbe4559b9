#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace patch_app {

// Why a file was not read whole: what stands at its path instead of an ordinary file, or that it
// holds more than the limit.
enum class WholeFileProblem { folder, pipe, device, socket, special_file, too_large, link };

// Whether a link at the file's path is followed to what it names, or refused: a file that a
// stranger's distribution carries may be a link to one of the user's private files.
enum class WholeFileLinks { follow, refuse };

// Thrown by read_whole_file for a refusal of its own; messages/ words it for the user.
class WholeFileRefused : public std::runtime_error {
  public:
    WholeFileRefused(WholeFileProblem problem, std::filesystem::path path, std::uint64_t limit);

    WholeFileProblem problem() const { return problem_; }
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t limit() const { return limit_; }

  private:
    WholeFileProblem problem_;
    std::filesystem::path path_;
    std::uint64_t limit_;
};

// The whole of an ordinary file that holds at most limit bytes (a whole number of MiB). Throws
// WholeFileRefused when a folder, a pipe, a device or the like is at path, since reading those
// may block or never end, and when the file holds more than limit bytes; other failures to read
// throw as the file layer does. Its size is not trusted: no more than limit + 1 bytes are read,
// so a file that grows meanwhile is refused too. With WholeFileLinks::refuse a link at path is
// refused as WholeFileProblem::link, and one put there meanwhile fails to open.
std::string read_whole_file(const std::filesystem::path& path, std::uint64_t limit,
                            WholeFileLinks links = WholeFileLinks::follow);

}  // namespace patch_app
