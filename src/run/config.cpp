#include "run/config.hpp"

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/file_io.hpp"
#include "run/whole_file.hpp"

namespace patch_app {
namespace {

// Keeps members in file order; the library's parser gives a repeated key the first position and
// the last value.
using Json = nlohmann::ordered_json;

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Far beyond any real configuration. The library's printing and comparing recurse once per level,
// so a file nested a hundred thousand deep would overflow the stack instead of being refused.
constexpr int kMostNesting = 512;

// A data folder of a hundred thousand files makes some 16 MiB of configuration; a file four times
// that is damage or an attack, and its parsed form would take several times its size in memory.
constexpr std::uint64_t kMostConfigBytes = std::uint64_t{64} << 20;

void read_text(const Json& config, const char* key, std::string& text) {
    const auto found = config.find(key);
    if (found != config.end() && found->is_string()) {
        text = found->get<std::string>();
    }
}

// The member under key when it is an object, else nothing to read.
const Json* object_member(const Json& config, const char* key) {
    const auto found = config.find(key);
    return found != config.end() && found->is_object() ? &*found : nullptr;
}

std::vector<ExpectedDigest> read_digests(const Json* digests) {
    std::vector<ExpectedDigest> read;
    if (digests == nullptr) {
        return read;
    }
    for (const auto& [name, md5] : digests->items()) {
        read.push_back(md5.is_string() ? ExpectedDigest{name, md5.get<std::string>(), true}
                                       : ExpectedDigest{name, md5.dump(), false});
    }
    return read;
}

OutputEntry interpret_output_entry(const std::string& filename, const Json& value) {
    OutputEntry entry;
    if (value.is_object()) {
        const auto dir = value.find("dir");
        if (dir != value.end()) {
            entry.sub_dir_is_text = dir->is_string();
            if (entry.sub_dir_is_text) {
                entry.sub_dir = dir->get<std::string>();
            }
        }
        const auto type = value.find("type");
        if (type == value.end()) {
            entry.process_type = kCopyType;
        } else if (type->is_string()) {
            entry.process_type = type->get<std::string>();
        }
        return entry;
    }
    entry.sub_dir_is_text = value.is_string();
    if (entry.sub_dir_is_text) {
        entry.sub_dir = value.get<std::string>();
    }
    entry.process_type = short_form_process_type(filename);
    return entry;
}

PatchConfig parse_config(std::string_view text, const std::string& origin) {
    // Windows editors save UTF-8 with a byte-order mark; a second one is damage, and the parser
    // would skip it silently.
    if (text.starts_with(kUtf8ByteOrderMark)) {
        text.remove_prefix(kUtf8ByteOrderMark.size());
        if (text.starts_with(kUtf8ByteOrderMark)) {
            throw std::runtime_error(origin + " starts with two UTF-8 byte-order marks");
        }
    }
    const Json parsed = Json::parse(text, [](int depth, nlohmann::json::parse_event_t, Json&) {
        if (depth > kMostNesting) {
            throw std::runtime_error("nested deeper than " + std::to_string(kMostNesting) +
                                     " levels");
        }
        return true;
    });
    PatchConfig config;
    if (!parsed.is_object()) {
        return config;
    }
    read_text(parsed, "patch_title", config.patch_title);
    read_text(parsed, "patch_filename", config.patch_filename);
    read_text(parsed, "default_source_dir", config.default_source_dir);
    read_text(parsed, "default_target_dir", config.default_target_dir);
    config.checksums = read_digests(object_member(parsed, "checksums"));
    if (const Json* plan = object_member(parsed, "output_structure")) {
        for (const auto& [filename, value] : plan->items()) {
            config.output_structure.push_back({filename, interpret_output_entry(filename, value)});
        }
    }
    config.output_checksums = read_digests(object_member(parsed, "output_checksums"));
    return config;
}

Json digests_value(const std::vector<ExpectedDigest>& digests) {
    Json value = Json::object();
    for (const ExpectedDigest& digest : digests) {
        value[digest.name] = digest.md5_is_text ? Json(digest.md5) : Json::parse(digest.md5);
    }
    return value;
}

Json output_entry_value(const PlanEntry& planned) {
    const OutputEntry& entry = planned.entry;
    const Json dir = entry.sub_dir_is_text ? Json(entry.sub_dir) : Json(nullptr);
    if (entry.process_type == short_form_process_type(planned.filename)) {
        return dir;
    }
    return Json{{"dir", dir}, {"type", entry.process_type}};
}

}  // namespace

PatchConfig load_config(const std::filesystem::path& config_path) {
    try {
        std::error_code error;
        if (!std::filesystem::exists(config_path, error)) {
            if (!error) {
                return PatchConfig{};
            }
            throw std::system_error(error, "Cannot access '" + path_to_utf8(config_path) + "'");
        }
        return parse_config(read_whole_file(config_path, kMostConfigBytes),
                            "'" + path_to_utf8(config_path) + "'");
    } catch (const std::exception& error) {
        std::cout << "Error loading config: " << error.what() << std::endl;
        PatchConfig defaults;
        defaults.load_error = error.what();
        return defaults;
    }
}

PatchConfig read_config_text(std::string_view text) {
    return parse_config(text, "the configuration text");
}

std::string config_file_text(const PatchConfig& config) {
    Json json = Json::object();
    json["patch_title"] = config.patch_title;
    json["patch_filename"] = config.patch_filename;
    json["default_source_dir"] = config.default_source_dir;
    json["default_target_dir"] = config.default_target_dir;
    json["checksums"] = digests_value(config.checksums);
    Json& plan = json["output_structure"] = Json::object();
    for (const PlanEntry& planned : config.output_structure) {
        plan[planned.filename] = output_entry_value(planned);
    }
    json["output_checksums"] = digests_value(config.output_checksums);
    return json.dump(4) + "\n";
}

std::string_view short_form_process_type(std::string_view filename) {
    return filename.ends_with(kDatFileEnding) ? kRebuildType : kCopyType;
}

}  // namespace patch_app
