#pragma once

// What the fuzz targets share: reading one input in parts, a scratch folder of the process's own,
// whole-file helpers, listings of a folder tree, and a check that stops the process so that both
// the fuzzer and the replay test see the failure.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>

// Every target shares one start-up: files written past a limit fail as on a full disk, since a
// small input can unpack or rebuild to a great deal.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace patch_app::fuzz {

namespace fs = std::filesystem;

inline constexpr std::uint64_t kLargestWrittenFile = std::uint64_t{64} << 20;

// Prints what went wrong and aborts: the fuzzer keeps the input as a crash, the replay test fails.
[[noreturn]] void fail(std::string_view what);

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            ::patch_app::fuzz::fail(std::string(__FILE__ ":") + std::to_string(__LINE__) + \
                                    ": " #condition);                                      \
        }                                                                                  \
    } while (false)

// Takes an input apart front to back; past the end every part is empty or zero.
class InputReader {
  public:
    InputReader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t take_byte();
    std::uint16_t take_u16();  // little-endian
    std::string take_bytes(std::size_t count);
    std::string take_rest();
    std::size_t remaining() const { return rest_.size(); }

  private:
    std::span<const std::uint8_t> rest_;
};

// An empty folder for one input, inside a folder of this process's own below the temporary
// location; the whole scratch space goes when the process ends normally.
fs::path fresh_work_folder();

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

struct TreeItem {
    fs::file_type type;
    std::uintmax_t size;          // files only
    fs::file_time_type modified;  // files only
    bool operator==(const TreeItem&) const = default;
};
using TreeSnapshot = std::map<std::string, TreeItem>;  // by generic path relative to the root

// Everything below root, links listed as links and never followed. Items at or below skip, a
// path spelled as root / relative path, are left out.
TreeSnapshot snapshot_tree(const fs::path& root, const fs::path& skip = {});

// Where path lands once "." and ".." are resolved by their names alone.
enum class Placement { outside, the_folder_itself, below };
Placement place_of(const fs::path& folder, const fs::path& path);

}  // namespace patch_app::fuzz
