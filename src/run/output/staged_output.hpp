#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "engine/file_io.hpp"

namespace patch_app {

// The hidden name under which an output is written beside its final place: ".{name}.partial".
// Being in the same folder, the finished file moves to its final name in one rename.
std::filesystem::path partial_path_for(const std::filesystem::path& final_path);

// One output file on its way: written under its hidden name, renamed over the final name by
// commit, so that the final name holds either what it held before or the whole new file. The
// hidden file goes away with the object unless committed. Everything is done through the folder
// held open, never by the folder's path again.
class StagedOutput {
  public:
    // Clears what an interrupted run left under the hidden name (a link itself, never what it
    // names) and creates the hidden file anew, failing when anything, a link too, takes the name
    // meanwhile: nothing is written through a link that happens to stand there.
    StagedOutput(std::shared_ptr<const Folder> folder, std::filesystem::path final_path);
    // The same in the folder of final_path, opened as it stands.
    explicit StagedOutput(std::filesystem::path final_path);
    StagedOutput(StagedOutput&& other) noexcept;
    StagedOutput& operator=(StagedOutput&& other) noexcept;
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;
    ~StagedOutput();

    const std::filesystem::path& final_path() const noexcept { return final_path_; }
    const std::filesystem::path& partial_path() const noexcept { return partial_path_; }
    // The hidden file, empty and open for writing, for the writer to take once; it is written
    // through this handle only, never opened again by its name.
    File take_file() noexcept { return std::move(file_); }

    // Starts writing the finished file to the disk without waiting, so that commit, which waits
    // for it, finds less left to do.
    void start_flush() const noexcept;
    // Moves the finished file over the final name, its bytes on the disk before it is renamed and
    // the new name on the disk before this returns; throws when the system refuses either, or
    // when the hidden name no longer holds the file made for it.
    void commit();
    // Removes the hidden file, ignoring errors.
    void discard() noexcept;

  private:
    std::shared_ptr<const Folder> folder_;
    std::filesystem::path final_path_;
    std::filesystem::path partial_path_;
    File file_;
    File kept_;  // the same file, for its flush and identity once the writer has closed it
    bool pending_ = false;
};

}  // namespace patch_app
