#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/dat_archive.hpp"
#include "engine/file_io.hpp"
#include "run/digests/ordered_digests.hpp"
#include "run/output/output_boundary.hpp"
#include "run/output/output_plan.hpp"
#include "run/output/staged_output.hpp"

namespace patch_app {

// An output begun from a listed source while verification read it: a copy written whole, or a
// rebuild whose kept entries are written and whose replaced ones wait for the unpacked patch.
struct EarlyOutput {
    std::size_t output_index = 0;
    std::size_t source_index = 0;
    bool copies = false;  // the patch replaces nothing in it
    ReplacementSizes replacement_sizes;
    std::optional<StagedOutput> staged;
    File target;  // the hidden file, until the writer takes it
    std::unique_ptr<StreamingRebuild> rebuild;
    std::uint64_t copied = 0;
    bool written = false;  // everything the source gives is in the hidden file
};

// The outputs that a listed source alone makes, or begins, written while verification reads
// that source, so that it is read from the disk once. The layout of a rebuilt archive follows
// from its table and the sizes the patch's directory gives, so no byte of the patch is needed
// yet. Nothing takes its final name here: each output's turn finishes it. Whatever no turn took
// goes with this object: hidden files, and the folders made for them that no turn made again.
class EarlyOutputs {
  public:
    // Takes the output folder's lock where the folder exists, throwing RunError
    // (output_folder_busy) when another run holds it. Makes the folders and hidden files of every
    // output that rebuilds a listed source whose sizes the plan knows, each source serving one
    // output; none when the output folder and the temporary location lack the room for the whole
    // run, or temp_location is empty. An output whose folder or hidden file cannot be made is left
    // to its turn, which says why.
    EarlyOutputs(const RunPlan& plan, std::size_t commit_lag,
                 const std::filesystem::path& temp_location);
    EarlyOutputs(const EarlyOutputs&) = delete;
    EarlyOutputs& operator=(const EarlyOutputs&) = delete;
    ~EarlyOutputs();

    // How verification reads the listed source at this index: empty for a plain reading.
    OpenChunkSource reader_for(std::size_t source_index);

    // Once every source is verified: an output whose writing failed is dropped with its hidden
    // file, and its turn writes it anew.
    void drop_failed() noexcept;

    // By plan index, the outputs held here.
    std::vector<bool> held() const;
    // The room the held outputs' hidden files take already, in whole 4 KiB blocks.
    std::uint64_t bytes_held() const;

    // Called once an output's turn has made its folder: the folder and those above it stay.
    void keep_folder(const std::filesystem::path& folder);

    // The output at this plan index, for its turn to finish; nothing when none is held.
    std::optional<EarlyOutput> take(std::size_t output_index);

    // The output folder as this run holds it, from before verification to the run's end: a
    // second run into it is refused before it stages anything.
    const OutputBoundary& boundary() const noexcept { return boundary_; }

  private:
    void make_folder(const std::filesystem::path& folder);

    OutputBoundary boundary_;
    std::filesystem::path target_dir_;
    std::vector<std::filesystem::path> final_paths_;  // every output's, for what was left
    std::vector<std::filesystem::path> made_folders_;
    std::vector<EarlyOutput> outputs_;  // never resized once reading begins
};

}  // namespace patch_app
