#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "engine/progress.hpp"
#include "run/ordered_digests.hpp"
#include "run/output_boundary.hpp"
#include "run/output_plan.hpp"
#include "run/staged_output.hpp"
#include "run/workspace.hpp"

namespace patch_app {

// Work done before its turn, so that a listed source that an output rebuilds is read from the
// disk once: the patch is decoded and unpacked before the sources are verified, and each such
// archive is rebuilt (or, where the patch replaces none of its entries, copied) under its hidden
// name while its digest reads the source. What the run shows
// keeps its order: each step is told in its turn, as if done then. Nothing written ahead takes
// its final name before its turn, and whatever did not reach it is removed with this object:
// hidden files, the workspace, and folders made ahead that no turn made again.
class WorkAhead {
  public:
    // Decodes and unpacks the patch into the workspace, reporting the decoding's progress.
    using Unpack = std::function<void(RunWorkspace&, const ProgressCallback&)>;

    // Nothing when reading once gains nothing here or cannot begin: no output rebuilds a listed
    // source, the sizes are unknown, the room is short, or the patch cannot be unpacked. The run
    // then goes step after step and meets any such failure in its turn. A stop is thrown.
    static std::unique_ptr<WorkAhead> start(const RunPlan& plan, std::size_t commit_lag,
                                            const Unpack& unpack, const std::stop_token& stop);

    WorkAhead(const WorkAhead&) = delete;
    WorkAhead& operator=(const WorkAhead&) = delete;
    ~WorkAhead();

    RunWorkspace& workspace() noexcept { return *workspace_; }
    // The decoding's progress as it was reported, to be shown in its turn.
    const std::vector<double>& decoding_progress() const noexcept { return decoding_progress_; }

    // How verification reads the listed source at this index: empty for a plain reading.
    OpenChunkSource reader_for(std::size_t source_index);

    // Called once an output's turn has made its folder: the folder and those above it stay.
    void keep_folder(const std::filesystem::path& folder);

    // The output at this plan index, written whole ahead, and the entry count of its rebuild;
    // nothing when it was not, or its writing failed, which its turn then meets again as ever.
    std::optional<StagedOutput> take_rebuilt(std::size_t output_index, std::size_t& entry_count);

    // Removes every output rebuilt ahead whose turn has not come, so their turns rebuild them as
    // ever; false when there was none.
    bool discard_rebuilt() noexcept;

    // One rebuild written ahead; filled by the thread that reads its source.
    struct Rebuild {
        std::size_t output_index = 0;
        std::size_t source_index = 0;
        std::filesystem::path final_path;
        std::filesystem::path patch_files_dir;
        bool copies = false;  // the patch has no replacements for it
        std::optional<StagedOutput> finished;
        std::size_t entry_count = 0;
    };

  private:
    WorkAhead() = default;
    void make_folder(const OutputBoundary& boundary, const std::filesystem::path& folder);

    std::vector<std::filesystem::path> made_folders_;
    std::optional<RunWorkspace> workspace_;
    std::vector<double> decoding_progress_;
    std::vector<Rebuild> rebuilds_;  // never resized once reading begins
};

}  // namespace patch_app
