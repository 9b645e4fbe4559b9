#include "run/patch/workspace.hpp"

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
// A workspace being removed: renamed under its hold to a name that no run takes for its own.
constexpr std::string_view kRemovalPrefix = "patch_app_gone_";
// Written only once the folder is held, so that a folder without it is never taken for one.
constexpr const char* kMarkerName = ".patch_app_workspace";
constexpr const char* kZipName = "patch.zip";
constexpr const char* kMembersName = "unpacked";
// Where an earlier version put the decoded patch: beside its folder, under the folder's name.
constexpr const char* kEarlierZipEnding = ".zip";

fs::path earlier_zip_path_for(const fs::path& folder) {
    fs::path zip_path = folder;
    zip_path += kEarlierZipEnding;
    return zip_path;
}

bool has_fresh_name(const std::string& name, std::string_view prefix) {
    return name.size() == prefix.size() + kFreshNameDigits && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Exactly the names create_private_folder and rename_to_fresh_name give: a prefix and its random
// hexadecimal digits.
bool has_workspace_name(const fs::path& folder) {
    const std::string name = path_to_utf8(folder.filename());
    return has_fresh_name(name, kNamePrefix) || has_fresh_name(name, kRemovalPrefix);
}

bool is_marked(const fs::path& folder) {
    std::error_code error;
    return fs::symlink_status(folder / kMarkerName, error).type() == fs::file_type::regular;
}

// Everything but the marker, the decoded patch first, through the held folder and never through a
// link; whether all of it is gone.
bool remove_all_but_marker(const Folder& held) {
    bool all_gone = true;
    if (held.kind_of(kZipName) != EntryKind::none) {
        all_gone = held.remove_all(kZipName);
    }
    std::vector<fs::path> names;
    try {
        names = held.names();
    } catch (const std::system_error&) {
        return false;
    }
    for (const fs::path& name : names) {
        if (name != kMarkerName) {
            all_gone = held.remove_all(name) && all_gone;
        }
    }
    return all_gone;
}

// The held folder opened again under the name it was just renamed to, when that is still the same
// folder: a system that remembers each open folder by the name it was opened by (Wine) would
// otherwise remove what lies below the old name, which is nothing. Its identity is taken before
// the rename, when that system still knows where the held folder is.
Folder reopen_renamed(const FileIdentity& held, const fs::path& folder) {
    Folder renamed = Folder::open(folder.parent_path()).open_folder(folder.filename(), false);
    if (renamed.identity() != held) {
        return Folder();
    }
    return renamed;
}

// The folder is first renamed away under its hold, so that no run that asks for it by its name
// takes it while its contents go. Elsewhere the hold lasts until the folder is gone; on Windows it
// must go before the contents (Wine refuses to remove the files of a folder held without its
// delete right shared), so there a folder that cannot be renamed stays whole. The marker goes only
// once everything else has: a folder whose removal was cut short is still known as a workspace,
// and a later run takes away what stayed. Its contents go through the held folder, whatever its
// name leads to by now.
void remove_held_workspace(const Folder& held, fs::path folder, std::optional<FolderHold>& hold) {
    Folder renamed;
    if (hold) {
        bool was_renamed = false;
        std::optional<FileIdentity> identity;
        try {
            identity = held.identity();
            folder = hold->rename_to_fresh_name(kRemovalPrefix);
            was_renamed = true;
        } catch (const std::system_error&) {
            if (!FolderHold::kContentsRemovableWhileHeld) {
                return;
            }
        }
        if (!FolderHold::kContentsRemovableWhileHeld) {
            hold.reset();
        }
        if (was_renamed) {
            try {
                renamed = reopen_renamed(*identity, folder);
            } catch (const std::system_error&) {
                // the held folder itself is still right wherever names are not remembered
            }
        }
    }
    const Folder& contents = renamed.is_open() ? renamed : held;
    if (!remove_all_but_marker(contents)) {
        return;
    }
    try {
        contents.remove_file(kMarkerName);
    } catch (const std::system_error&) {
        return;
    }
    if (hold) {
        hold->remove_empty_folder();
    } else {
        std::error_code error;
        fs::remove(folder, error);
    }
}

void remove_workspace(const Folder& held, const fs::path& folder, std::optional<FolderHold>& hold,
                      const fs::path& earlier_zip_path) noexcept {
    try {
        if (!earlier_zip_path.empty()) {
            std::error_code ignored;
            fs::remove(earlier_zip_path, ignored);
        }
        if (held.is_open()) {
            remove_held_workspace(held, folder, hold);
        }
    } catch (...) {
        // what stays only costs room, and a later run takes it away
    }
    hold.reset();
}

// The folder at folder's name in its parent, opened without following a link there.
Folder open_below_parent(const fs::path& folder) {
    return Folder::open(folder.parent_path()).open_folder(folder.filename(), false);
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
        Folder held;
        try {
            held = open_below_parent(folder);
        } catch (...) {
            return;  // no folder by now: nothing of it is removed
        }
        remove_workspace(held, folder, hold, earlier_zip_path_for(folder));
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

RunWorkspace::RunWorkspace() : RunWorkspace(workspace_location()) {}

RunWorkspace::RunWorkspace(const fs::path& parent) {
    if (parent.empty()) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "No folder for the workspace");
    }
    // A fresh folder has no marker, so no reclaiming run holds it; one that is held all the same
    // (by an earlier version's clean-up, say) is left, and the next fresh name is as good.
    constexpr int kAttempts = 4;
    for (int attempt = 1;; ++attempt) {
        folder_ = create_private_folder(parent, kNamePrefix);
        try {
            hold_ = FolderHold::try_hold(folder_);
        } catch (const std::system_error&) {
            std::error_code gone;
            if (fs::exists(folder_, gone)) {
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
                                    "Cannot hold " + path_to_utf8(folder_));
        }
    }
    try {
        // from here on through the folder as made: another name at its place is never followed
        held_ = open_below_parent(folder_);
        if (hold_) {
            // a run killed before this line leaves an empty, unmarked folder
            held_.create_private_file(kMarkerName).close();
        }
        temp_dir_ = folder_ / kMembersName;
        members_ = held_.open_folder(kMembersName, true);
        zip_file_ = held_.create_private_file(kZipName);
        temp_zip_path_ = zip_file_.path();
    } catch (...) {
        members_ = Folder();
        remove_workspace(held_, folder_, hold_, {});
        throw;
    }
}

RunWorkspace::~RunWorkspace() {
    try {
        zip_file_.close();
    } catch (...) {
        // the decoded patch is removed anyway
    }
    // Windows removes no folder that is open
    members_ = Folder();
    remove_workspace(held_, folder_, hold_, {});
}

fs::path workspace_location() {
    std::error_code no_temp;
    const fs::path temp = fs::temp_directory_path(no_temp);
    if (!no_temp && !writable_by_others_unguarded(temp)) {
        return temp;
    }
    // another user could rename the fresh folder away there and put anything in its place
    const fs::path cache = user_cache_folder();
    if (cache.empty()) {
        return no_temp ? fs::path() : temp;
    }
    std::error_code error;
    const fs::path location = cache / "patch_app";
    fs::create_directories(location, error);
    if (error) {
        return {};
    }
    return location;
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
