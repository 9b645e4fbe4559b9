#include "run/run_plan.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "engine/file_io.hpp"
#include "run/output/space_needs.hpp"
#include "run/patch/member_path.hpp"
#include "run/run_outcome.hpp"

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

// Where one output lands, as Windows tells names apart, on every platform: a patch made where
// letter case counts is applied where it does not, and there two outputs that differ only in case,
// or in the trailing dots and spaces that Windows strips, are one file.
std::string place_key(const PlannedOutput& output) {
    std::string key;
    std::string_view rest = output.relative_path;  // components between '/'
    while (!rest.empty()) {
        const std::size_t end = rest.find('/');
        std::string_view component = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        while (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
            component.remove_suffix(1);
        }
        key += component;
        key += '/';
    }
    return windows_upper_case(key);
}

void refuse_shared_outputs(const std::vector<PlannedOutput>& outputs) {
    std::map<std::string, const PlannedOutput*> places;
    // links and names the system folds together reach one existing file by other paths
    std::map<FileIdentity, const PlannedOutput*> existing;
    for (const PlannedOutput& output : outputs) {
        if (!output.writes()) {
            continue;
        }
        const auto [found, added] = places.emplace(place_key(output), &output);
        if (!added) {
            refuse(FailureKind::duplicate_output, output.filename, found->second->filename);
        }
        if (const auto identity = file_identity(output.target_file_path)) {
            const auto [same, first] = existing.emplace(*identity, &output);
            if (!first) {
                refuse(FailureKind::duplicate_output, output.filename, same->second->filename);
            }
        }
    }
}

// Whether inner is outer or lies below it, by the folders' identity: links, ".." and letter
// case on a system that ignores it all count.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    const auto outer_identity = file_identity(outer);
    if (!outer_identity) {
        return false;
    }
    std::error_code error;
    fs::path at = fs::weakly_canonical(fs::absolute(inner, error), error);
    if (error) {
        return false;
    }
    for (;;) {
        if (file_identity(at) == outer_identity) {
            return true;
        }
        if (at == at.parent_path() || at.empty()) {
            return false;
        }
        at = at.parent_path();
    }
}

// A source folder chosen one level too high, the game's folder's parent with the output folder
// beside the game, looks like an output folder inside it: the folder one level below that holds
// every listed source, if one does, is the one meant. Only names are looked at.
std::string folder_holding_sources(const RunPlan& plan) {
    constexpr std::size_t kMostLooked = 1000;
    if (plan.sources.empty()) {
        return {};
    }
    std::error_code error;
    std::size_t looked = 0;
    for (fs::directory_iterator item(plan.source_dir, error), end;
         !error && item != end && looked < kMostLooked; item.increment(error), ++looked) {
        std::error_code ignored;
        if (item->is_symlink(ignored) || !item->is_directory(ignored)) {
            continue;
        }
        const bool holds_all =
            std::all_of(plan.sources.begin(), plan.sources.end(), [&](const PlannedSource& source) {
                std::error_code missing;
                return fs::is_regular_file(item->path() / path_from_utf8(source.expected->name),
                                           missing);
            });
        if (holds_all) {
            return path_to_utf8(item->path());
        }
    }
    return {};
}

void refuse_replacing_what_is_read(const RunPlan& plan) {
    if (lies_within(plan.source_dir, plan.target_dir)) {
        refuse(FailureKind::output_is_source, path_to_utf8(plan.target_dir));
    }
    // the source folder is only read: even a new folder inside it changes it
    if (lies_within(plan.target_dir, plan.source_dir)) {
        RunFailure failure;
        failure.kind = FailureKind::output_inside_source;
        failure.file = path_to_utf8(plan.target_dir);
        failure.folder = folder_holding_sources(plan);
        throw RunError(std::move(failure));
    }
    std::map<FileIdentity, fs::path> read;
    const auto add_read = [&](const fs::path& path) {
        if (const auto identity = file_identity(path)) {
            read.emplace(*identity, path);
        }
    };
    add_read(plan.patch_file);
    for (const PlannedSource& source : plan.sources) {
        add_read(source.path);
    }
    for (const PlannedOutput& output : plan.outputs) {
        if (output.entry.rebuilds()) {
            add_read(output.source_dat);
        }
    }
    for (const PlannedOutput& output : plan.outputs) {
        if (!output.writes()) {
            continue;
        }
        if (const auto identity = file_identity(output.target_file_path)) {
            if (const auto found = read.find(*identity); found != read.end()) {
                refuse(FailureKind::output_replaces_source, output.relative_path,
                       path_to_utf8(found->second));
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
