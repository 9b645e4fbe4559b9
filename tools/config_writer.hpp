#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "run/config/config.hpp"
#include "tools/tree_comparison.hpp"

namespace patch_app {

// The configuration as the author's tool writes it; the program reads it into a PatchConfig.
using ConfigJson = nlohmann::ordered_json;

// What the distribution's configuration says besides the plan.
struct ConfigTexts {
    std::string patch_title;
    std::string patch_filename;
    std::optional<std::string> default_source_dir;
    std::optional<std::string> default_target_dir;
    // The names of the editions the patch serves, in the order of each list of digests; none
    // where the author named none.
    std::vector<std::string> editions = {};
};

// A file's digests, one for each edition in order.
using EditionDigests = std::map<std::string, std::vector<std::string>>;

// The "output_structure" value for one planned file: the short form (the folder as text) where
// the run infers the right type from the name, else {"dir": ..., "type": ...}.
ConfigJson output_entry_value(const PlannedFile& file);

// The whole configuration. checksums maps the file names of the user's archives that the patch
// rebuilds to their MD5s, output_checksums every file the run writes (its path below the output
// folder) to the MD5s it must have, one for each edition: a text where there is one edition, a
// list where there are several. Every mapping comes out sorted.
ConfigJson make_patch_config(const PatchPlan& plan, const EditionDigests& checksums,
                             const EditionDigests& output_checksums, const ConfigTexts& texts);

// A planned file's path below the output folder, as "output_checksums" names it.
std::string output_path(const PlannedFile& file);

// Writes UTF-8 without a byte-order mark, pretty-printed.
void write_config_file(const std::filesystem::path& path, const ConfigJson& config);

}  // namespace patch_app
