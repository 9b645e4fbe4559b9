#include "run/output/output_plan.hpp"

#include <algorithm>
#include <vector>

#include "engine/file_io.hpp"
#include "run/patch/member_path.hpp"

namespace patch_app {
namespace {

bool is_climbing_component(std::string_view component) {
    return component != "." && component.find('.') != std::string_view::npos &&
           std::all_of(component.begin(), component.end(),
                       [](char c) { return c == '.' || c == ' '; });
}

// A drive as the path library on Windows reads one: any one character before a colon, which in
// UTF-8 may take up to four bytes.
bool starts_with_any_drive(std::string_view path) {
    if (path.empty()) {
        return false;
    }
    const auto lead = static_cast<unsigned char>(path[0]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return path.size() > length && path[length] == ':';
}

// The depth below the folder that the path ends at, or nothing when it leaves the folder.
std::optional<int> depth_inside_folder(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) {
        return std::nullopt;
    }
    if (starts_with_any_drive(path)) {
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
            if (depth == 0) {
                return std::nullopt;
            }
            --depth;
        } else {
            ++depth;
        }
    }
    return depth;
}

// Characters no Windows file name holds: the file system refuses them, or a program reads them as
// wildcards or redirection; control characters such as a tab also hide in a listing.
bool holds_reserved_character(std::string_view component) {
    return std::any_of(component.begin(), component.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
               std::string_view("<>\"|?*").find(c) != std::string_view::npos;
    });
}

// Whether Windows writes the file under this very name: not a drive or a stream (a colon), not a
// device, no reserved or control character, and nothing that it strips (trailing dots and
// spaces). Parts made of dots and spaces climb, and stays_inside_folder judges them.
bool windows_takes_as_it_is(std::string_view path) {
    while (!path.empty()) {
        const std::size_t end = path.find_first_of("/\\");
        const std::string_view component = path.substr(0, end);
        path.remove_prefix(end == std::string_view::npos ? path.size() : end + 1);
        if (component.empty() || component == "." || is_climbing_component(component)) {
            continue;
        }
        if (component.find(':') != std::string_view::npos || holds_reserved_character(component) ||
            is_windows_device_name(component) || component.back() == '.' ||
            component.back() == ' ') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool stays_inside_folder(std::string_view relative_path) {
    return depth_inside_folder(relative_path).has_value();
}

bool names_entry_inside_folder(std::string_view relative_path) {
    const auto depth = depth_inside_folder(relative_path);
    return depth.has_value() && *depth > 0;
}

std::optional<std::string> find_invalid_output_path(
    const std::vector<PlanEntry>& output_structure) {
    for (const auto& [filename, entry] : output_structure) {
        if (!entry.sub_dir_is_text || !stays_inside_folder(entry.sub_dir) ||
            !names_entry_inside_folder(filename)) {
            return filename;
        }
        // a patch made where these are plain names is applied on Windows too
        if (!windows_takes_as_it_is(entry.sub_dir) || !windows_takes_as_it_is(filename)) {
            return filename;
        }
        // "...dat" would take its replacements from the workspace's parent folder
        if (entry.rebuilds() && !stays_inside_folder(rebuild_folder_name(filename))) {
            return filename;
        }
    }
    return std::nullopt;
}

std::string rebuild_folder_name(const std::string& filename) {
    return filename.ends_with(kDatFileEnding)
               ? filename.substr(0, filename.size() - kDatFileEnding.size())
               : filename;
}

std::string normal_relative_path(std::string_view relative_path) {
    std::vector<std::string_view> components;
    while (!relative_path.empty()) {
        const std::size_t end = relative_path.find_first_of("/\\");
        const std::string_view component = relative_path.substr(0, end);
        relative_path.remove_prefix(end == std::string_view::npos ? relative_path.size() : end + 1);
        if (component.empty() || component == ".") {
            continue;
        }
        if (is_climbing_component(component)) {
            if (!components.empty()) {
                components.pop_back();
            }
        } else {
            components.push_back(component);
        }
    }
    std::string normal;
    for (const std::string_view component : components) {
        if (!normal.empty()) {
            normal += '/';
        }
        normal += component;
    }
    return normal;
}

PlannedOutput plan_output(const PlanEntry& planned, const std::filesystem::path& source_dir,
                          const std::filesystem::path& target_dir,
                          const std::filesystem::path& temp_dir) {
    const std::string& filename = planned.filename;
    PlannedOutput output;
    output.filename = filename;
    output.entry = planned.entry;
    output.target_out_dir = target_dir / path_from_utf8(output.entry.sub_dir);
    output.target_file_path = output.target_out_dir / path_from_utf8(filename);
    output.extracted_file = temp_dir / path_from_utf8(filename);
    output.source_dat = source_dir / path_from_utf8(filename);
    output.patch_files_dir = temp_dir / path_from_utf8(rebuild_folder_name(filename));
    output.relative_path = normal_relative_path(output.entry.sub_dir + "/" + filename);
    return output;
}

}  // namespace patch_app
