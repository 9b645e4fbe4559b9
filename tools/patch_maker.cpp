// patch_maker: builds a patch distribution from an original and a modded data folder.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "tools/distribution_builder.hpp"
#include "tools/maker_error.hpp"
#include "tools/maker_options.hpp"
#include "tools/terminal_log.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

std::string read_password_from(const std::string& password_file) {
    if (password_file == "-") {
#ifdef _WIN32
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        return patch_app::read_password(std::cin);
    }
    std::ifstream in(patch_app::path_from_utf8(password_file), std::ios::binary);
    if (!in) {
        throw patch_app::PatchMakerError("Cannot read the password file '" + password_file + "'");
    }
    return patch_app::read_password(in);
}

int run(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && arguments[0] == "--version") {
        std::fputs("patch_maker " PATCH_APP_VERSION "\n", stdout);
        return 0;
    }
    const patch_app::CommandLine command_line = patch_app::parse_command_line(arguments);
    if (command_line.help) {
        std::fputs(patch_app::usage_text().c_str(), stdout);
        return 0;
    }
    if (!command_line.options) {
        std::fprintf(stderr, "patch_maker: %s\n\n%s", command_line.error.c_str(),
                     patch_app::usage_text().c_str());
        return kExitUsage;
    }
    const patch_app::MakerOptions& options = *command_line.options;
    try {
        const std::string password = read_password_from(options.password_file);
        patch_app::TerminalLog log;
        patch_app::make_distribution(options, password, log);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "patch_maker: %s\nNothing was written.\n", error.what());
        return kExitFailure;
    }
    std::fprintf(stderr, "The distribution is ready in '%s'. Add the patch_app program to it.\n",
                 patch_app::path_to_utf8(options.out_dir).c_str());
    // The key repeats over a ZIP, whose fixed header bytes give it away to anyone with the patch.
    std::fputs(
        "注意: 密码只防止补丁被误用、或被没有说明的人应用，不能为补丁内容保密：拿到补丁文件的"
        "人都能还原出密码和内容。\n",
        stderr);
    return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(patch_app::path_to_utf8(std::filesystem::path(argv[i])));
    }
    return run(arguments);
}
#else
int main(int argc, char** argv) {
    return run(std::vector<std::string>(argv + 1, argv + argc));
}
#endif
