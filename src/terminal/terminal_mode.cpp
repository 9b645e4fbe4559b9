#include "terminal/terminal_mode.hpp"

#include <array>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config/config.hpp"
#include "run/config/config_location.hpp"
#include "run/config/default_inputs.hpp"
#include "run/config/password_file.hpp"
#include "run/config/source_search.hpp"
#include "run/config/visible_text.hpp"
#include "run/messages/config_texts.hpp"
#include "run/messages/run_messages.hpp"
#include "run/messages/source_search_texts.hpp"
#include "terminal/console.hpp"
#include "terminal/terminal_options.hpp"
#include "terminal/terminal_reporter.hpp"

namespace patch_app {
namespace {

struct UsageError {
    std::string message;
};

// Reads no further than the first line, and no more of it than a password may hold.
std::string read_password_file(const std::string& name) {
    PasswordLineReader reader;
    try {
        // a pipe too, as a shell's "<(command)" gives
        File file = File::open_anything_for_reading(path_from_utf8(name));
        std::array<std::byte, 4096> buffer{};
        while (const std::size_t count = file.read(buffer)) {
            if (!reader.add(
                    std::string_view(reinterpret_cast<const char*>(buffer.data()), count))) {
                break;
            }
        }
    } catch (const std::exception& error) {
        throw UsageError{"无法读取密码文件: " + std::string(error.what())};
    }
    std::optional<std::string> password = reader.password();
    if (!password) {
        throw UsageError{"密码文件的第一行超过 64 KiB，无法作为密码: " + name};
    }
    return std::move(*password);
}

std::string obtain_password(const TerminalOptions& options, TerminalIo& io) {
    if (options.password_file == "-") {
        // Byte by byte: whatever follows the line may still be on its way, or never end.
        PasswordLineReader reader;
        char byte = 0;
        while (io.in.get(byte) && reader.add(std::string_view(&byte, 1))) {
        }
        if (io.in.bad()) {
            throw UsageError{"无法从标准输入读取密码"};
        }
        std::optional<std::string> password = reader.password();
        if (!password) {
            throw UsageError{"标准输入的第一行超过 64 KiB，无法作为密码"};
        }
        return std::move(*password);
    }
    if (options.password_file) {
        return read_password_file(*options.password_file);
    }
    if (!io.in_is_terminal) {
        throw UsageError{
            "没有给出 --password-file，而标准输入不是终端，无法询问密码。请用 --password-file "
            "文件，或用 --password-file - 从标准输入读取。"};
    }
    io.err << "解密密码: ";
    io.err.flush();
    // An empty answer is the run's to refuse, as in the window.
    return io.read_hidden_line().value_or(std::string());
}

// The option that replaces a field's configured default, when it was given.
const std::optional<std::string>& option_for(const TerminalOptions& options, DefaultField field) {
    switch (field) {
        case DefaultField::source_dir:
            return options.source_dir;
        case DefaultField::target_dir:
            return options.target_dir;
        case DefaultField::patch_file:
            break;
    }
    return options.patch_file;
}

// The run's paths: the configuration's defaults where no option replaces them.
RunInputs given_inputs(const PatchConfig& config, const ConfigLocation& location,
                       const TerminalOptions& options) {
    RunInputs inputs = located_run_inputs(config, location);
    inputs.patch_file = options.patch_file.value_or(inputs.patch_file);
    inputs.source_dir = options.source_dir.value_or(inputs.source_dir);
    inputs.target_dir = options.target_dir.value_or(inputs.target_dir);
    return inputs;
}

// Without --source, a default folder that lacks a listed source gives way to the folder that
// holds them all, where one is found; nothing otherwise.
std::optional<SourceSearchResult> found_sources(const PatchConfig& config,
                                                const ConfigLocation& location,
                                                const TerminalOptions& options, TerminalIo& io) {
    if (options.source_dir || !io.find_sources) {
        return std::nullopt;
    }
    const RunInputs given = given_inputs(config, location, options);
    const std::optional<SourceSearchRequest> request =
        source_search_request(config, path_from_utf8(given.source_dir), location.folder);
    if (!request) {
        return std::nullopt;
    }
    SourceSearchResult result = io.find_sources(*request, io.stop);
    if (result.folders.empty()) {
        return std::nullopt;
    }
    return result;
}

int refuse_usage(TerminalIo& io, const std::string& message) {
    io.err << "patch_app: " << message << "\n运行 patch_app --help 查看用法。\n";
    return kExitUsage;
}

}  // namespace

int run_terminal_mode(const std::vector<std::string>& arguments, TerminalIo& io) {
    const TerminalCommandLine command_line = parse_terminal_command_line(arguments);
    if (!command_line.options) {
        return refuse_usage(io, command_line.error);
    }
    const TerminalOptions& options = *command_line.options;
    if (options.action == TerminalOptions::Action::help) {
        io.out << terminal_usage_text();
        return kExitSuccess;
    }
    if (options.action == TerminalOptions::Action::version) {
        io.out << terminal_version_text();
        return kExitSuccess;
    }

    const ConfigLocation location = locate_config({}, running_program_folder());
    PatchConfig config = load_config(location.file);
    // Before the password: a run that cannot start has no use for it.
    std::vector<RunFailure> unusable;
    for (const RefusedDefault& refused : located_refused_defaults(config, location)) {
        if (!option_for(options, refused.field)) {
            unusable.push_back(unsafe_default_failure(refused));
        }
    }
    // The title and the paths may hold anything: the title is one line, and the messages are
    // built so that no name in them can start a line.
    const std::string title_line = visible_text(default_patch_title(config)) + '\n';
    if (!unusable.empty()) {
        io.out << title_line;
        TerminalReporter reporter(io.out, io.err, io.out_is_terminal);
        const RunInputs given = given_inputs(config, location, options);
        const RunPaths paths{given.patch_file, given.source_dir, given.target_dir};
        for (const RunFailure& failure : unusable) {
            const FailureText text = failure_text(failure);
            reporter.show_failure(text.title, text.message, failure_notes(failure, paths));
        }
        reporter.update_status(run_status::kFailed);
        reporter.show_messages(unusable);
        return kExitRunFailed;
    }

    // before the password, so that no one waits for the search after typing it
    const std::optional<SourceSearchResult> found = found_sources(config, location, options, io);

    std::string password;
    try {
        password = obtain_password(options, io);
    } catch (const UsageError& error) {
        return refuse_usage(io, error.message);
    }

    RunInputs inputs = given_inputs(config, location, options);
    inputs.password = std::move(password);

    io.out << title_line;
    if (found) {
        inputs.source_dir =
            path_to_utf8(std::filesystem::path(found->folders.front()).make_preferred());
        io.out << chosen_sources_line(found->folders.size(), visible_text(inputs.source_dir))
               << '\n';
    }
    // what the run reads and where it writes, before it starts
    io.out << "补丁文件: " << visible_text(inputs.patch_file) << '\n'
           << "源数据目录: " << visible_text(inputs.source_dir) << '\n'
           << "MOD输出目录: " << visible_text(inputs.target_dir) << '\n';
    TerminalReporter reporter(io.out, io.err, io.out_is_terminal, options.overwrite);
    const RunOutcome outcome = io.run(std::move(inputs), std::move(config), reporter, io.stop);
    std::vector<RunFailure> failures;
    if (outcome.failure) {
        failures.push_back(*outcome.failure);
    }
    reporter.show_messages(failures);
    return outcome.succeeded() ? kExitSuccess : kExitRunFailed;
}

int terminal_main(int argc, char** argv) {
    const ConsoleSession console;
    const InterruptStop interrupt;
    TerminalIo io{std::cin,
                  std::cout,
                  std::cerr,
                  is_terminal(StandardStream::input),
                  is_terminal(StandardStream::output),
                  [] { return read_hidden_line(); },
                  interrupt.token()};
    const int status = run_terminal_mode(utf8_arguments(argc, argv), io);
    std::cout.flush();
    std::cerr.flush();
    return status;
}

}  // namespace patch_app
