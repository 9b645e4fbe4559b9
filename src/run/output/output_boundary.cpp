/*
 * Keeps a run's outputs below one output folder by working through open folder handles instead of
 * looking paths up afresh. hold opens, locks and checks the root; make_folder walks down from it
 * and records each opened folder in made_, which check_folder later compares with what stands
 * under the same names. The two removal methods work only while the root is open, so they have to
 * run before release.
 */
#include "run/output/output_boundary.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "run/run_outcome.hpp"

namespace patch_app {

namespace fs = std::filesystem;

OutputBoundary::OutputBoundary(fs::path target_dir, fs::path source_dir)
    : target_dir_(std::move(target_dir)), source_dir_(std::move(source_dir)) {}

void OutputBoundary::hold_if_present() const {
    std::error_code error;
    if (!fs::is_directory(target_dir_, error)) {
        return;
    }
    try {
        // Without creating: a folder that is not there yet stays absent until an output needs it.
        hold(false);
    } catch (const std::system_error&) {
        // a folder that cannot be opened: the first output's turn says why
    }
}

void OutputBoundary::hold(bool create) const {
    if (root_.is_open()) {
        return;
    }
    // the output folder itself is the user's choice, links and all, followed once here
    if (create) {
        fs::create_directories(target_dir_);
    }
    // The handle stays local until the lock and the source check have both passed. If either
    // fails, root_ remains closed, so remove_partials touches nothing in a folder this run does
    // not hold, and a later call starts over.
    Folder root = Folder::open(target_dir_);
    if (!root.try_lock()) {
        fail(failure_of(FailureKind::output_folder_busy, path_to_utf8(target_dir_)));
    }
    // Looked up once and kept. While no identity is known, the comparisons with the source are
    // skipped and the next hold that gets this far asks again.
    if (!source_identity_) {
        source_identity_ = file_identity(source_dir_);
    }
    if (source_identity_ && root.identity() == *source_identity_) {
        refuse_source();
    }
    root_ = std::move(root);
}

std::shared_ptr<const Folder> OutputBoundary::make_folder(const fs::path& folder) const {
    hold(true);
    const fs::path relative = folder.lexically_relative(target_dir_);
    if (const auto found = made_.find(relative); found != made_.end()) {
        return found->second;
    }
    std::shared_ptr<const Folder> at;
    fs::path walked;
    for (const fs::path& component : relative) {
        if (component.empty() || component == ".") {
            continue;
        }
        // Each name is opened relative to the handle of the folder above it, so swapping a folder
        // higher up the path cannot redirect the walk.
        const Folder& parent = at ? *at : root_;
        walked /= component;
        // Folders shared between outputs are opened once: after a/b, a request for a/c takes a
        // from the map and opens only c.
        if (const auto found = made_.find(walked); found != made_.end()) {
            at = found->second;
            continue;
        }
        Folder opened;
        try {
            opened = parent.open_folder(component, true);
        } catch (const std::system_error& error) {
            // These two codes mean that a link or a mount stands at this name; any other error
            // goes to the caller unchanged.
            if (error.code() == std::errc::too_many_symbolic_link_levels ||
                error.code() == std::errc::cross_device_link) {
                // a bind mount of the source folder is the source folder, by identity
                if (source_identity_ && parent.identity_of(component) == *source_identity_) {
                    refuse_source();
                }
                refuse(target_dir_ / walked);
            }
            throw;
        }
        // The source may also be an ordinary folder below the output folder, which the check of
        // the root in hold does not notice.
        if (source_identity_ && opened.identity() == *source_identity_) {
            refuse_source();
        }
        // Recorded only after the checks, so a folder found in made_ needs no second look.
        at = std::make_shared<const Folder>(std::move(opened));
        made_[walked] = at;
    }
    // No name was left to walk, so the output folder itself was asked for. It gets a second handle
    // to share, while root_ keeps its own along with the lock.
    if (!at) {
        auto whole = std::make_shared<const Folder>(root_.open_folder({}, false));
        made_[relative] = whole;
        return whole;
    }
    return at;
}

void OutputBoundary::check_folder(const fs::path& folder) const {
    if (!root_.is_open()) {
        return;
    }
    const Folder* parent = &root_;
    fs::path walked;
    for (const fs::path& component : folder.lexically_relative(target_dir_)) {
        if (component.empty() || component == ".") {
            continue;
        }
        walked /= component;
        const auto found = made_.find(walked);
        // make_folder records a parent before its children, so the walk can end at the first name
        // that is not recorded.
        if (found == made_.end()) {
            return;
        }
        // The name is looked up again in the held parent. A folder put there since has another
        // identity, even though the old handle still works.
        if (parent->identity_of(component) != found->second->identity()) {
            refuse(target_dir_ / walked);
        }
        parent = found->second.get();
    }
}

StagedOutput OutputBoundary::stage(const fs::path& final_path) const {
    return StagedOutput(make_folder(final_path.parent_path()), final_path);
}

void OutputBoundary::remove_partials(const std::vector<fs::path>& final_paths) const noexcept {
    if (!root_.is_open()) {
        return;
    }
    for (const fs::path& final_path : final_paths) {
        // Caught per output, so one that fails does not keep the rest from being cleaned up.
        try {
            const Folder folder =
                root_.open_folder(final_path.parent_path().lexically_relative(target_dir_), false);
            const fs::path name = partial_path_for(final_path).filename();
            const EntryKind kind = folder.kind_of(name);
            // A folder that happens to bear the hidden name is left alone.
            if (kind == EntryKind::file || kind == EntryKind::link) {
                folder.remove_file(name);
            }
        } catch (...) {
            // a folder not there, or a name that cannot go: nothing of this run's is lost
        }
    }
}

void OutputBoundary::remove_if_empty(const fs::path& folder) const noexcept {
    try {
        const fs::path relative = folder.lexically_relative(target_dir_);
        // A path that leads out of the output folder starts with ".." once made relative, and is
        // left untouched.
        if (!root_.is_open() || relative.empty() || *relative.begin() == "..") {
            return;
        }
        // Forgotten before the removal, so that a later make_folder opens or makes the folder anew
        // instead of handing out a handle to a deleted one.
        made_.erase(relative);
        const Folder parent = root_.open_folder(relative.parent_path(), false);
        parent.remove_empty_folder(relative.filename());
    } catch (...) {
        // only when empty: whatever else is there stays
    }
}

void OutputBoundary::release() noexcept {
    made_.clear();
    root_ = Folder();
}

void OutputBoundary::refuse_source() const {
    fail(failure_of(FailureKind::output_is_source, path_to_utf8(target_dir_)));
}

// Names the first link between the output folder and the given one, or the given folder itself
// when no link is found, as with a mount. Always throws.
void OutputBoundary::refuse(const fs::path& folder) const {
    // the first link on the way is what the user has to remove; the names serve the message only
    fs::path link = folder;
    fs::path at = target_dir_;
    for (const fs::path& component : folder.lexically_relative(target_dir_)) {
        at /= component;
        if (is_link(at)) {
            link = at;
            break;
        }
    }
    RunFailure failure;
    failure.kind = FailureKind::output_through_link;
    const fs::path relative = link.lexically_relative(target_dir_);
    failure.file = path_to_utf8(relative.empty() || relative == "." ? link : relative);
    std::error_code error;
    // The detail tells where the link leads: its resolved place, else the target text stored in
    // it, else its own path.
    if (const auto resolved = resolved_path(link)) {
        failure.detail = path_to_utf8(*resolved);
    } else if (const fs::path pointed = fs::read_symlink(link, error); !error) {
        failure.detail = path_to_utf8(pointed);
    } else {
        failure.detail = path_to_utf8(link);
    }
    throw RunError(std::move(failure));
}

}  // namespace patch_app
