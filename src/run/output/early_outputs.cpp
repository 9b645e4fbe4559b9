/*
 * Begins output files while their sources are being read for verification, so that one reading
 * serves both. The constructor pairs outputs with sources, checks the room and stages hidden
 * files; reader_for then supplies chunk sources that write as they read; drop_failed discards what
 * was not completed, and take hands a staged output to the caller that finishes it. Chunk sources
 * and their openers refer to elements of outputs_, so that vector must keep its size once
 * reader_for has been used. The destructor clears away what nobody took.
 */
#include "run/output/early_outputs.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "run/output/space_needs.hpp"
#include "run/patch/workspace.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// The source's bytes for its digest, writing the kept entries of the new archive on the way.
class RebuildingChunks final : public ChunkSource {
  public:
    RebuildingChunks(EarlyOutput& output, const fs::path& source) : output_(output) {
        output_.rebuild = std::make_unique<StreamingRebuild>(source, std::move(output_.target),
                                                             output_.replacement_sizes);
    }

    std::span<const std::byte> next() override {
        const std::span<const std::byte> bytes = output_.rebuild->next();
        // told before the digest is, so whoever waits for the digest finds it
        if (bytes.empty()) {
            // An empty span marks the end of the source, so written can turn true only after the
            // last byte, and only if the rebuild reports no failure.
            output_.written = !output_.rebuild->failure();
        }
        return bytes;
    }

  private:
    EarlyOutput& output_;
};

// A copy as the output's turn would make it: the source's time and permissions too.
class CopyingChunks final : public ChunkSource {
  public:
    CopyingChunks(EarlyOutput& output, const fs::path& source)
        : output_(output), source_path_(source), reader_(source) {}

    std::span<const std::byte> next() override {
        // Reading stays outside the try: a read error reaches the caller, while a write error only
        // gives up the copy.
        const std::span<const std::byte> bytes = reader_.next();
        if (!output_.target.is_open()) {
            return bytes;  // the writing failed; the digest still needs every byte
        }
        try {
            if (!bytes.empty()) {
                output_.target.write_at(output_.copied, bytes);
                output_.copied += bytes.size();
                return bytes;
            }
            // Done after the last write, since a later write would change the modification time
            // again.
            copy_time_and_permissions(File::open_for_reading(source_path_), output_.target);
            output_.target.close();
            output_.written = true;
        } catch (const std::exception&) {
            output_.target = File();  // closed before its hidden file goes
        }
        return bytes;
    }

  private:
    EarlyOutput& output_;
    fs::path source_path_;
    FileChunks reader_;
};

// Compares whole path components, so out2 is not within out, while a folder is within itself. The
// test is on the text of the paths alone: links and ".." are not resolved.
bool within(const fs::path& path, const fs::path& folder) {
    const auto [in_folder, in_path] =
        std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return in_folder == folder.end();
}

// Pairs each output that rebuilds a listed source with that source, once each, where the plan
// knows what the output takes.
std::vector<EarlyOutput> find_early_outputs(const RunPlan& plan) {
    std::vector<std::optional<FileIdentity>> sources;
    for (const PlannedSource& source : plan.sources) {
        // A source without an identity keeps its empty slot, so that positions here match those in
        // plan.sources.
        sources.push_back(file_identity(source.path));
    }
    std::vector<bool> taken(sources.size(), false);
    std::vector<EarlyOutput> outputs;
    for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
        const PlannedOutput& output = plan.outputs[k];
        if (!output.entry.rebuilds() || !output.expected_size || !output.patch_replaces) {
            continue;
        }
        const std::optional<FileIdentity> identity = file_identity(output.source_dat);
        if (!identity) {
            continue;
        }
        for (std::size_t j = 0; j < sources.size(); ++j) {
            // The first output in plan order gets the source; a later one from the same file finds
            // it taken and is left to its turn.
            if (!taken[j] && sources[j] == identity) {
                taken[j] = true;
                EarlyOutput early;
                early.output_index = k;
                early.source_index = j;
                early.copies = !*output.patch_replaces;
                early.replacement_sizes = output.replacement_sizes;
                outputs.push_back(std::move(early));
                break;
            }
        }
    }
    return outputs;
}

}  // namespace

EarlyOutputs::EarlyOutputs(const RunPlan& plan, std::size_t commit_lag,
                           const fs::path& temp_location)
    : boundary_(plan.target_dir, plan.source_dir), target_dir_(plan.target_dir) {
    // Filled before the early returns below, because the destructor clears partial files for all
    // planned outputs, begun here or not.
    for (const PlannedOutput& output : plan.outputs) {
        final_paths_.push_back(output.target_file_path);
    }
    boundary_.hold_if_present();
    std::vector<EarlyOutput> outputs = find_early_outputs(plan);
    if (outputs.empty() || temp_location.empty()) {
        return;
    }
    std::vector<bool> early(plan.outputs.size(), false);
    for (const EarlyOutput& output : outputs) {
        early[output.output_index] = true;
    }
    const auto needs = space_needs(plan, commit_lag, early);
    if (!needs || !find_room_shortfalls(*needs, temp_location, plan.target_dir).empty()) {
        return;
    }
    for (EarlyOutput& output : outputs) {
        const PlannedOutput& planned = plan.outputs[output.output_index];
        try {
            make_folder(planned.target_out_dir);
            // clears what an interrupted run left there
            output.staged.emplace(boundary_.stage(planned.target_file_path));
            output.target = output.staged->take_file();
        } catch (const RunError& error) {
            output.staged.reset();
            // A folder held by another run has to stop this one; other failures only put the
            // output off.
            if (error.failure().kind == FailureKind::output_folder_busy) {
                throw;
            }
            continue;  // its turn says why
        } catch (const std::exception&) {
            output.staged.reset();
            continue;  // its turn says why
        }
        outputs_.push_back(std::move(output));
    }
}

EarlyOutputs::~EarlyOutputs() {
    outputs_.clear();
    boundary_.remove_partials(final_paths_);
    // Descending order puts a folder before its parent, whose path is a prefix of its own: out/a/b
    // goes before out/a, which may then be empty when reached.
    std::sort(made_folders_.begin(), made_folders_.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() > b.native(); });
    for (const fs::path& folder : made_folders_) {
        boundary_.remove_if_empty(folder);  // only when empty: whatever else is there stays
    }
    // the output folder, and those above it, are the user's choice and known by path alone; on
    // Windows the lock file in it goes with the lock
    boundary_.release();
    for (const fs::path& folder : made_folders_) {
        if (folder == target_dir_ || !within(folder, target_dir_)) {
            std::error_code ignored;
            // Removing a folder that still has contents fails, and with the error ignored it
            // simply stays.
            fs::remove(folder, ignored);
        }
    }
}

void EarlyOutputs::make_folder(const fs::path& folder) {
    std::vector<fs::path> missing;
    std::error_code error;
    // Walks up to the nearest ancestor that exists: with only out present, out/a/b records out/a/b
    // and out/a. The comparison with the parent ends the walk at a root. A place that cannot be
    // examined counts as existing, so it is not recorded for removal.
    for (fs::path at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
        if (fs::symlink_status(at, error).type() != fs::file_type::not_found) {
            break;
        }
        missing.push_back(at);
    }
    // Recorded before anything is made, so that folders created ahead of a failure are still
    // cleaned up.
    made_folders_.insert(made_folders_.end(), missing.begin(), missing.end());
    boundary_.make_folder(folder);
}

OpenChunkSource EarlyOutputs::reader_for(std::size_t source_index) {
    for (EarlyOutput& output : outputs_) {
        if (output.source_index != source_index) {
            continue;
        }
        // The opener refers to the element itself, so it must not be used after take has emptied
        // that element or this object is gone.
        return [&output](const fs::path& path) -> std::unique_ptr<ChunkSource> {
            if (output.copies) {
                return std::make_unique<CopyingChunks>(output, path);
            }
            return std::make_unique<RebuildingChunks>(output, path);
        };
    }
    return {};
}

void EarlyOutputs::drop_failed() noexcept {
    for (EarlyOutput& output : outputs_) {
        if (!output.written) {
            // Whichever of the two has the file open goes before staged. The element itself
            // remains, and without staged it is passed over by held, bytes_held and take.
            output.rebuild.reset();
            output.target = File();
            output.staged.reset();
        }
    }
}

std::vector<bool> EarlyOutputs::held() const {
    std::vector<bool> held;
    for (const EarlyOutput& output : outputs_) {
        if (output.staged) {
            // The result reaches only as far as the last held output: with output 2 alone held it
            // has 3 entries, and a higher index means not held.
            held.resize(std::max(held.size(), output.output_index + 1), false);
            held[output.output_index] = true;
        }
    }
    return held;
}

std::uint64_t EarlyOutputs::bytes_held() const {
    std::uint64_t bytes = 0;
    for (const EarlyOutput& output : outputs_) {
        if (output.staged) {
            const std::uint64_t written =
                output.rebuild ? output.rebuild->bytes_written() : output.copied;
            // whole blocks, as the room they were given was counted
            bytes += bytes_in_blocks(written);
        }
    }
    return bytes;
}

void EarlyOutputs::keep_folder(const fs::path& folder) {
    // Drops the folder and its ancestors from the removal list: keeping out/a/b drops out/a as
    // well, while out/a/c stays listed.
    std::erase_if(made_folders_, [&](const fs::path& made) { return within(folder, made); });
}

std::optional<EarlyOutput> EarlyOutputs::take(std::size_t output_index) {
    for (EarlyOutput& output : outputs_) {
        if (output.output_index == output_index && output.staged) {
            // Leaves a default element behind instead of erasing, so the others do not move, and a
            // second call for the same index returns nothing.
            return std::exchange(output, EarlyOutput{});
        }
    }
    return std::nullopt;
}

}  // namespace patch_app
