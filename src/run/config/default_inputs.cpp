/*
 * Judges the default paths of a configuration by their text alone and builds the run inputs from
 * those that pass. refused_defaults puts each field of a fixed table through default_path_problem;
 * default_run_inputs starts from the configured values and overwrites the refused ones with
 * built-in texts. A caller may pass its own list of refusals, for instance one extended by what it
 * found on the disk. Both slashes separate names on every platform, so a text gets the same
 * verdict everywhere.
 */
#include "run/config/default_inputs.hpp"

#include <algorithm>
#include <utility>

namespace patch_app {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Windows ignores trailing dots and spaces in a name, so ".. " may climb there; no real folder
// is named only with dots and spaces.
bool climbs(std::string_view component) {
    // Two dots must stand side by side: "..", ".. " and "..." count as climbing, while "." and ".
    // ." do not.
    return component.find_first_not_of(". ") == std::string_view::npos &&
           component.find("..") != std::string_view::npos;
}

// The lowest level the path reaches below its start, at any point along it: "../a" reaches -1,
// "a/../../../b" -2.
int lowest_level(std::string_view text) {
    int level = 0;
    int lowest = 0;
    std::size_t start = 0;
    // The equals sign lets the empty piece after a trailing separator, or an empty text, have its
    // turn; start then passes the size and the loop ends.
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        const std::string_view component = text.substr(start, end - start);
        if (climbs(component)) {
            --level;
        } else if (component.find_first_not_of(". ") != std::string_view::npos) {
            // Empty names and "." change nothing. "a/../../b" goes through 1, 0, -1 and 0, so its
            // lowest level is -1 although it ends at 0.
            ++level;
        }
        lowest = std::min(lowest, level);
        start = end + 1;
    }
    return lowest;
}

// The path's names, in either syntax; empty ones ("a//b", a trailing separator) name nothing.
std::vector<std::string_view> names_in(std::string_view text) {
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = start;
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        if (end > start) {
            names.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

// A folder default is plain: names below the distribution's folder, or "../name" beside it.
std::optional<DefaultPathProblem> folder_shape_problem(std::string_view text) {
    const std::vector<std::string_view> names = names_in(text);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string_view name = names[i];
        if (name == "..") {
            // "../name" is the one shape let through: ".." alone has one name, "../a/b" has three,
            // and in "a/.." the climb is not first.
            if (i != 0 || names.size() != 2) {
                return DefaultPathProblem::not_plain;
            }
        } else if (name == ".") {
            return DefaultPathProblem::not_plain;
        } else if (name.front() == '.') {
            return DefaultPathProblem::hidden_name;
        }
    }
    return std::nullopt;
}

struct FieldFacts {
    DefaultField field;
    const char* key;
    const char* built_in;
};

// This order is the order of the refused list and must match the enum's, by which
// located_refused_defaults sorts.
constexpr FieldFacts kFields[] = {
    {DefaultField::patch_file, "patch_filename", kDefaultPatchFilename},
    {DefaultField::source_dir, "default_source_dir", kDefaultSourceDir},
    {DefaultField::target_dir, "default_target_dir", kDefaultTargetDir},
};

const FieldFacts& facts_of(DefaultField field) {
    for (const FieldFacts& facts : kFields) {
        if (facts.field == field) {
            return facts;
        }
    }
    // The table has a row for each enumerator, so this is reached only by a value outside the
    // enum.
    return kFields[0];
}

const std::string& configured(const PatchConfig& config, DefaultField field) {
    switch (field) {
        case DefaultField::source_dir:
            return config.default_source_dir;
        case DefaultField::target_dir:
            return config.default_target_dir;
        case DefaultField::patch_file:
            break;
    }
    return config.patch_filename;
}

}  // namespace

std::optional<DefaultPathProblem> default_path_problem(DefaultField field, std::string_view text) {
    // Tested before the single separator, which would match "//server/share" too and report it as
    // absolute.
    if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) {
        return DefaultPathProblem::network_or_device;
    }
    if (!text.empty() && is_separator(text[0])) {
        return DefaultPathProblem::absolute;
    }
    // The Windows path library takes any character before a colon as a drive.
    if (text.size() >= 3 && text[1] == ':' && is_separator(text[2])) {
        return DefaultPathProblem::absolute;
    }
    if (text.find(':') != std::string_view::npos) {
        return DefaultPathProblem::colon;
    }
    // The patch file's default gets no shape check: "../a.patch" passes.
    if (field == DefaultField::patch_file) {
        return std::nullopt;
    }
    // The output folder beside the distribution's folder ("../chinese") is the usual place.
    if (lowest_level(text) < -1) {
        return DefaultPathProblem::beyond_parent;
    }
    return folder_shape_problem(text);
}

std::vector<RefusedDefault> refused_defaults(const PatchConfig& config) {
    std::vector<RefusedDefault> refused;
    for (const FieldFacts& facts : kFields) {
        const std::string& value = configured(config, facts.field);
        if (std::optional<DefaultPathProblem> problem = default_path_problem(facts.field, value)) {
            refused.push_back({facts.field, facts.key, value, *problem});
        }
    }
    return refused;
}

RunInputs default_run_inputs(const PatchConfig& config) {
    return default_run_inputs(config, refused_defaults(config));
}

RunInputs default_run_inputs(const PatchConfig& config,
                             const std::vector<RefusedDefault>& refused_list) {
    RunInputs inputs{config.patch_filename, config.default_source_dir, config.default_target_dir,
                     std::string()};
    // Fields that are not in the list keep their configured text, and a field listed twice is just
    // set twice.
    for (const RefusedDefault& refused : refused_list) {
        const char* built_in = facts_of(refused.field).built_in;
        switch (refused.field) {
            case DefaultField::patch_file:
                inputs.patch_file = built_in;
                break;
            case DefaultField::source_dir:
                inputs.source_dir = built_in;
                break;
            case DefaultField::target_dir:
                inputs.target_dir = built_in;
                break;
        }
    }
    return inputs;
}

}  // namespace patch_app
