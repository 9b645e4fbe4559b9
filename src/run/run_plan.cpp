#include "run/run_plan.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "engine/file_io.hpp"
#include "run/member_path.hpp"
#include "run/run_outcome.hpp"
#include "run/space_needs.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void refuse(FailureKind kind, std::string file, std::string detail = {}) {
    RunFailure failure;
    failure.kind = kind;
    failure.file = std::move(file);
    failure.detail = std::move(detail);
    throw RunError(std::move(failure));
}

// Where one output lands, as the file system tells names apart.
std::string place_key(const PlannedOutput& output) {
    std::string key = output.relative_path;
    if constexpr (kWindowsFileNames) {
        std::transform(key.begin(), key.end(), key.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
    }
    return key;
}

void refuse_shared_outputs(const std::vector<PlannedOutput>& outputs) {
    std::map<std::string, const PlannedOutput*> places;
    std::vector<const PlannedOutput*> existing;
    for (const PlannedOutput& output : outputs) {
        if (!output.writes()) {
            continue;
        }
        const auto [found, added] = places.emplace(place_key(output), &output);
        if (!added) {
            refuse(FailureKind::duplicate_output, output.filename, found->second->filename);
        }
        // links and names the system folds together reach one file by other paths
        for (const PlannedOutput* earlier : existing) {
            if (same_file(earlier->target_file_path, output.target_file_path)) {
                refuse(FailureKind::duplicate_output, output.filename, earlier->filename);
            }
        }
        std::error_code error;
        if (fs::exists(output.target_file_path, error)) {
            existing.push_back(&output);
        }
    }
}

// Whether inner is outer or lies below it, by the folders' identity: links, ".." and letter
// case on a system that ignores it all count.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    std::error_code error;
    if (!fs::is_directory(outer, error)) {
        return false;
    }
    fs::path at = fs::weakly_canonical(fs::absolute(inner, error), error);
    if (error) {
        return false;
    }
    for (;;) {
        if (same_file(at, outer)) {
            return true;
        }
        if (at == at.parent_path() || at.empty()) {
            return false;
        }
        at = at.parent_path();
    }
}

void refuse_replacing_what_is_read(const RunPlan& plan) {
    if (lies_within(plan.source_dir, plan.target_dir)) {
        refuse(FailureKind::output_is_source, path_to_utf8(plan.target_dir));
    }
    std::vector<fs::path> read = {plan.patch_file};
    for (const PlannedSource& source : plan.sources) {
        read.push_back(source.path);
    }
    for (const PlannedOutput& output : plan.outputs) {
        if (output.entry.rebuilds()) {
            read.push_back(output.source_dat);
        }
    }
    for (const PlannedOutput& output : plan.outputs) {
        if (!output.writes()) {
            continue;
        }
        for (const fs::path& read_path : read) {
            if (same_file(read_path, output.target_file_path)) {
                refuse(FailureKind::output_replaces_source, output.relative_path,
                       path_to_utf8(read_path));
            }
        }
    }
}

}  // namespace

RunPlan plan_run(const RunInputs& inputs, const PatchConfig& config,
                 std::span<const std::uint8_t> key) {
    // The plan comes with the patch: nothing it names may land outside the output folder.
    if (const auto invalid = find_invalid_output_path(config.output_structure)) {
        refuse(FailureKind::invalid_plan_path, *invalid);
    }
    RunPlan plan;
    plan.patch_file = path_from_utf8(inputs.patch_file);
    plan.source_dir = path_from_utf8(inputs.source_dir);
    plan.target_dir = path_from_utf8(inputs.target_dir);
    for (const PlanEntry& planned : config.output_structure) {
        plan.outputs.push_back(plan_output(planned, plan.source_dir, plan.target_dir, {}));
    }
    for (const ExpectedDigest& expected : config.checksums) {
        // a listed name is the patch's word: it may only name a file of the source folder
        if (!names_entry_inside_folder(expected.name)) {
            refuse(FailureKind::invalid_source_name, expected.name);
        }
        plan.sources.push_back({&expected, plan.source_dir / path_from_utf8(expected.name)});
    }
    refuse_shared_outputs(plan.outputs);
    refuse_replacing_what_is_read(plan);
    work_out_sizes(plan, key);
    return plan;
}

void refuse_plan_without_outputs(const RunPlan& plan) {
    if (std::none_of(plan.outputs.begin(), plan.outputs.end(),
                     [](const PlannedOutput& output) { return output.writes(); })) {
        refuse(FailureKind::nothing_planned, {});
    }
}

}  // namespace patch_app
