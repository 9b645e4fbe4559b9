#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/file_io.hpp"
#include "run/output/staged_output.hpp"

namespace patch_app {

// The output folder as the run may write it, held open: every folder an output lands in is made
// and opened below it one name at a time, never through a link or into a mount, and is never the
// source folder, which is known by its identity. Outputs are staged, removed and renamed through
// those open folders, so what was looked at is what is written. The output folder is locked for
// the run: a second run into it is refused at once.
class OutputBoundary {
  public:
    OutputBoundary(std::filesystem::path target_dir, std::filesystem::path source_dir);

    // Takes the output folder's lock where the folder already exists; throws RunError
    // (output_folder_busy) when another run holds it. Anything else is left to make_folder.
    void hold_if_present() const;

    // Makes folder, which lies below the output folder as written, with every folder on its way
    // that is missing, and gives it held open; the output folder itself is made, opened and locked
    // first. Throws RunError (output_through_link, output_is_source, output_folder_busy),
    // std::system_error when the system refuses to make a folder.
    std::shared_ptr<const Folder> make_folder(const std::filesystem::path& folder) const;

    // Right before an output takes its place: each folder on its way is still the one made, so
    // that one moved away and replaced by a link meanwhile is caught. One never made is let be.
    void check_folder(const std::filesystem::path& folder) const;

    // The output at final_path begun under its hidden name in its held folder, made as above.
    StagedOutput stage(const std::filesystem::path& final_path) const;

    // Once the run ends, however: what an earlier run left under these outputs' hidden names is
    // removed, by the lock's holder only, so never a hidden file another run is writing.
    void remove_partials(const std::vector<std::filesystem::path>& final_paths) const noexcept;
    // Removes folder, made by this run below the output folder, when it is empty.
    void remove_if_empty(const std::filesystem::path& folder) const noexcept;
    // Drops the lock and every folder held.
    void release() noexcept;

  private:
    void hold(bool create) const;
    [[noreturn]] void refuse(const std::filesystem::path& folder) const;
    [[noreturn]] void refuse_source() const;

    std::filesystem::path target_dir_;
    std::filesystem::path source_dir_;
    mutable std::optional<FileIdentity> source_identity_;
    mutable Folder root_;  // the output folder, locked once opened
    // below the output folder, by relative path: made and looked at in this run
    mutable std::map<std::filesystem::path, std::shared_ptr<const Folder>> made_;
};

}  // namespace patch_app
