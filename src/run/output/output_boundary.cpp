#include "run/output/output_boundary.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "engine/file_io.hpp"
#include "run/run_outcome.hpp"

namespace patch_app {

namespace fs = std::filesystem;

OutputBoundary::OutputBoundary(fs::path target_dir, fs::path source_dir)
    : target_dir_(std::move(target_dir)), source_dir_(std::move(source_dir)) {}

namespace {

// Whether inner is outer or lies below it, both as the system resolved them.
bool within(const fs::path& inner, const fs::path& outer) {
    const auto [in_outer, in_inner] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return in_outer == outer.end();
}

}  // namespace

void OutputBoundary::make_folder(const fs::path& folder) const {
    if (made_.contains(folder)) {
        return;  // its rename looks again
    }
    // the output folder itself is the user's choice, links and all
    fs::create_directories(target_dir_);
    fs::path at = target_dir_;
    for (const fs::path& component : folder.lexically_relative(target_dir_)) {
        at /= component;
        std::error_code error;
        if (!fs::exists(fs::symlink_status(at, error))) {
            // a link that leads nowhere is there too: nothing is made through it
            fs::create_directory(at);
        }
        check_folder(at);
    }
    made_.insert(folder);
}

void OutputBoundary::check_folder(const fs::path& folder) const {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error)) && !is_link(folder)) {
        return;
    }
    if (leads_out(folder)) {
        refuse(folder);
    }
}

// Where folder truly is must lie inside the output folder and outside the source folder.
bool OutputBoundary::leads_out(const fs::path& folder) const {
    const std::optional<fs::path> resolved = resolved_path(folder);
    if (!resolved_target_) {
        resolved_target_ = resolved_path(target_dir_);
    }
    if (!resolved_source_) {
        resolved_source_ = resolved_path(source_dir_);
    }
    if (!resolved || !resolved_target_) {
        return true;
    }
    if (resolved_source_ && within(*resolved, *resolved_source_)) {
        return true;
    }
    return !within(*resolved, *resolved_target_);
}

void OutputBoundary::refuse(const fs::path& folder) const {
    // the first link on the way is what the user has to remove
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
