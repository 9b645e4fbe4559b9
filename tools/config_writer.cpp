/*
 * Turns a finished patch plan, its digests and the author's texts into the JSON configuration and
 * writes it to disk. The JSON type keeps keys in the order they are added, so the order of the
 * statements is the order in the file. The digest maps are sorted already, and the planned files
 * are sorted here by name.
 */
#include "tools/config_writer.hpp"

#include <algorithm>
#include <vector>

#include "engine/file_io.hpp"
#include "run/output/output_plan.hpp"

namespace patch_app {

ConfigJson output_entry_value(const PlannedFile& file) {
    const std::string_view type =
        file.type == PlannedFile::Type::rebuild ? kRebuildType : kCopyType;
    // The short form is right only while the reading side infers the same type from the name; a
    // file that departs from that has to state its type.
    if (type == short_form_process_type(file.name)) {
        return file.dir;
    }
    return ConfigJson{{"dir", file.dir}, {"type", std::string(type)}};
}

std::string output_path(const PlannedFile& file) {
    return normal_relative_path(file.dir + "/" + file.name);
}

namespace {

ConfigJson digests_value(const std::vector<std::string>& digests) {
    return digests.size() == 1 ? ConfigJson(digests.front()) : ConfigJson(digests);
}

}  // namespace

ConfigJson make_patch_config(const PatchPlan& plan, const EditionDigests& checksums,
                             const EditionDigests& output_checksums, const ConfigTexts& texts) {
    ConfigJson config = ConfigJson::object();
    config["patch_title"] = texts.patch_title;
    config["patch_filename"] = texts.patch_filename;
    if (texts.default_source_dir) {
        config["default_source_dir"] = *texts.default_source_dir;
    }
    if (texts.default_target_dir) {
        config["default_target_dir"] = *texts.default_target_dir;
    }
    if (!texts.editions.empty()) {
        config["editions"] = texts.editions;
    }
    // ordered_json stores its members in a vector, so adding a key to config can move them and
    // leave this reference dangling. Each such reference is therefore finished with before the
    // next key is added.
    ConfigJson& checksum_object = config["checksums"] = ConfigJson::object();
    for (const auto& [name, md5s] : checksums) {
        checksum_object[name] = digests_value(md5s);
    }
    // Sorts pointers, which leaves the caller's plan in its own order and copies no entries.
    std::vector<const PlannedFile*> sorted;
    for (const PlannedFile& file : plan) {
        sorted.push_back(&file);
    }
    std::sort(sorted.begin(), sorted.end(), [](const PlannedFile* left, const PlannedFile* right) {
        return left->name < right->name;
    });
    ConfigJson& output_structure = config["output_structure"] = ConfigJson::object();
    for (const PlannedFile* file : sorted) {
        output_structure[file->name] = output_entry_value(*file);
    }
    ConfigJson& output_checksum_object = config["output_checksums"] = ConfigJson::object();
    for (const auto& [path, md5s] : output_checksums) {
        output_checksum_object[path] = digests_value(md5s);
    }
    return config;
}

void write_config_file(const std::filesystem::path& path, const ConfigJson& config) {
    // dump throws on text that is not valid UTF-8. Doing it before the file is created means such
    // a failure leaves no file behind.
    const std::string text = config.dump(4) + "\n";
    File file = File::create_for_writing(path);
    file.write(std::as_bytes(std::span(text)));
    file.close();
}

}  // namespace patch_app
