#include "run/workspace.hpp"

#include <string>
#include <system_error>

namespace patch_app {
namespace {

constexpr const char* kNamePrefix = "patch_app_";
constexpr const char* kZipEnding = ".zip";

std::filesystem::path zip_path_for(const std::filesystem::path& temp_dir) {
    std::filesystem::path zip_path = temp_dir;
    zip_path += kZipEnding;
    return zip_path;
}

// The file first: a removal cut short leaves a folder, which the next run finds, never a
// decoded patch without its folder.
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
    // Another run's reclaiming may take a fresh folder in the moment before it is held; the
    // next fresh name is then as good.
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        temp_dir_ = create_private_folder(parent, kNamePrefix);
        try {
            hold_ = FolderHold::try_hold(temp_dir_);
        } catch (const std::system_error&) {
            std::error_code gone;
            if (std::filesystem::exists(temp_dir_, gone)) {
                // A file system without locks: the folder goes unheld, and a reclaiming run,
                // which cannot hold it either, leaves it alone.
                break;
            }
        }
        if (hold_) {
            break;
        }
        if (attempt == kAttempts) {
            throw std::system_error(std::make_error_code(std::errc::device_or_resource_busy),
                                    "Cannot hold " + path_to_utf8(temp_dir_));
        }
    }
    try {
        File::create_new(zip_path_for(temp_dir_)).close();
        temp_zip_path_ = zip_path_for(temp_dir_);
    } catch (...) {
        hold_.reset();
        remove_quietly({}, temp_dir_);
        throw;
    }
}

RunWorkspace::~RunWorkspace() {
    // Windows removes no folder that is held
    hold_.reset();
    remove_quietly(temp_zip_path_, temp_dir_);
}

void reclaim_abandoned_workspaces(const std::filesystem::path& temp_location) noexcept {
    try {
        std::error_code error;
        std::filesystem::directory_iterator entries(
            temp_location, std::filesystem::directory_options::skip_permission_denied, error);
        for (; !error && entries != std::filesystem::directory_iterator();
             entries.increment(error)) {
            const std::filesystem::path& folder = entries->path();
            const std::string name = path_to_utf8(folder.filename());
            // never a link: removing what it names could reach anywhere
            if (!name.starts_with(kNamePrefix) ||
                entries->symlink_status(error).type() != std::filesystem::file_type::directory ||
                !owned_by_this_user(folder)) {
                continue;
            }
            try {
                std::optional<FolderHold> hold = FolderHold::try_hold(folder);
                if (!hold) {
                    continue;  // its run goes on, or it is someone else's
                }
                hold->release();
            } catch (...) {
                continue;  // not a folder to judge
            }
            remove_quietly(zip_path_for(folder), folder);
        }
    } catch (...) {
        // leftovers only cost room, and the run checks the room it needs
    }
}

}  // namespace patch_app
