// Unpacking decoded bytes of any kind: the run's extraction either unpacks or throws, and
// whatever the member names and types say, nothing outside the extraction folder changes and
// nothing inside it is a link.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "run/patch/patch_archive.hpp"
#include "run/patch/zip_directory.hpp"

namespace patch_app::fuzz {
namespace {

// Bait files around an extraction folder that sits deep, so that climbing names have room to
// show themselves; built once, since nothing may ever change it. Every folder from the scratch
// space down and every bait file is dated long ago, so that any name made, removed or written
// beside them shows in a time of "now": a look at each is enough, no listing of each folder.
struct Sandbox {
    fs::path root;
    fs::path destination;
    fs::path zip_path;
    std::vector<fs::path> watched;
    std::vector<TreeItem> untouched;

    Sandbox() {
        const fs::path work = fresh_work_folder();
        root = work / "sandbox";
        destination = root / "a/b/c/d/e/f/g/h/i/j/k/unpacked";
        zip_path = work / "decoded.zip";
        fs::create_directories(destination);
        fs::create_directories(root / "a/b/c/sibling");
        write_file(root / "a/b/c/sibling/file.txt", "left alone");
        write_file(root / "outside.txt", "left alone");
        write_file(zip_path, "");
        watched = {work.parent_path(), work, root};
        for (const auto& [name, item] : snapshot_tree(root, destination)) {
            watched.push_back(root / fs::path(name));
        }
        const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
        for (const fs::path& path : watched) {
            std::error_code error;
            fs::last_write_time(path, long_ago, error);
            // where a folder's date cannot be set (Windows), every folder is listed instead
            by_listing = by_listing || static_cast<bool>(error);
        }
        untouched = look();
        if (by_listing) {
            untouched_listing = snapshot_tree(root, destination);
        }
    }

    bool by_listing = false;
    TreeSnapshot untouched_listing;

    bool unchanged() const {
        return by_listing ? snapshot_tree(root, destination) == untouched_listing
                          : look() == untouched;
    }

    std::vector<TreeItem> look() const {
        std::vector<TreeItem> items;
        for (const fs::path& path : watched) {
            std::error_code error;
            const fs::file_status status = fs::symlink_status(path, error);
            TreeItem item{status.type(), 0, {}};
            if (status.type() == fs::file_type::regular) {
                item.size = fs::file_size(path);
            }
            if (status.type() == fs::file_type::regular ||
                status.type() == fs::file_type::directory) {
                item.modified = fs::last_write_time(path);
            }
            items.push_back(item);
        }
        return items;
    }

    // Empties the extraction folder without removing it, which would date the folder above it.
    void empty_destination() const {
        for (const auto& entry : fs::directory_iterator(destination)) {
            fs::remove_all(entry.path());
        }
    }
};

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    }
    return value;
}

// An LZMA member's decoder takes its whole dictionary, as large as the member's header asks,
// before it reads a byte; a large one only costs time, mostly the sanitizer's, and takes no
// other path.
bool asks_for_a_large_dictionary(const fs::path& zip_path, std::string_view bytes) {
    constexpr std::uint32_t kLargestDictionary = std::uint32_t{1} << 20;
    std::vector<ZipDirectoryRecord> records;
    try {
        records = read_zip_directory(zip_path);
    } catch (const std::exception&) {
        return false;
    }
    for (const ZipDirectoryRecord& record : records) {
        const std::uint64_t header = record.local_header_offset;
        if (record.method != kZipMethodLzma || header + 30 > bytes.size()) {
            continue;
        }
        // the local header's name and extra lengths, then the LZMA version (2 bytes), its
        // property size (2 bytes) and the properties: one byte, then the dictionary size
        const std::uint64_t data = header + 30 + little_endian(bytes, header + 26, 2) +
                                   little_endian(bytes, header + 28, 2);
        if (data + 9 <= bytes.size() &&
            little_endian(bytes, static_cast<std::size_t>(data) + 5, 4) > kLargestDictionary) {
            return true;
        }
    }
    return false;
}

}  // namespace
}  // namespace patch_app::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace patch_app;
    using namespace patch_app::fuzz;
    static const Sandbox sandbox;
    const std::string_view input(reinterpret_cast<const char*>(bytes), size);
    // written in place: the file exists, so its folder keeps its date
    write_file(sandbox.zip_path, input);
    if (asks_for_a_large_dictionary(sandbox.zip_path, input)) {
        return 0;
    }
    sandbox.empty_destination();

    try {
        extract_patch_archive(sandbox.zip_path, sandbox.destination);
    } catch (const std::exception& error) {
        FUZZ_CHECK(error.what()[0] != '\0');
    }

    FUZZ_CHECK(sandbox.unchanged());
    FUZZ_CHECK(fs::is_directory(fs::symlink_status(sandbox.destination)));
    for (const auto& [name, item] : snapshot_tree(sandbox.destination)) {
        FUZZ_CHECK(item.type == fs::file_type::regular || item.type == fs::file_type::directory);
    }
    return 0;
}
