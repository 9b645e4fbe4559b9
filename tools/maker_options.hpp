#pragma once

#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "run/config/config.hpp"
#include "tools/maker_messages.hpp"

namespace patch_app {

// A copy of the original data that the patch is to serve (one store's or update level's), and
// its name.
struct Edition {
    std::filesystem::path dir;
    std::string name;  // "" where the author named none
    bool operator==(const Edition&) const = default;
};

// What the author asked for on the command line. The password is not among it: it comes from a
// file or standard input, never from the command line, where other users could read it.
struct MakerOptions {
    // The first --original: the copy the modded folder was made from.
    std::filesystem::path original_dir;
    std::string edition_name;  // its --edition; "" when there is none
    // Every further --original with its --edition, in order.
    std::vector<Edition> other_editions;
    std::filesystem::path modded_dir;
    std::filesystem::path out_dir;
    std::string password_file;  // "-" for standard input
    std::string patch_title = kDefaultPatchTitle;
    std::optional<std::filesystem::path> readme_path;
    std::string patch_filename = kDefaultPatchFilename;
    std::optional<std::string> default_source_dir;
    std::optional<std::string> default_target_dir;
    // The tool's program to put into the distribution; without it and without no_app, the
    // program looks for kDefaultAppFileName beside itself.
    std::optional<std::filesystem::path> app_file;
    bool no_app = false;
    // patch_maker's own folder, where the licence files that go with the tool's program are looked
    // for when they are not beside it.
    std::optional<std::filesystem::path> tool_dir;
};

// The files that must go into a distribution with the tool's program, which is GPL software.
inline constexpr const char* kLicenceFileNames[] = {"LICENSE.txt", "THIRD_PARTY_NOTICES.txt"};

inline constexpr const char* kDefaultAppFileName = "patch_app.exe";

struct CommandLine {
    std::optional<MakerOptions> options;  // set when the arguments are complete and sound
    bool help = false;                    // --help was asked for
    bool version = false;                 // --version was asked for
    std::string error;                    // why the arguments were refused
};

// Reads the arguments (UTF-8, without the program name); "--name value" and "--name=value".
// --original may come several times, each followed right away by its --edition, which names the
// copies the patch serves; with more than one, each needs its name, and no name may repeat.
CommandLine parse_command_line(const std::vector<std::string>& arguments);

std::string usage_text();

// The language of the messages: the one --lang names, or the system's when there is no valid
// --lang (an invalid value is then refused by parse_command_line, in the system's language).
MakerLanguage choose_language(const std::vector<std::string>& arguments,
                              MakerLanguage system_language);

// The password: the first line of the stream without its line end (and without a leading
// byte-order mark). Throws PatchMakerError when it is empty or not UTF-8 text.
std::string read_password(std::istream& in);

}  // namespace patch_app
