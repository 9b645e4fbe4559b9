/*
 * Turns a system error into advice a player can act on: system_reason looks the code up in a table
 * to get a SystemReason, and system_reason_text turns that into Chinese text. For an error that
 * arrives as text alone, error_code_in_text works backwards, comparing the text with the system's
 * own message for each candidate code, and its result goes through system_reason like any other
 * code. Codes in neither table end as SystemReason::unknown, whose text is empty.
 */
#include "run/messages/system_reason.hpp"

#include <array>
#include <cctype>
#include <cerrno>
#include <utility>

namespace patch_app {
namespace {

// Windows error codes, spelled out so that no Windows header is needed to read them.
constexpr int kWinFileNotFound = 2;
constexpr int kWinPathNotFound = 3;
constexpr int kWinAccessDenied = 5;
constexpr int kWinWriteProtect = 19;
constexpr int kWinSharingViolation = 32;
constexpr int kWinLockViolation = 33;
constexpr int kWinHandleDiskFull = 39;
constexpr int kWinDiskFull = 112;
constexpr int kWinInvalidName = 123;
constexpr int kWinFilenameExcedRange = 206;
constexpr int kWinFileTooLarge = 223;

constexpr std::array kWindowsReasons = {
    std::pair{kWinFileNotFound, SystemReason::not_found},
    std::pair{kWinPathNotFound, SystemReason::not_found},
    std::pair{kWinAccessDenied, SystemReason::access_denied},
    std::pair{kWinWriteProtect, SystemReason::read_only},
    std::pair{kWinSharingViolation, SystemReason::in_use},
    std::pair{kWinLockViolation, SystemReason::in_use},
    std::pair{kWinHandleDiskFull, SystemReason::disk_full},
    std::pair{kWinDiskFull, SystemReason::disk_full},
    std::pair{kWinInvalidName, SystemReason::invalid_name},
    std::pair{kWinFilenameExcedRange, SystemReason::path_too_long},
    std::pair{kWinFileTooLarge, SystemReason::file_too_large},
};

// Keyed by std::errc, whose values equal the platform's own errno numbers, so one table serves
// systems that number their errors differently.
constexpr std::array kGenericReasons = {
    std::pair{std::errc::permission_denied, SystemReason::access_denied},
    std::pair{std::errc::operation_not_permitted, SystemReason::access_denied},
    std::pair{std::errc::device_or_resource_busy, SystemReason::in_use},
    std::pair{std::errc::text_file_busy, SystemReason::in_use},
    std::pair{std::errc::no_such_file_or_directory, SystemReason::not_found},
    std::pair{std::errc::no_space_on_device, SystemReason::disk_full},
    std::pair{std::errc::read_only_file_system, SystemReason::read_only},
    std::pair{std::errc::filename_too_long, SystemReason::path_too_long},
    std::pair{std::errc::illegal_byte_sequence, SystemReason::invalid_name},
    std::pair{std::errc::file_too_large, SystemReason::file_too_large},
};

SystemReason generic_reason(int value) {
#ifdef EDQUOT
    // A used-up quota has no std::errc, so it cannot stand in the table and is tested by its
    // macro, where the platform defines one. The remedy is the same as for a full disk.
    if (value == EDQUOT) {
        return SystemReason::disk_full;
    }
#endif
    for (const auto& [errc, reason] : kGenericReasons) {
        if (value == static_cast<int>(errc)) {
            return reason;
        }
    }
    return SystemReason::unknown;
}

SystemReason windows_reason(int value) {
    for (const auto& [code, reason] : kWindowsReasons) {
        if (value == code) {
            return reason;
        }
    }
    return SystemReason::unknown;
}

// How long a clause of the text that the system's words for the code make, after ": "; 0 when
// they make none.
std::size_t clause_length(std::string_view text, const std::error_code& code) {
    const std::string words = code.message();
    // Placeholder words such as "Unknown error 200" point to no reason, so they count as no match.
    if (words.empty() || words.starts_with("Unknown error")) {
        return 0;
    }
    const std::string clause = ": " + words;
    for (std::size_t at = text.find(clause); at != std::string_view::npos;
         at = text.find(clause, at + 1)) {
        const std::size_t end = at + clause.size();
        // The words must stop at a word boundary: ": Broken pipe" is refused inside ": Broken
        // pipeline", and the search resumes one character further on. The cast is needed because
        // isalnum is undefined for negative values, which the bytes of UTF-8 text can be where
        // char is signed.
        if (end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]))) {
            return words.size();
        }
    }
    return 0;
}

// Every errno value a system uses lies below this; Windows' own codes for files, below the other.
constexpr int kErrnoLimit = 256;
constexpr int kWindowsCodeLimit = 1800;

}  // namespace

// The family decides how a system_category value is read, as one number can mean two things: 5 is
// access_denied for windows, but as an errno on Linux it is EIO, which is not in the table and
// gives unknown.
SystemReason system_reason(const std::error_code& code, SystemFamily family) {
    if (!code) {
        return SystemReason::unknown;
    }
    if (code.category() == std::system_category()) {
        return family == SystemFamily::windows ? windows_reason(code.value())
                                               : generic_reason(code.value());
    }
    if (code.category() == std::generic_category()) {
        return generic_reason(code.value());
    }
    // A code from another category may still translate to a generic condition; one that keeps its
    // own category cannot be looked up here.
    const std::error_condition condition = code.default_error_condition();
    if (condition.category() == std::generic_category()) {
        return generic_reason(condition.value());
    }
    return SystemReason::unknown;
}

std::string system_reason_text(SystemReason reason, SystemFamily family) {
    // Only access_denied and path_too_long word their advice by family; the other reasons read the
    // same for both.
    const bool windows = family == SystemFamily::windows;
    switch (reason) {
        case SystemReason::access_denied:
            return windows ? "原因: 没有访问权限。\n"
                             "如果输出目录在 Program Files 等受系统保护的文件夹中，请改选其他位置"
                             "（例如 D:\\MOD）；如果开启了 Windows "
                             "安全中心的“受控文件夹访问”（勒索软件防护），"
                             "请允许本程序访问该文件夹。"
                           : "原因: 没有访问权限。\n"
                             "请检查该文件或文件夹的权限，或改选一个你有权写入的输出目录。";
        case SystemReason::in_use:
            return "原因: 文件正被其他程序使用。\n"
                   "请先关闭游戏，以及可能打开了该文件的其他程序（如解压软件、编辑器），然后重试。";
        case SystemReason::not_found:
            return "原因: 找不到该文件或文件夹。\n"
                   "请确认路径正确；如果文件刚才还在，可能被杀毒软件隔离或删除了，请到杀毒软件的"
                   "隔离区恢复它，并把本程序所在的文件夹加入信任列表。";
        case SystemReason::disk_full:
            return "原因: 磁盘空间已满。\n请释放磁盘空间，或选择另一个磁盘上的输出目录。";
        case SystemReason::read_only:
            return "原因: 磁盘是只读的（或开启了写保护）。\n"
                   "请选择可以写入的磁盘上的输出目录；如果是 U 盘或存储卡，请检查它的写保护开关。";
        case SystemReason::path_too_long:
            return windows ? "原因: 路径太长。\n请选择路径较短的文件夹（例如 D:\\MOD）后重试。"
                           : "原因: 路径太长。\n请选择路径较短的文件夹后重试。";
        case SystemReason::invalid_name:
            return "原因: 文件名或路径中有系统不允许的字符。\n"
                   "请选择名称中不含特殊字符的文件夹；如果是补丁中的文件名有问题，请联系补丁作者。";
        case SystemReason::file_too_large:
            // a FAT32 stick holds no file of 4 GiB or more, whatever room it has
            return "原因: 文件太大，该磁盘存放不下这么大的单个文件（例如 FAT32 格式的 U 盘最大只能"
                   "存放 4 GB 的文件）。\n请选择 NTFS 格式的磁盘上的输出目录。";
        // Named rather than left to a default label, so that a compiler can warn when a new
        // enumerator has no case.
        case SystemReason::unknown:
            break;
    }
    return {};
}

std::error_code error_code_in_text(std::string_view text) {
    // the longest words that fit, as one reason's words may begin another's
    std::error_code found;
    std::size_t found_length = 0;
    const auto consider = [&](const std::error_code& code) {
        // Strictly longer wins, and on a tie the code tried first stays. In a text ending ": No
        // such device or address", the words "No such device" fit too, since a space follows them,
        // but their 14 characters lose to the 25 of the full message.
        if (const std::size_t length = clause_length(text, code); length > found_length) {
            found = code;
            found_length = length;
        }
    };
    // Elsewhere system_category holds errno values, which the generic loop below covers already.
    // On Windows its codes come first, so they win a tie with a generic code.
    if constexpr (kNativeSystemFamily == SystemFamily::windows) {
        for (int value = 1; value < kWindowsCodeLimit; ++value) {
            consider(std::error_code(value, std::system_category()));
        }
    }
    for (int value = 1; value < kErrnoLimit; ++value) {
        consider(std::error_code(value, std::generic_category()));
    }
    return found;
}

// Takes what lies between the first quote and the first later one that ends the text or is
// followed by a colon or a space. In "Cannot write 'it's.dat': ..." the quote after "it" is
// followed by "s" and passed over, giving it's.dat. An opening quote that is never closed in this
// way gives an empty string.
std::string quoted_path_in(std::string_view text) {
    const std::size_t open = text.find('\'');
    if (open == std::string_view::npos) {
        return {};
    }
    // a quote inside a name is taken for the closing one only where the text goes on as after one
    for (std::size_t close = text.find('\'', open + 1); close != std::string_view::npos;
         close = text.find('\'', close + 1)) {
        const std::size_t after = close + 1;
        if (after == text.size() || text[after] == ':' || text[after] == ' ') {
            return std::string(text.substr(open + 1, close - open - 1));
        }
    }
    return {};
}

}  // namespace patch_app
