/*
 * Tells whether an argument list is meant for the terminal mode, and reads such a list into
 * options or a refusal text for the user. terminal_mode_requested looks at names alone, while
 * parse_terminal_command_line checks the values too, fills one TerminalOptions through
 * valued_option and stops at the first argument that settles the outcome. A result carries either
 * options or an error, not both. No state is kept between calls, and nothing here prints.
 */
#include "terminal/terminal_options.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "run/config/config.hpp"

namespace patch_app {
namespace {

TerminalCommandLine refuse(std::string error) {
    return {std::nullopt, std::move(error)};
}

// Returns a pointer into the given options, so it is good only while they live. Null means that
// the name is not one that takes a value.
std::optional<std::string>* valued_option(TerminalOptions& options, const std::string& name) {
    if (name == "--password-file") {
        return &options.password_file;
    }
    if (name == "--patch") {
        return &options.patch_file;
    }
    if (name == "--source") {
        return &options.source_dir;
    }
    if (name == "--target") {
        return &options.target_dir;
    }
    return nullptr;
}

}  // namespace

bool terminal_mode_requested(const std::vector<std::string>& arguments) {
    // --password and --key too: the terminal mode explains why it refuses them, and the window
    // would show the password in its status line
    static constexpr std::string_view kTerminalNames[] = {
        "--apply",  "--help",   "-h",         "--version", "--password-file", "--patch",
        "--source", "--target", "--password", "--key",     "--overwrite"};
    // One known name anywhere is enough, even among unknown arguments; an empty list gives false.
    return std::ranges::any_of(arguments, [](const std::string& argument) {
        // Without '=' find gives npos and substr keeps the whole argument; "--patch=a.dat" is cut
        // to "--patch".
        const std::string_view name = std::string_view(argument).substr(0, argument.find('='));
        return std::ranges::find(kTerminalNames, name) != std::end(kTerminalNames);
    });
}

TerminalCommandLine parse_terminal_command_line(const std::vector<std::string>& arguments) {
    TerminalOptions options;
    bool apply = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The whole argument is compared, so "--help=x" falls through to the unknown-argument
        // refusal. Help and version return before the --apply check and ignore whatever follows,
        // but a bad argument placed earlier is refused first.
        if (argument == "--help" || argument == "-h") {
            options.action = TerminalOptions::Action::help;
            return {options, {}};
        }
        if (argument == "--version") {
            options.action = TerminalOptions::Action::version;
            return {options, {}};
        }
        const std::size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        // This refusal leaves the argument out, since quoting it as the unknown-argument one does
        // would print the password.
        if (name == "--password" || name == "--key") {
            return refuse(
                "密码不能写在命令行上，其他用户能看到命令行。请把密码写进文件并使用 "
                "--password-file 文件，或用 --password-file - 从标准输入读取，"
                "或者不给出 --password-file，在终端上输入。");
        }
        if (name == "--apply") {
            if (equals != std::string::npos) {
                return refuse("--apply 不带值: " + argument);
            }
            apply = true;
            continue;
        }
        if (name == "--overwrite") {
            if (equals != std::string::npos) {
                return refuse("--overwrite 不带值: " + argument);
            }
            options.overwrite = true;
            continue;
        }
        std::optional<std::string>* const value = valued_option(options, name);
        if (value == nullptr) {
            return refuse("未知的参数: " + argument);
        }
        // Only the first '=' splits, so "--patch=a=b.dat" stores "a=b.dat". In the spaced form a
        // following "--target" counts as the next option, not as the value, while a single "-"
        // passes, which --password-file needs. ++i keeps the value from being read as an argument
        // of its own. A repeated option keeps its last value.
        if (equals != std::string::npos) {
            *value = argument.substr(equals + 1);
        } else if (i + 1 < arguments.size() && !arguments[i + 1].starts_with("--")) {
            *value = arguments[++i];
        } else {
            return refuse(name + " 缺少值");
        }
        if (name == "--password-file" && value->value().empty()) {
            return refuse("--password-file 的值不能为空");
        }
    }
    // Tested after the loop, so --apply may stand at any position and a bad argument is reported
    // ahead of a missing --apply.
    if (!apply) {
        return refuse(
            "缺少 --apply。不带参数启动时打开窗口；在终端中应用补丁请用 patch_app --apply");
    }
    return {options, {}};
}

// The defaults come from the constants, so the text follows them; option names and exit states are
// typed out and have to be kept in step by hand.
std::string terminal_usage_text() {
    return std::string(
               "用法: patch_app\n"
               "      patch_app --apply [--password-file 文件|-] [--patch 文件] [--source 目录]\n"
               "                        [--target 目录] [--overwrite]\n"
               "      patch_app --help | --version\n"
               "\n"
               "不带参数，或只带一个补丁文件或源数据目录（例如拖放到程序上的文件）时打开窗口，\n"
               "该文件或目录填入窗口中。带 --apply 时不打开窗口，在终端中完成与窗口中按下\n"
               "“生 成 MOD”完全相同的一次运行：校验源文件、解密并解压补丁、写出 MOD。配置文件\n"
               "patch_app_config.json 从当前目录读取；未给出的补丁文件和目录取配置中的默认值，\n"
               "与窗口中的初始内容相同。\n"
               "\n"
               "  --password-file 文件    从文件读取解密密码；为 - "
               "时从标准输入读取。密码是第一行，\n"
               "                          不含行尾和开头的 UTF-8 BOM，与 patch_maker 读取密码文件\n"
               "                          的方式相同；行中的空格都属于密码。\n"
               "                          不给出时，若标准输入是终端，就在终端上询问密码（输入\n"
               "                          不显示）；否则报错退出（状态 2）。\n"
               "  --patch 文件            补丁文件（默认: 配置中的 patch_filename，否则 ") +
           kDefaultPatchFilename +
           "）\n"
           "  --source 目录           源数据目录，只读取（默认: 配置中的 default_source_dir，\n"
           "                          否则 " +
           kDefaultSourceDir +
           "）\n"
           "  --target 目录           MOD输出目录（默认: 配置中的 default_target_dir，\n"
           "                          否则 " +
           kDefaultTargetDir +
           "）\n"
           "  --overwrite             替换输出目录中与输出同名、但不是本补丁生成的文件。不给出\n"
           "                          时，若有这样的文件，就列出它们并以状态 1 退出，不改动任何\n"
           "                          文件。本补丁以前生成且内容正确的文件保持原样，不会重写。\n"
           "  --help                  显示本说明\n"
           "  --version               显示版本\n"
           "\n"
           "不能在命令行上直接写密码：同一台电脑的其他用户能看到命令行。\n"
           "\n"
           "输出是终端时逐行显示每个状态并显示进度条，否则只输出普通的行。最后显示窗口会在\n"
           "消息框中显示的标题和内容。\n"
           "\n"
           "退出状态: 0 成功；1 运行失败；2 命令行有误（包括无法读取密码文件）。\n";
}

std::string terminal_version_text() {
    return std::string("patch_app ") + PATCH_APP_VERSION + "\n";
}

}  // namespace patch_app
