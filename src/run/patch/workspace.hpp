#pragma once

#include <filesystem>
#include <optional>

#include "engine/file_io.hpp"

namespace patch_app {

// The run's scratch space: one private folder in the system's temporary location, which only
// the user may enter, holding an empty file for the decoded patch and a folder for its unpacked
// members, where no member can replace the decoded patch or the marker. Nothing else is made in
// the temporary location, where another user could take a name first. The folder goes away with
// the object, whatever happened; what cannot be removed stays, marked, for a later run to
// reclaim. The folder is held as in use while the object lives, and marked as a workspace once
// held, so that a later run can tell a workspace whose process was killed from one whose run goes
// on, and from anything else.
class RunWorkspace {
  public:
    // Creates the folder, temp_dir and temp_zip_path in workspace_location(), or in parent;
    // throws when any cannot be made.
    RunWorkspace();
    explicit RunWorkspace(const std::filesystem::path& parent);
    ~RunWorkspace();
    RunWorkspace(const RunWorkspace&) = delete;
    RunWorkspace& operator=(const RunWorkspace&) = delete;

    const std::filesystem::path& temp_dir() const noexcept { return temp_dir_; }
    // The folder at temp_dir as it was made, open: the members are written only through it.
    const Folder& members() const noexcept { return members_; }
    const std::filesystem::path& temp_zip_path() const noexcept { return temp_zip_path_; }
    // The file at temp_zip_path as it was created, open for writing: the decoded patch goes only
    // through it, never into whatever might stand under that name later.
    File& zip_file() noexcept { return zip_file_; }

  private:
    std::filesystem::path folder_;
    std::filesystem::path temp_dir_;
    std::filesystem::path temp_zip_path_;
    std::optional<FolderHold> hold_;
    Folder held_;  // the folder as made, opened once: everything in it is done through it
    Folder members_;
    File zip_file_;
};

// Where workspaces are made: the system's temporary location, unless other users may write there
// without the sticky bit that keeps them from renaming what is not theirs; then the user's own
// cache folder ($XDG_CACHE_HOME or ~/.cache, in a folder of this program's). Empty when there is
// none.
std::filesystem::path workspace_location();

// Removes from the temporary location the workspaces that no living run holds: what a killed
// run left, a decoded patch among it, or what a removal cut short left. Only a folder with the
// exact name this program gives, owned by this user and marked inside as a workspace, or empty,
// is one; anything else there is left alone, and so is whatever cannot be looked at or removed.
void reclaim_abandoned_workspaces(const std::filesystem::path& temp_location) noexcept;

}  // namespace patch_app
