#include "run/output/existing_outputs.hpp"

#include <exception>
#include <filesystem>
#include <map>
#include <system_error>

#include "engine/file_io.hpp"
#include "run/digests/md5.hpp"
#include "run/run_outcome.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// Whether something stands at the place, a dangling link too.
bool taken(const fs::path& place) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(place, error);
    return !error && status.type() != fs::file_type::not_found;
}

// A folder cannot be renamed over, and the run says so when it tries: nothing to ask about.
bool replaceable(const fs::path& place) {
    std::error_code error;
    return !fs::is_directory(fs::symlink_status(place, error));
}

// A plain file that this user may write; anything else was put there on purpose.
bool plain_writable_file(const fs::path& place) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(place, error);
    return !error && fs::is_regular_file(status) && !is_link(place) &&
           (status.permissions() & fs::perms::owner_write) != fs::perms::none;
}

bool digest_is_listed(const std::string& md5, const ExpectedDigest& expected,
                      std::optional<std::size_t> edition) {
    if (edition) {
        const std::string* listed = expected.md5_for(*edition);
        return listed != nullptr && *listed == md5;
    }
    return expected.matches(md5);
}

}  // namespace

bool any_output_exists(const RunPlan& plan) {
    for (const PlannedOutput& output : plan.outputs) {
        if (output.writes() && taken(output.target_file_path)) {
            return true;
        }
    }
    return false;
}

ExistingOutputs find_existing_outputs(const RunPlan& plan,
                                      const std::vector<ExpectedDigest>& output_checksums,
                                      std::optional<std::size_t> edition,
                                      const std::stop_token& stop) {
    // where two entries name one place, the later one counts, as in the output checks
    std::map<std::string, const ExpectedDigest*> listed;
    for (const ExpectedDigest& expected : output_checksums) {
        listed[normal_relative_path(expected.name)] = &expected;
    }
    ExistingOutputs existing;
    existing.already_right.assign(plan.outputs.size(), false);
    for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
        const PlannedOutput& output = plan.outputs[k];
        if (!output.writes() || !taken(output.target_file_path) ||
            !replaceable(output.target_file_path)) {
            continue;
        }
        const auto found = listed.find(output.relative_path);
        if (found != listed.end() && plain_writable_file(output.target_file_path)) {
            std::optional<std::string> md5;
            try {
                md5 = calculate_md5(output.target_file_path, stop);
            } catch (const std::exception&) {
                // unreadable: not known to be ours
            }
            if (stop.stop_requested()) {
                throw RunStopped{};
            }
            if (md5 && digest_is_listed(*md5, *found->second, edition)) {
                existing.already_right[k] = true;
                continue;
            }
        }
        existing.users_files.push_back(output.relative_path);
    }
    return existing;
}

}  // namespace patch_app
