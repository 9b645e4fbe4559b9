#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "run/config.hpp"

namespace patch_app {

// What the author asked for on the command line. The password is not among it: it comes from a
// file or standard input, never from the command line, where other users could read it.
struct MakerOptions {
    std::filesystem::path original_dir;
    std::filesystem::path modded_dir;
    std::filesystem::path out_dir;
    std::string password_file;  // "-" for standard input
    std::string patch_title = kDefaultPatchTitle;
    std::optional<std::filesystem::path> readme_path;
    std::string patch_filename = kDefaultPatchFilename;
    std::optional<std::string> default_source_dir;
    std::optional<std::string> default_target_dir;
};

struct CommandLine {
    std::optional<MakerOptions> options;  // set when the arguments are complete and sound
    bool help = false;                    // --help was asked for
    std::string error;                    // why the arguments were refused
};

// Reads the arguments (UTF-8, without the program name); "--name value" and "--name=value".
CommandLine parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();

// The password: the first line of the stream without its line end (and without a leading
// byte-order mark). Throws PatchMakerError when it is empty or not UTF-8 text.
std::string read_password(std::istream& in);

}  // namespace patch_app
