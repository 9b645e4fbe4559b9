#pragma once

#include <filesystem>
#include <optional>
#include <set>

namespace patch_app {

// The output folder as the run may write it: every folder an output lands in lies inside it and
// outside the source folder once links and junctions are followed. A link that a user, another
// program or the distribution put in the output folder would otherwise carry the outputs
// anywhere, into the source folder too.
class OutputBoundary {
  public:
    OutputBoundary(std::filesystem::path target_dir, std::filesystem::path source_dir);

    // Makes folder, which lies below the output folder as written, with every folder on its way
    // that is missing; each is looked at before the next is made in it. Throws RunError
    // (output_through_link) naming the link that leads out, std::filesystem_error when the system
    // refuses to make a folder.
    void make_folder(const std::filesystem::path& folder) const;

    // The same look at a folder that exists, right before an output takes its place there, so
    // that a link swapped in meanwhile is caught. A folder that is gone is left to the rename.
    void check_folder(const std::filesystem::path& folder) const;

  private:
    bool leads_out(const std::filesystem::path& folder) const;
    [[noreturn]] void refuse(const std::filesystem::path& folder) const;

    std::filesystem::path target_dir_;
    std::filesystem::path source_dir_;
    // Where the two folders truly are, looked up once: each output is looked at before its
    // rename, and a plan may write tens of thousands of them.
    mutable std::optional<std::filesystem::path> resolved_target_;
    mutable std::optional<std::filesystem::path> resolved_source_;
    mutable std::set<std::filesystem::path> made_;  // made and looked at in this run
};

}  // namespace patch_app
