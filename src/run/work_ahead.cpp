/*
 * Lets one reading of a source serve both its digest and the output rebuilt from it. start() pairs
 * outputs with sources, checks the room, unpacks the patch and makes the folders; reader_for()
 * then gives verification a chunk source that writes the output while passing the bytes on. A
 * finished output waits in its Rebuild slot until take_rebuilt() or discard_rebuilt() empties it.
 * A failed write gives up the early output, while the digest still gets its bytes. The chunk
 * sources refer to those slots, so the WorkAhead must outlive them.
 */
#include "run/work_ahead.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "engine/dat_archive.hpp"
#include "engine/file_io.hpp"
#include "run/run_outcome.hpp"
#include "run/space_needs.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// The source's bytes for its digest, writing an output from them on the way.
class WritingChunks : public ChunkSource {
  protected:
    WritingChunks(WorkAhead::Rebuild& slot, StagedOutput staged)
        : slot_(slot), staged_(std::move(staged)) {}

    bool writing() const noexcept { return staged_.has_value(); }
    const StagedOutput& staged() const { return *staged_; }

    // Handed over before the digest is, so whoever waits for the digest finds it.
    void hand_over(std::size_t entry_count) {
        slot_.entry_count = entry_count;
        slot_.finished = std::move(staged_);
        // A moved-from optional still holds a value, so without this writing() would stay true.
        staged_.reset();
    }
    // Its room is for the outputs before it, which do not wait.
    void give_up() noexcept { staged_.reset(); }

  private:
    WorkAhead::Rebuild& slot_;
    // Set while an output is being written, empty once it is handed over or given up. As a base
    // member it is destroyed after the derived class's members, so a target file they still hold
    // is closed first.
    std::optional<StagedOutput> staged_;
};

class RebuildingChunks final : public WritingChunks {
  public:
    RebuildingChunks(WorkAhead::Rebuild& slot, StagedOutput staged, File target,
                     const fs::path& source)
        : WritingChunks(slot, std::move(staged)),
          patch_files_dir_(slot.patch_files_dir),
          rebuild_(source, std::move(target), replacement_sizes_in(patch_files_dir_)) {}

    std::span<const std::byte> next() override {
        const std::span<const std::byte> bytes = rebuild_.next();
        // After giving up or handing over, the bytes still pass through, since the digest needs
        // them to the end.
        if (!writing()) {
            return bytes;
        }
        // Asked before the end is looked at, so that a failed rebuild is not finished even when
        // the chunk is empty.
        if (rebuild_.failure()) {
            give_up();
        } else if (bytes.empty()) {
            if (finish()) {
                hand_over(rebuild_.entry_count());
            } else {
                give_up();
            }
        }
        return bytes;
    }

  private:
    // Its progress is told in the output's turn; any failure that turn meets again.
    bool finish() {
        try {
            return rebuild_.finish(patch_files_dir_).success;
        } catch (const ReplacementMismatchError&) {
            return false;
        }
    }

    // Declared before rebuild_, whose initializer reads it.
    fs::path patch_files_dir_;
    StreamingRebuild rebuild_;
};

// A copy as the output's turn would make it: the source's time and permissions too.
class CopyingChunks final : public WritingChunks {
  public:
    CopyingChunks(WorkAhead::Rebuild& slot, StagedOutput staged, File target,
                  const fs::path& source)
        : WritingChunks(slot, std::move(staged)),
          target_(std::move(target)),
          source_path_(source),
          reader_(source) {}

    std::span<const std::byte> next() override {
        // Outside the try: a failed read must reach the digest, while a failed write costs just
        // the early copy.
        const std::span<const std::byte> bytes = reader_.next();
        if (!writing()) {
            return bytes;
        }
        try {
            if (!bytes.empty()) {
                // Chunks of 100 and 50 bytes go to offsets 0 and 100.
                target_.write_at(written_, bytes);
                written_ += bytes.size();
                return bytes;
            }
            // After the last write, which would otherwise change the copied time again.
            copy_time_and_permissions(File::open_for_reading(source_path_), target_);
            // Closed before the handover, so that an error thrown here ends in giving up and not
            // in a finished output.
            target_.close();
            hand_over(0);
            return bytes;
        } catch (const std::exception&) {
            target_ = File();  // closed before its hidden file goes
        }
        give_up();
        return bytes;
    }

  private:
    File target_;
    fs::path source_path_;
    FileChunks reader_;
    std::uint64_t written_ = 0;
};

// Compares whole path components, not characters: a/b is within a and within itself, but a/bc is
// not within a/b.
bool within(const fs::path& path, const fs::path& folder) {
    const auto [in_folder, in_path] =
        std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return in_folder == folder.end();
}

// Pairs each output that rebuilds a listed source with that source, once each.
std::vector<WorkAhead::Rebuild> find_rebuilds(const RunPlan& plan) {
    std::vector<std::optional<FileIdentity>> sources;
    for (const PlannedSource& source : plan.sources) {
        // An unreadable identity is stored too, which keeps the positions equal to those in
        // plan.sources.
        sources.push_back(file_identity(source.path));
    }
    std::vector<bool> taken(sources.size(), false);
    std::vector<WorkAhead::Rebuild> rebuilds;
    for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
        const PlannedOutput& output = plan.outputs[k];
        if (!output.entry.rebuilds() || !output.expected_size) {
            continue;
        }
        const std::optional<FileIdentity> identity = file_identity(output.source_dat);
        // Two empty optionals compare equal, so without this check an unidentified output source
        // would match an unidentified listed one.
        if (!identity) {
            continue;
        }
        std::error_code error;
        // whatever an interrupted run left there goes only in the output's turn
        if (fs::symlink_status(partial_path_for(output.target_file_path), error).type() !=
                fs::file_type::not_found ||
            (error && error != std::errc::no_such_file_or_directory)) {
            continue;
        }
        for (std::size_t j = 0; j < sources.size(); ++j) {
            // A source is read once and can feed one output: if outputs 0 and 2 rebuild the same
            // source, listed once, output 0 gets it and output 2 is left for its own turn.
            if (!taken[j] && sources[j] == identity) {
                taken[j] = true;
                WorkAhead::Rebuild rebuild;
                rebuild.output_index = k;
                rebuild.source_index = j;
                rebuild.final_path = output.target_file_path;
                // Not yet the final folder: start() puts the workspace's folder in front of it.
                rebuild.patch_files_dir = output.patch_files_dir;
                rebuilds.push_back(std::move(rebuild));
                break;
            }
        }
    }
    return rebuilds;
}

bool room_for(const RunPlan& plan, std::size_t commit_lag,
              const std::vector<WorkAhead::Rebuild>& rebuilds, const fs::path& temp_location) {
    std::vector<bool> written_ahead(plan.outputs.size(), false);
    for (const WorkAhead::Rebuild& rebuild : rebuilds) {
        written_ahead[rebuild.output_index] = true;
    }
    // The estimate must know which outputs are written ahead; without an estimate the answer is
    // no.
    const auto needs = space_needs(plan, commit_lag, written_ahead);
    return needs && find_room_shortfalls(*needs, temp_location, plan.target_dir).empty();
}

}  // namespace

std::unique_ptr<WorkAhead> WorkAhead::start(const RunPlan& plan, std::size_t commit_lag,
                                            const Unpack& unpack, const std::stop_token& stop) {
    std::vector<Rebuild> rebuilds = find_rebuilds(plan);
    std::error_code no_temp;
    const fs::path temp_location = fs::temp_directory_path(no_temp);
    if (rebuilds.empty() || no_temp) {
        return nullptr;
    }
    // What killed runs left, decoded patches among it, would take room that this run needs.
    reclaim_abandoned_workspaces(temp_location);
    if (!room_for(plan, commit_lag, rebuilds, temp_location)) {
        return nullptr;
    }
    // The constructor is private, so std::make_unique cannot call it.
    std::unique_ptr<WorkAhead> ahead(new WorkAhead);
    try {
        // Inside the try, so that a workspace that cannot be made also ends in nothing. Returning
        // destroys ahead, and the workspace with it.
        ahead->workspace_.emplace();
        unpack(*ahead->workspace_, [&](double done) {
            // A stop is noticed when progress is reported, and leaves unpack as an exception.
            if (stop.stop_requested()) {
                throw RunStopped{};
            }
            ahead->decoding_progress_.push_back(done);
        });
    } catch (const RunStopped&) {
        throw;
    } catch (const std::exception&) {
        return nullptr;
    }
    const OutputBoundary boundary(plan.target_dir, plan.source_dir);
    for (Rebuild& rebuild : rebuilds) {
        const PlannedOutput& output = plan.outputs[rebuild.output_index];
        rebuild.patch_files_dir = ahead->workspace_->temp_dir() / rebuild.patch_files_dir;
        std::error_code error;
        // without replacements the output is a copy of the source
        rebuild.copies = !fs::is_directory(rebuild.patch_files_dir, error);
        // Made before any reading starts, because the hidden file is opened as soon as the source
        // is. An output whose folder fails is left out of rebuilds_, and its source gets a plain
        // reading.
        try {
            ahead->make_folder(boundary, output.target_out_dir);
        } catch (const std::exception&) {
            continue;  // its turn says why
        }
        ahead->rebuilds_.push_back(std::move(rebuild));
    }
    return ahead;
}

WorkAhead::~WorkAhead() {
    // Hidden files must go before the folders, which can be removed only when empty.
    rebuilds_.clear();
    workspace_.reset();
    // Descending order puts children before parents, since a parent's path is a prefix of its
    // child's: out/a/b, then out/a, then out.
    std::sort(made_folders_.begin(), made_folders_.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (const fs::path& folder : made_folders_) {
        std::error_code ignored;
        fs::remove(folder, ignored);  // only when empty: whatever else is there stays
    }
}

void WorkAhead::make_folder(const OutputBoundary& boundary, const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code error;
    // Collects the missing levels from the bottom up: for out/a/b where just out exists, out/a/b
    // and out/a. Folders that were there before are not recorded, so the destructor leaves them
    // alone.
    for (fs::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
        if (fs::symlink_status(at, error).type() != fs::file_type::not_found) {
            break;
        }
        missing.push_back(at);
    }
    // Recorded before they are made, so that a failure halfway still leaves the new ones listed
    // for removal.
    made_folders_.insert(made_folders_.end(), missing.begin(), missing.end());
    boundary.make_folder(folder);
}

void WorkAhead::keep_folder(const fs::path& folder) {
    // The folder is tested against each made one, not the reverse: keeping out/a drops out and
    // out/a from the list, but out/a/b stays removable.
    std::erase_if(made_folders_, [&](const fs::path& made) { return within(folder, made); });
}

OpenChunkSource WorkAhead::reader_for(std::size_t source_index) {
    for (Rebuild& rebuild : rebuilds_) {
        if (rebuild.source_index != source_index) {
            continue;
        }
        // Holds a reference to the slot, so rebuilds_ must not grow or shrink while this function
        // or its chunk source is in use. The hidden file is created when the source is opened, not
        // here.
        return [&rebuild](const fs::path& path) -> std::unique_ptr<ChunkSource> {
            std::optional<StagedOutput> staged;
            // Declared after staged, so it is closed first when this scope is left early.
            File target;
            try {
                staged.emplace(rebuild.final_path);
                target = staged->take_file();
            } catch (const std::exception&) {
                // the output's turn meets this again; the digest needs only the reading
                return std::make_unique<FileChunks>(path);
            }
            if (rebuild.copies) {
                return std::make_unique<CopyingChunks>(rebuild, std::move(*staged),
                                                       std::move(target), path);
            }
            return std::make_unique<RebuildingChunks>(rebuild, std::move(*staged),
                                                      std::move(target), path);
        };
    }
    return {};
}

std::optional<StagedOutput> WorkAhead::take_rebuilt(std::size_t output_index,
                                                    std::size_t& entry_count) {
    for (Rebuild& rebuild : rebuilds_) {
        // Filled by the reading thread without a lock here, so ask only once this source's digest
        // has arrived. When nothing is found, entry_count stays as it was.
        if (rebuild.output_index == output_index && rebuild.finished) {
            entry_count = rebuild.entry_count;
            // Empties the slot, so a second call finds nothing and neither discard_rebuilt() nor
            // the destructor removes an output already taken.
            return std::exchange(rebuild.finished, std::nullopt);
        }
    }
    return std::nullopt;
}

bool WorkAhead::discard_rebuilt() noexcept {
    bool discarded = false;
    for (Rebuild& rebuild : rebuilds_) {
        // An output still being written has nothing here yet and is not counted.
        if (rebuild.finished) {
            rebuild.finished.reset();
            discarded = true;
        }
    }
    return discarded;
}

}  // namespace patch_app
