#include "run/config.hpp"

#include <array>
#include <cstddef>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "engine/file_io.hpp"

namespace patch_app {
namespace {

constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

std::string read_whole_file(const std::filesystem::path& path) {
    File file = File::open_for_reading(path);
    std::string text;
    std::array<std::byte, 65536> buffer{};
    for (;;) {
        const std::size_t count = file.read(buffer);
        if (count == 0) {
            break;
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), count);
    }
    return text;
}

Config parse_config_file(const std::filesystem::path& config_path) {
    const std::string text = read_whole_file(config_path);
    // The parser would skip a byte-order mark silently; the file must be plain UTF-8.
    if (text.starts_with(kUtf8ByteOrderMark)) {
        throw std::runtime_error("'" + path_to_utf8(config_path) +
                                 "' starts with a UTF-8 byte-order mark");
    }
    Config parsed = Config::parse(text);
    if (!parsed.is_object()) {
        return Config::object();
    }
    return parsed;
}

}  // namespace

Config load_config(const std::filesystem::path& config_path) {
    try {
        std::error_code error;
        if (!std::filesystem::exists(config_path, error)) {
            if (!error) {
                return Config::object();
            }
            throw std::system_error(error, "Cannot access '" + path_to_utf8(config_path) + "'");
        }
        return parse_config_file(config_path);
    } catch (const std::exception& error) {
        std::cout << "Error loading config: " << error.what() << std::endl;
        return Config::object();
    }
}

std::string config_text(const Config& config, const char* key, const std::string& fallback) {
    if (!config.is_object()) {
        return fallback;
    }
    const auto found = config.find(key);
    if (found == config.end() || !found->is_string()) {
        return fallback;
    }
    return found->get<std::string>();
}

std::string_view short_form_process_type(std::string_view filename) {
    return filename.ends_with(kDatFileEnding) ? kRebuildType : kCopyType;
}

OutputEntry interpret_output_entry(const std::string& filename, const Config& value) {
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

}  // namespace patch_app
