/*
 * Gathers a failure's facts and throws them as a RunError; as_failure chains failure_of,
 * take_error and fail to name a caught exception.
 */
#include "run/run_outcome.hpp"

#include "engine/file_io.hpp"
#include "run/messages/system_reason.hpp"

namespace patch_app {

namespace fs = std::filesystem;

void fail(RunFailure failure) {
    throw RunError(std::move(failure));
}

RunFailure failure_of(FailureKind kind, std::string file) {
    RunFailure failure;
    failure.kind = kind;
    failure.file = std::move(file);
    return failure;
}

std::string shown_folder(const fs::path& folder) {
    std::error_code no_absolute;
    fs::path shown = fs::absolute(folder, no_absolute);
    if (no_absolute) {
        shown = folder;
    }
    shown = shown.lexically_normal();
    // "/games/out/." normalises to "/games/out/", whose file name is empty, so the parent
    // "/games/out" is shown; a bare root has no relative path and stays.
    if (!shown.has_filename() && shown.has_relative_path()) {
        shown = shown.parent_path();
    }
    return path_to_utf8(shown);
}

void take_error(RunFailure& failure, const std::exception& error) {
    failure.detail = error.what();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        failure.error = system->code();
    }
    // A filesystem_error is also a system_error, so its code is already taken; without a path1,
    // the path comes from detail, which must be set first.
    if (const auto* file_system = dynamic_cast<const fs::filesystem_error*>(&error);
        file_system != nullptr && !file_system->path1().empty()) {
        failure.path = path_to_utf8(file_system->path1());
    } else {
        failure.path = quoted_path_in(failure.detail);
    }
}

}  // namespace patch_app
