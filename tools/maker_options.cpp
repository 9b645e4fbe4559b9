#include "tools/maker_options.hpp"

#include <map>

#include "engine/file_io.hpp"
#include "run/member_path.hpp"
#include "run/password_file.hpp"
#include "tools/maker_error.hpp"
#include "tools/text_rules.hpp"

namespace patch_app {
namespace {

enum class Option {
    original,
    modded,
    out,
    password_file,
    title,
    readme,
    patch_name,
    default_source_dir,
    default_target_dir,
};

const std::map<std::string, Option>& option_names() {
    static const std::map<std::string, Option> names = {
        {"--original", Option::original},
        {"--modded", Option::modded},
        {"--out", Option::out},
        {"--password-file", Option::password_file},
        {"--title", Option::title},
        {"--readme", Option::readme},
        {"--patch-name", Option::patch_name},
        {"--default-source-dir", Option::default_source_dir},
        {"--default-target-dir", Option::default_target_dir},
    };
    return names;
}

void set_option(MakerOptions& options, Option option, const std::string& value) {
    switch (option) {
        case Option::original:
            options.original_dir = path_from_utf8(value);
            break;
        case Option::modded:
            options.modded_dir = path_from_utf8(value);
            break;
        case Option::out:
            options.out_dir = path_from_utf8(value);
            break;
        case Option::password_file:
            options.password_file = value;
            break;
        case Option::title:
            options.patch_title = value;
            break;
        case Option::readme:
            options.readme_path = path_from_utf8(value);
            break;
        case Option::patch_name:
            options.patch_filename = value;
            break;
        case Option::default_source_dir:
            options.default_source_dir = value;
            break;
        case Option::default_target_dir:
            options.default_target_dir = value;
            break;
    }
}

std::string missing_options(const MakerOptions& options) {
    std::string missing;
    const auto need = [&](bool given, const char* name) {
        if (!given) {
            missing += missing.empty() ? name : std::string(", ") + name;
        }
    };
    need(!options.original_dir.empty(), "--original");
    need(!options.modded_dir.empty(), "--modded");
    need(!options.out_dir.empty(), "--out");
    need(!options.password_file.empty(), "--password-file");
    return missing;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string>& arguments) {
    MakerOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            return {std::nullopt, true, {}};
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        if (name == "--password") {
            return {std::nullopt, false,
                    "the password is never given on the command line, where other users of the "
                    "computer can see it: put it in a file and use --password-file FILE, or "
                    "--password-file - to type it"};
        }
        const auto option = option_names().find(name);
        if (option == option_names().end()) {
            return {std::nullopt, false, "unknown argument '" + argument + "'"};
        }
        std::string value;
        if (equals != std::string::npos) {
            value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size()) {
            value = arguments[++i];
        } else {
            return {std::nullopt, false, name + " needs a value"};
        }
        if (value.empty()) {
            return {std::nullopt, false, name + " needs a value that is not empty"};
        }
        set_option(options, option->second, value);
    }
    if (const std::string missing = missing_options(options); !missing.empty()) {
        return {std::nullopt, false, "missing " + missing};
    }
    return {std::move(options), false, {}};
}

std::string usage_text() {
    return std::string() +
           "Usage: patch_maker --original DIR --modded DIR --out DIST --password-file FILE\n"
           "                   [--title TEXT] [--readme FILE] [--patch-name NAME]\n"
           "                   [--default-source-dir DIR] [--default-target-dir DIR]\n"
           "\n"
           "Compares the original data folder with the modded one and writes a patch\n"
           "distribution into DIST (which must not exist, or be empty): the encoded patch,\n"
           "patch_app_config.json and, with --readme, readme.txt. Before it reports success it\n"
           "applies the patch to the original folder and compares the result with the modded\n"
           "folder.\n"
           "\n"
           "  --original DIR          the data files as users have them (only read)\n"
           "  --modded DIR            the same files after modding (only read)\n"
           "  --out DIST              the distribution folder to create\n"
           "  --password-file FILE    the password: the first line of FILE, or of standard\n"
           "                          input with '-'\n"
           "  --title TEXT            window title (default: " +
           kDefaultPatchTitle +
           ")\n"
           "  --readme FILE           UTF-8 text shown in the window, copied as readme.txt\n"
           "  --patch-name NAME       file name of the patch (default: " +
           kDefaultPatchFilename +
           ")\n"
           "  --default-source-dir DIR, --default-target-dir DIR\n"
           "                          the window's initial folders (default: " +
           kDefaultSourceDir + " and\n                          " + kDefaultTargetDir + ")\n";
}

std::string read_password(std::istream& in) {
    std::string first_line;
    std::getline(in, first_line);
    if (in.bad()) {
        throw PatchMakerError("Cannot read the password");
    }
    std::string line = password_from_file_text(first_line);
    if (line.empty()) {
        throw PatchMakerError(
            "The password is empty: the first line of the password file must "
            "hold it");
    }
    if (!is_utf8_text(line)) {
        throw PatchMakerError(
            "The password is not UTF-8 text, so nobody could type it in the "
            "window; save the password file as UTF-8");
    }
    return line;
}

}  // namespace patch_app
