// patch_maker: builds a patch distribution from an original and a modded data folder.

#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "terminal/console.hpp"
#include "tools/distribution_builder.hpp"
#include "tools/maker_error.hpp"
#include "tools/maker_messages.hpp"
#include "tools/maker_options.hpp"
#include "tools/maker_platform.hpp"
#include "tools/terminal_log.hpp"

namespace {

// Returned when building or checking the distribution throws; refused arguments return kExitUsage
// instead, so a script can tell the two apart.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

std::string read_password_from(const std::string& password_file) {
    if (password_file == "-") {
        return patch_app::read_password(std::cin);
    }
    // Binary mode hands the bytes over unchanged on every system; read_password deals with line
    // ends itself.
    std::ifstream in(patch_app::path_from_utf8(password_file), std::ios::binary);
    if (!in) {
        throw patch_app::PatchMakerError(patch_app::maker_text(
            patch_app::MakerText::password_file_unreadable, {{"file", password_file}}));
    }
    return patch_app::read_password(in);
}

// The editions the patch serves, by name, where the author named any: the readme is the author's
// own, so this is where they learn what to write in it.
std::string editions_note(const patch_app::MakerOptions& options) {
    if (options.edition_name.empty() && options.other_editions.empty()) {
        return {};
    }
    // Once there are other editions, the parser has made sure that every name is set, so the list
    // neither starts with a separator nor has gaps.
    std::string names = options.edition_name;
    for (const patch_app::Edition& edition : options.other_editions) {
        names += patch_app::maker_text(patch_app::MakerText::list_separator) + edition.name;
    }
    return patch_app::maker_text(patch_app::MakerText::editions_served, {{"names", names}});
}

// The released kit holds patch_maker beside the tool's program; a developer's build may not.
std::optional<std::filesystem::path> app_beside_program(patch_app::MakerLog& log) {
    const std::optional<std::filesystem::path> program = patch_app::own_program_file();
    const std::filesystem::path app = program
                                          ? program->parent_path() / patch_app::kDefaultAppFileName
                                          : std::filesystem::path(patch_app::kDefaultAppFileName);
    // Without the program's own path, app is a bare file name that serves only the warning.
    // Testing it then would pick up whatever lies in the current folder.
    if (program && std::filesystem::is_regular_file(app)) {
        return app;
    }
    log.warning(patch_app::maker_text(patch_app::MakerText::app_default_missing,
                                      {{"file", patch_app::path_to_utf8(app)}}));
    return std::nullopt;
}

// Returns the process's exit code. Exceptions from the password onwards are caught here and end in
// a message and kExitFailure.
int run(const std::vector<std::string>& arguments) {
    // Must come before parsing, because the parser words its errors in the language set here.
    patch_app::set_maker_language(
        patch_app::choose_language(arguments, patch_app::system_language()));
    const patch_app::CommandLine command_line = patch_app::parse_command_line(arguments);
    if (command_line.version) {
        std::cout << "patch_maker " PATCH_APP_VERSION "\n";
        return 0;
    }
    if (command_line.help) {
        std::cout << patch_app::usage_text();
        return 0;
    }
    // Help and version also come back without options, so they have to be handled before this
    // test.
    if (!command_line.options) {
        std::cerr << "patch_maker: " << command_line.error << "\n\n" << patch_app::usage_text();
        return kExitUsage;
    }
    // A copy, because command_line is const and app_file and tool_dir are still to be filled in.
    patch_app::MakerOptions options = *command_line.options;
    try {
        const std::string password = read_password_from(options.password_file);
        patch_app::TerminalLog log;
        // An explicit --app or --no-app skips the search. When the search finds nothing, app_file
        // stays empty, the build goes on, and the closing message is the one for a distribution
        // without the program.
        if (!options.app_file && !options.no_app) {
            options.app_file = app_beside_program(log);
        }
        if (const auto program = patch_app::own_program_file()) {
            options.tool_dir = program->parent_path();
        }
        patch_app::make_distribution(options, password, log);
    } catch (const std::exception& error) {
        std::cerr << "patch_maker: " << error.what() << '\n'
                  << patch_app::maker_text(patch_app::MakerText::nothing_written) << '\n';
        return kExitFailure;
    }
    // The closing messages go to stderr, as the errors do; stdout carries only the help and
    // version texts.
    const std::string ready = patch_app::maker_text(
        options.app_file ? patch_app::MakerText::distribution_ready
                         : patch_app::MakerText::distribution_ready_without_app,
        {{"folder", patch_app::path_to_utf8(options.out_dir)}});
    std::cerr << ready << '\n';
    if (const std::string editions = editions_note(options); !editions.empty()) {
        std::cerr << editions << '\n';
    }
    // The key repeats over a ZIP, whose fixed header bytes give it away to anyone with the patch.
    std::cerr << patch_app::maker_text(patch_app::MakerText::password_guards_little) << '\n';
    return 0;
}

}  // namespace

#ifdef _WIN32
// Windows passes the arguments as wide strings, while the parser expects UTF-8, so each is
// converted by way of a path. Index 0, the program's name, is left out.
int wmain(int argc, wchar_t** argv) {
    const patch_app::ConsoleSession console;
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(patch_app::path_to_utf8(std::filesystem::path(argv[i])));
    }
    return run(arguments);
}
#else
int main(int argc, char** argv) {
    const patch_app::ConsoleSession console;
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
