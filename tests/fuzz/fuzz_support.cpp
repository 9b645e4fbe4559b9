/*
 * Supplies what the fuzz targets share: a cap on written file size, a failing check that aborts, a
 * reader that cuts values off the front of the input, and a scratch folder with file helpers, tree
 * snapshots and path placement. libFuzzer calls the initializer once before the first input, so
 * the cap applies to the whole run on POSIX. The file helpers report trouble through fail, and the
 * abort makes the fuzzer keep the input that led there.
 */
#include "fuzz_support.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#else
#include <process.h>
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
#ifndef _WIN32
    // With the signal ignored, a write past the limit fails with an ordinary error instead of
    // killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{patch_app::fuzz::kLargestWrittenFile, patch_app::fuzz::kLargestWrittenFile};
    setrlimit(RLIMIT_FSIZE, &limit);
#endif
    return 0;
}

namespace patch_app::fuzz {

void fail(std::string_view what) {
    // A string_view need not end in a zero byte, so its length is passed along.
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

std::uint8_t InputReader::take_byte() {
    // Exhausted input reads as zeros, so callers need no length check.
    if (rest_.empty()) {
        return 0;
    }
    const std::uint8_t byte = rest_.front();
    rest_ = rest_.subspan(1);
    return byte;
}

std::uint16_t InputReader::take_u16() {
    // Read in its own statement because the operands of | have no fixed evaluation order. Bytes 34
    // 12 (hex) give 0x1234; a lone 34 gives 0x0034.
    const std::uint16_t low = take_byte();
    return static_cast<std::uint16_t>(low | (take_byte() << 8));
}

std::string InputReader::take_bytes(std::size_t count) {
    // first() is undefined for a count beyond the span, so the count is capped and the result may
    // be shorter than asked.
    const auto part = rest_.first(std::min(count, rest_.size()));
    rest_ = rest_.subspan(part.size());
    return std::string(reinterpret_cast<const char*>(part.data()), part.size());
}

std::string InputReader::take_rest() {
    return take_bytes(rest_.size());
}

namespace {

struct ScratchSpace {
    fs::path root;

    ScratchSpace() {
#ifdef _WIN32
        // one folder per process: replays run side by side
        const auto id = std::to_string(::_getpid());
#else
        const auto id = std::to_string(::getpid());
#endif
        // a random part too: Wine hands out a finished process's number again at once
        root = fs::temp_directory_path() /
               ("fuzz_scratch_" + id + "_" + std::to_string(std::random_device{}()));
        std::error_code ignored;
        fs::remove_all(root, ignored);
        fs::create_directories(root);
    }
    ~ScratchSpace() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

}  // namespace

fs::path fresh_work_folder() {
    // Built on the first call and removed at normal exit; abort skips static destructors, so a
    // failed check leaves the folder on disk.
    static ScratchSpace scratch;
    static fs::path work = scratch.root / "work";
    static int spare = 0;
    std::error_code error;
    fs::remove_all(work, error);
    if (error) {
        // Windows makes some names it cannot remove again (a trailing dot or space is dropped
        // on the way in): that folder stays, and the next input gets a new one
        work = scratch.root / ("work" + std::to_string(++spare));
    }
    fs::create_directory(work);
    return work;
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        fail("cannot write " + path.string());
    }
}

std::string read_file(const fs::path& path) {
    // Opening at the end lets tellg give the size.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) {
        fail("cannot read " + path.string());
    }
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in) {
        fail("cannot read " + path.string());
    }
    return bytes;
}

TreeSnapshot snapshot_tree(const fs::path& root, const fs::path& skip) {
    TreeSnapshot snapshot;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& path = it->path();
        // the walk starts at root, so skip is met spelled as given; below it is never entered
        if (!skip.empty() && path == skip) {
            it.disable_recursion_pending();
            continue;
        }
        // A symbolic link is recorded as a link, not as its target.
        const fs::file_status status = it->symlink_status();
        TreeItem item{status.type(), 0, {}};
        if (status.type() == fs::file_type::regular) {
            item.size = it->file_size();
        }
        // a folder's own time changes with every name made or removed in it
        if (status.type() == fs::file_type::regular) {
            item.modified = it->last_write_time();
        }
        snapshot.emplace(path.lexically_relative(root).generic_string(), item);
    }
    return snapshot;
}

// Works on the spelling alone and never touches the disk, so links are not resolved. Against /a/b,
// the path /a/b/c/.. is the folder itself, /a/b/c is below and /a/b/../x is outside.
Placement place_of(const fs::path& folder, const fs::path& path) {
    const auto without_trailing_separator = [](fs::path p) {
        p = p.lexically_normal();
        if (!p.has_filename() && p.has_relative_path()) {
            p = p.parent_path();
        }
        return p;
    };
    const fs::path relative =
        without_trailing_separator(path).lexically_relative(without_trailing_separator(folder));
    // The result is empty when no relative path exists, as between two Windows drives. Comparing
    // the whole first component keeps a name such as "..x" below the folder.
    if (relative.empty() || *relative.begin() == "..") {
        return Placement::outside;
    }
    return relative == "." ? Placement::the_folder_itself : Placement::below;
}

}  // namespace patch_app::fuzz
