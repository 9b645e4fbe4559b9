#include "run/workspace.hpp"

#include <system_error>

#include "engine/file_io.hpp"

namespace patch_app {
namespace {

constexpr const char* kNamePrefix = "patch_app_";

void remove_quietly(const std::filesystem::path& temp_zip_path,
                    const std::filesystem::path& temp_dir) noexcept {
    std::error_code ignored;
    if (!temp_zip_path.empty()) {
        std::filesystem::remove(temp_zip_path, ignored);
    }
    if (!temp_dir.empty()) {
        std::filesystem::remove_all(temp_dir, ignored);
    }
}

}  // namespace

RunWorkspace::RunWorkspace() {
    const std::filesystem::path parent = std::filesystem::temp_directory_path();
    temp_dir_ = create_private_folder(parent, kNamePrefix);
    try {
        temp_zip_path_ = create_private_file(parent, kNamePrefix, ".zip");
    } catch (...) {
        remove_quietly({}, temp_dir_);
        throw;
    }
}

RunWorkspace::~RunWorkspace() {
    remove_quietly(temp_zip_path_, temp_dir_);
}

}  // namespace patch_app
