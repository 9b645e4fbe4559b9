// Unpacking decoded bytes of any kind: the run's extraction either unpacks or throws, and
// whatever the member names and types say, nothing outside the extraction folder changes and
// nothing inside it is a link.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "run/patch_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace patch_app;
    using namespace patch_app::fuzz;
    // the extraction folder sits deep, so that climbing names have room to show themselves
    const fs::path work = fresh_work_folder();
    const fs::path destination = work / "a/b/c/d/e/f/g/h/i/j/k/unpacked";
    fs::create_directories(destination);
    fs::create_directories(work / "a/b/c/sibling");
    write_file(work / "a/b/c/sibling/file.txt", "left alone");
    write_file(work / "outside.txt", "left alone");
    write_file(work / "decoded.zip", std::string_view(reinterpret_cast<const char*>(bytes), size));
    const TreeSnapshot before = snapshot_tree(work, destination);

    try {
        extract_patch_archive(work / "decoded.zip", destination);
    } catch (const std::exception& error) {
        FUZZ_CHECK(error.what()[0] != '\0');
    }

    FUZZ_CHECK(snapshot_tree(work, destination) == before);
    FUZZ_CHECK(fs::is_directory(fs::symlink_status(destination)));
    for (const auto& [name, item] : snapshot_tree(destination)) {
        FUZZ_CHECK(item.type == fs::file_type::regular || item.type == fs::file_type::directory);
    }
    return 0;
}
