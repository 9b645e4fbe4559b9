// Unpacking decoded bytes of any kind: the run's extraction either unpacks or throws, and
// whatever the member names and types say, nothing outside the extraction folder changes and
// nothing inside it is a link.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "fuzz_support.hpp"
#include "run/patch_archive.hpp"

namespace patch_app::fuzz {
namespace {

// Bait files around an extraction folder that sits deep, so that climbing names have room to
// show themselves; built once, since nothing may ever change it.
struct Sandbox {
    fs::path root;
    fs::path destination;
    TreeSnapshot untouched;

    Sandbox() {
        const fs::path work = fresh_work_folder();
        root = work / "sandbox";
        destination = root / "a/b/c/d/e/f/g/h/i/j/k/unpacked";
        fs::create_directories(destination);
        fs::create_directories(root / "a/b/c/sibling");
        write_file(root / "a/b/c/sibling/file.txt", "left alone");
        write_file(root / "outside.txt", "left alone");
        untouched = snapshot_tree(root, destination);
    }
};

}  // namespace
}  // namespace patch_app::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace patch_app;
    using namespace patch_app::fuzz;
    static const Sandbox sandbox;
    const fs::path zip_path = sandbox.root.parent_path() / "decoded.zip";
    write_file(zip_path, std::string_view(reinterpret_cast<const char*>(bytes), size));
    fs::remove_all(sandbox.destination);
    fs::create_directory(sandbox.destination);

    try {
        extract_patch_archive(zip_path, sandbox.destination);
    } catch (const std::exception& error) {
        FUZZ_CHECK(error.what()[0] != '\0');
    }

    FUZZ_CHECK(snapshot_tree(sandbox.root, sandbox.destination) == sandbox.untouched);
    FUZZ_CHECK(fs::is_directory(fs::symlink_status(sandbox.destination)));
    for (const auto& [name, item] : snapshot_tree(sandbox.destination)) {
        FUZZ_CHECK(item.type == fs::file_type::regular || item.type == fs::file_type::directory);
    }
    return 0;
}
