#include "run/workspace.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace patch_app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNamePrefix = "patch_app_";
constexpr const char* kZipEnding = ".zip";
// Written only once the folder is held, so that a folder without it is never taken for one.
constexpr const char* kMarkerName = ".patch_app_workspace";

fs::path zip_path_for(const fs::path& temp_dir) {
    fs::path zip_path = temp_dir;
    zip_path += kZipEnding;
    return zip_path;
}

// Exactly the names create_private_folder gives: the prefix and its random hexadecimal digits.
bool has_workspace_name(const fs::path& folder) {
    const std::string name = path_to_utf8(folder.filename());
    return name.size() == kNamePrefix.size() + kFreshNameDigits && name.starts_with(kNamePrefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kNamePrefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_marked(const fs::path& folder) {
    std::error_code error;
    return fs::symlink_status(folder / kMarkerName, error).type() == fs::file_type::regular;
}

// The file first: a removal cut short never leaves a decoded patch without its folder. The marker
// goes last of the contents, so that such a folder is still known as a workspace. A held folder
// stays held until it is gone where the system allows: no other run can take it in the meantime.
void remove_workspace(const fs::path& temp_zip_path, const fs::path& temp_dir,
                      std::optional<FolderHold>& hold) noexcept {
    try {
        std::error_code ignored;
        if (!temp_zip_path.empty()) {
            fs::remove(temp_zip_path, ignored);
        }
        if (!hold || !FolderHold::kContentsRemovableWhileHeld) {
            // Without locks nobody else removes it, so nobody races. On Windows the hold must go
            // first: a run that takes the folder in that instant finds it emptied and fails.
            hold.reset();
            fs::remove_all(temp_dir, ignored);
            return;
        }
        std::vector<fs::path> contents;
        std::error_code listing;
        for (fs::directory_iterator item(temp_dir, listing), end; !listing && item != end;
             item.increment(listing)) {
            contents.push_back(item->path());
        }
        for (const fs::path& item : contents) {
            if (item.filename() != kMarkerName) {
                fs::remove_all(item, ignored);
            }
        }
        fs::remove(temp_dir / kMarkerName, ignored);
        hold->remove_empty_folder();
    } catch (...) {
        // what stays only costs room, and a later run takes it away
    }
    hold.reset();
}

// What a run killed between making its folder and marking it leaves, or one killed while
// removing it: an empty folder, which nobody can lose anything by.
bool is_left_empty(const fs::path& folder) {
    std::error_code error;
    return !is_marked(folder) && fs::is_empty(folder, error) && !error;
}

void reclaim_if_abandoned(const fs::path& folder) {
    std::error_code error;
    // never a link: removing what it names could reach anywhere
    if (!has_workspace_name(folder) ||
        fs::symlink_status(folder, error).type() != fs::file_type::directory ||
        !owned_by_this_user(folder)) {
        return;
    }
    // looked at before the hold: Windows lists no folder that is held
    const bool left_empty = is_left_empty(folder);
    if (!left_empty && !is_marked(folder)) {
        return;
    }
    std::optional<FolderHold> hold;
    try {
        hold = FolderHold::try_hold(folder);
    } catch (...) {
        return;  // not a folder to judge
    }
    // held by its run, which goes on; or removed by another run's reclaiming just before
    if (!hold) {
        return;
    }
    if (is_marked(folder)) {
        remove_workspace(zip_path_for(folder), folder, hold);
    } else if (left_empty) {
        // only while still empty; a file of that name beside it is not known to be the run's,
        // which made none yet
        try {
            hold->remove_empty_folder();
        } catch (...) {
            // something came into it: it stays
        }
    }
}

}  // namespace

RunWorkspace::RunWorkspace() {
    const fs::path parent = fs::temp_directory_path();
    // A fresh folder has no marker, so no reclaiming run holds it; one that is held all the same
    // (by an earlier version's clean-up, say) is left, and the next fresh name is as good.
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        temp_dir_ = create_private_folder(parent, kNamePrefix);
        try {
            hold_ = FolderHold::try_hold(temp_dir_);
        } catch (const std::system_error&) {
            std::error_code gone;
            if (fs::exists(temp_dir_, gone)) {
                // A file system without locks: the folder goes unheld and unmarked, and a
                // reclaiming run leaves it alone.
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
        if (hold_) {
            // a run killed before this line leaves an empty folder that no later run removes
            File::create_new(temp_dir_ / kMarkerName).close();
        }
        zip_file_ = File::create_new(zip_path_for(temp_dir_));
        temp_zip_path_ = zip_file_.path();
    } catch (...) {
        remove_workspace({}, temp_dir_, hold_);
        throw;
    }
}

RunWorkspace::~RunWorkspace() {
    try {
        zip_file_.close();
    } catch (...) {
        // the decoded patch is removed anyway
    }
    remove_workspace(temp_zip_path_, temp_dir_, hold_);
}

void reclaim_abandoned_workspaces(const fs::path& temp_location) noexcept {
    try {
        std::error_code error;
        fs::directory_iterator entries(temp_location, fs::directory_options::skip_permission_denied,
                                       error);
        for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
            try {
                reclaim_if_abandoned(entries->path());
            } catch (...) {
                // one that cannot be judged, such as a name that is no text, is left alone
            }
        }
    } catch (...) {
        // leftovers only cost room, and the run checks the room it needs
    }
}

}  // namespace patch_app
