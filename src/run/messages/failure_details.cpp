/*
 * Builds the plain report that goes with a failure, one key and value per line. failure_details
 * appends to a single string in a fixed order: add_line writes its line whatever the value is,
 * while add_fact leaves out an empty one. Values pass through visible_text on the way in, so one
 * that holds a line break cannot pose as another line of the report. The system line comes from
 * the Windows API or from uname, chosen at compile time.
 */
#include "run/messages/failure_details.hpp"

#include <filesystem>
#include <system_error>

#include "engine/file_io.hpp"
#include "run/config/visible_text.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// A path as the user gave it and, where that is relative, the whole path it stands for.
std::string shown_path(const std::string& given) {
    // An empty field stays empty instead of being resolved against the current folder; add_line
    // still writes its key, so the report shows that nothing was given.
    if (given.empty()) {
        return {};
    }
    const fs::path path = path_from_utf8(given);
    if (path.is_absolute()) {
        return given;
    }
    std::error_code no_absolute;
    // What a relative path means depends on the current folder, which a reader of the report does
    // not know. Run from /home/u, "data/../out" is shown as "data/../out (/home/u/out)".
    // lexically_normal works on the text alone and does not look at links on the disk.
    const fs::path whole = fs::absolute(path, no_absolute).lexically_normal();
    // On an error the absolute path comes back empty, so only the given text is shown.
    return no_absolute ? given : given + " (" + path_to_utf8(whole) + ")";
}

void add_line(std::string& details, const char* key, const std::string& value) {
    details += key;
    details += ": ";
    details += visible_text(value);
    details += '\n';
}

void add_fact(std::string& details, const char* key, const std::string& value) {
    if (!value.empty()) {
        add_line(details, key, value);
    }
}

#ifdef _WIN32
// Starts from the bare word and adds only what each lookup yields: a function that is not found or
// a status other than 0 leaves a shorter text and never fails the report.
std::string windows_description() {
    // GetVersionEx reports the version the program declares it knows, not the system's
    using RtlGetVersion = LONG(WINAPI*)(RTL_OSVERSIONINFOW*);
    std::string text = "Windows";
    // GetModuleHandleW takes no reference on the module, so there is nothing to release
    // afterwards.
    if (const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll")) {
        if (const FARPROC found = ::GetProcAddress(ntdll, "RtlGetVersion")) {
            // through void(*)(): the one function type that converts to any other without warning
            const auto get_version =
                reinterpret_cast<RtlGetVersion>(reinterpret_cast<void (*)()>(found));
            RTL_OSVERSIONINFOW version{};
            // The size has to be set before the call, since the function uses it to recognise
            // which structure it was handed.
            version.dwOSVersionInfoSize = sizeof(version);
            if (get_version(&version) == 0) {
                text += " " + std::to_string(version.dwMajorVersion) + "." +
                        std::to_string(version.dwMinorVersion) + "." +
                        std::to_string(version.dwBuildNumber);
                // Windows 11 still reports major version 10, so only the build number tells it
                // apart: 10.0.22631 gets the suffix and 10.0.19045 does not.
                if (version.dwMajorVersion == 10 && version.dwBuildNumber >= 22000) {
                    text += " (Windows 11)";
                }
            }
        }
    }
    // The native variant describes the machine and not the process: a 32-bit program on x64
    // Windows gets x64 here, where GetSystemInfo would answer x86.
    SYSTEM_INFO system{};
    ::GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return text + " x64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return text + " arm64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return text + " x86";
        default:
            return text;
    }
}
#endif

}  // namespace

// Only a pointer is handed out, so the macro has to expand to something that lasts as long as the
// program, such as a string literal.
const char* patch_app_version() noexcept {
    return PATCH_APP_VERSION;
}

std::string system_description() {
#ifdef _WIN32
    return windows_description();
#else
    utsname names{};
    // The fields of names mean something only after uname returns 0.
    if (::uname(&names) != 0) {
        return "unknown";
    }
    return std::string(names.sysname) + " " + names.release + " " + names.machine;
#endif
}

// The views point at string literals, so they stay valid after the call. A kind added without a
// case here would be reported as "unexpected".
std::string_view failure_kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::fields_empty:
            return "fields_empty";
        case FailureKind::password_empty:
            return "password_empty";
        case FailureKind::config_unreadable:
            return "config_unreadable";
        case FailureKind::config_missing:
            return "config_missing";
        case FailureKind::nothing_planned:
            return "nothing_planned";
        case FailureKind::invalid_plan_path:
            return "invalid_plan_path";
        case FailureKind::duplicate_output:
            return "duplicate_output";
        case FailureKind::output_is_source:
            return "output_is_source";
        case FailureKind::output_inside_source:
            return "output_inside_source";
        case FailureKind::output_through_link:
            return "output_through_link";
        case FailureKind::unsafe_default:
            return "unsafe_default";
        case FailureKind::output_replaces_source:
            return "output_replaces_source";
        case FailureKind::invalid_source_name:
            return "invalid_source_name";
        case FailureKind::source_missing:
            return "source_missing";
        case FailureKind::source_not_file:
            return "source_not_file";
        case FailureKind::source_unreadable:
            return "source_unreadable";
        case FailureKind::source_mismatch:
            return "source_mismatch";
        case FailureKind::source_changed:
            return "source_changed";
        case FailureKind::no_room:
            return "no_room";
        case FailureKind::patch_unreadable:
            return "patch_unreadable";
        case FailureKind::patch_not_file:
            return "patch_not_file";
        case FailureKind::decode_failed:
            return "decode_failed";
        case FailureKind::unsupported_member:
            return "unsupported_member";
        case FailureKind::damaged_member:
            return "damaged_member";
        case FailureKind::output_folder_failed:
            return "output_folder_failed";
        case FailureKind::output_folder_busy:
            return "output_folder_busy";
        case FailureKind::copy_failed:
            return "copy_failed";
        case FailureKind::rebuild_failed:
            return "rebuild_failed";
        case FailureKind::output_not_placed:
            return "output_not_placed";
        case FailureKind::output_mismatch:
            return "output_mismatch";
        case FailureKind::output_missing:
            return "output_missing";
        case FailureKind::unexpected:
            break;
    }
    return "unexpected";
}

std::string failure_details(const RunFailure& failure, const RunPaths& paths) {
    std::string details;
    // The six lines from here to the kind are written for every failure, even where a path is
    // empty; everything after them depends on what the failure carries.
    add_line(details, "工具版本", std::string("patch_app ") + patch_app_version());
    add_line(details, "系统", system_description());
    add_line(details, "补丁文件", shown_path(paths.patch_file));
    add_line(details, "源数据目录", shown_path(paths.source_dir));
    add_line(details, "MOD输出目录", shown_path(paths.target_dir));
    add_line(details, "失败类型", std::string(failure_kind_name(failure.kind)));
    add_fact(details, "文件", failure.file);
    add_fact(details, "期望MD5", failure.expected_md5);
    add_fact(details, "实际MD5", failure.actual_md5);
    if (failure.already_patched) {
        add_line(details, "判断", "源文件已是补丁后的版本");
    }
    // The line appears from two editions up. Editions named "A" and "" read "2 个：A、（未命名）".
    if (failure.editions.size() > 1) {
        std::string editions = std::to_string(failure.editions.size()) + " 个";
        for (const std::string& name : failure.editions) {
            // Comparing addresses finds the first element even when names repeat. It works because
            // the loop variable is a reference; with a copy, the colon would never be chosen.
            editions += (&name == &failure.editions.front() ? "：" : "、") +
                        (name.empty() ? std::string("（未命名）") : name);
        }
        add_line(details, "支持的版本", editions);
    }
    for (const std::string& match : failure.matched_as) {
        add_line(details, "与其他文件相同", match);
    }
    add_fact(details, "查找的目录", failure.folder);
    add_fact(details, "路径", failure.path);
    // An error code counts as set when its value is not 0. The category goes with the number
    // because the same number can mean different things in different categories.
    if (failure.error) {
        add_line(details, "系统错误代码",
                 std::string(failure.error.category().name()) + " " +
                     std::to_string(failure.error.value()));
    }
    for (const RoomShortfall& shortfall : failure.shortfalls) {
        // Either folder may be empty: two folders read "temp + output", and a single one stands
        // without the plus sign. The sizes are exact bytes here, while the message box rounds
        // them.
        std::string folders = shortfall.temp_folder;
        if (!shortfall.output_folder.empty()) {
            folders += (folders.empty() ? "" : " + ") + shortfall.output_folder;
        }
        add_line(details, "空间不足",
                 folders + " 需要 " + std::to_string(shortfall.needed) + " 字节，可用 " +
                     std::to_string(shortfall.available) + " 字节");
    }
    add_fact(details, "错误信息", failure.detail);
    // The unconditional lines above guarantee that the string is not empty, which pop_back
    // requires.
    details.pop_back();  // the last line's break
    return details;
}

}  // namespace patch_app
