/*
 * Judges path texts by their characters alone, without looking at the disk. One walk over the
 * components keeps a running depth and gives up once a step would take it below zero. Both public
 * path checks read that result: the first asks only that there is one, the second that it is above
 * zero. The plan check puts each entry through them and stops at the first that fails.
 */
#include "run/output_plan.hpp"

#include <algorithm>
#include <cctype>

namespace patch_app {
namespace {

// The dot is required, so a component of spaces only counts as a name, while "..." and ". " climb.
bool is_climbing_component(std::string_view component) {
    return component != "." && component.find('.') != std::string_view::npos &&
           std::all_of(component.begin(), component.end(),
                       [](char c) { return c == '.' || c == ' '; });
}

// The depth below the folder that the path ends at, or nothing when it leaves the folder.
std::optional<int> depth_inside_folder(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
        return std::nullopt;
    }
    if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
        return std::nullopt;
    }
    int depth = 0;
    while (!path.empty()) {
        const std::size_t end = path.find_first_of("/\\");
        const std::string_view component = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (component.empty() || component == ".") {
            continue;
        }
        if (is_climbing_component(component)) {
            // Tested at each step, since a total would hide the way out: "a/../../b" ends at 0 yet
            // leaves the folder at its third component.
            if (depth == 0) {
                return std::nullopt;
            }
            --depth;
        } else {
            ++depth;
        }
    }
    // Zero means the folder itself, as for "" or "a/..".
    return depth;
}

// A rebuild's replacement folder in the workspace: the file name without its ".dat".
std::string_view rebuild_folder_name(std::string_view filename) {
    return filename.ends_with(".dat") ? filename.substr(0, filename.size() - 4) : filename;
}

}  // namespace

bool stays_inside_folder(std::string_view relative_path) {
    return depth_inside_folder(relative_path).has_value();
}

bool names_entry_inside_folder(std::string_view relative_path) {
    const auto depth = depth_inside_folder(relative_path);
    return depth.has_value() && *depth > 0;
}

std::optional<std::string> find_invalid_output_path(const Config& output_structure) {
    if (!output_structure.is_object()) {
        return std::nullopt;
    }
    for (const auto& [filename, value] : output_structure.items()) {
        const OutputEntry entry = interpret_output_entry(filename, value);
        // The folder may be the output folder itself, so depth 0 passes for it, but not for the
        // file name.
        if (!entry.sub_dir_is_text || !stays_inside_folder(entry.sub_dir) ||
            !names_entry_inside_folder(filename)) {
            return filename;
        }
        // "...dat" would take its replacements from the workspace's parent folder
        if (entry.process_type == "rebuild" &&
            !stays_inside_folder(rebuild_folder_name(filename))) {
            return filename;
        }
    }
    return std::nullopt;
}

}  // namespace patch_app
