/*
 * Checks how a failure is turned into advice for the user. An error code and a system family give
 * a reason, and the reason and family give a text. Where only an error's message is at hand, the
 * code is first recovered from its wording, and the path concerned is taken from its quotes. The
 * tests share no state, and each goes through its inputs in a table or loop, so a new code or
 * message shape is covered by adding a row.
 */
#include "run/messages/system_reason.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ios>
#include <string>
#include <system_error>
#include <vector>

#include "engine/file_io.hpp"

namespace patch_app::testing {
namespace {

// Tags the number with the category of the system the test runs on, so the family passed beside it
// has to decide how it is read. On Linux 5 is EIO by errno, yet with SystemFamily::windows it must
// still give access_denied.
std::error_code windows_code(int value) {
    return {value, std::system_category()};
}

// The category counts as well as the number. Generic codes are errno values whichever family is
// given, as the two no_space_on_device rows show. A foreign category must give unknown even when
// its number means something elsewhere: io_errc::stream has the value 1, which is EPERM on Linux,
// and EPERM itself would give access_denied.
TEST(SystemReasonTest, EachSystemsCodesGiveTheirReason) {
    const struct {
        std::error_code code;
        SystemFamily family;
        SystemReason reason;
    } cases[] = {
        // errno values, as POSIX gives them and as Windows' C library does
        {std::make_error_code(std::errc::permission_denied), SystemFamily::posix,
         SystemReason::access_denied},
        {std::make_error_code(std::errc::operation_not_permitted), SystemFamily::posix,
         SystemReason::access_denied},
        {std::make_error_code(std::errc::device_or_resource_busy), SystemFamily::posix,
         SystemReason::in_use},
        {std::make_error_code(std::errc::text_file_busy), SystemFamily::posix,
         SystemReason::in_use},
        {std::make_error_code(std::errc::no_such_file_or_directory), SystemFamily::posix,
         SystemReason::not_found},
        {std::make_error_code(std::errc::no_space_on_device), SystemFamily::posix,
         SystemReason::disk_full},
        {std::make_error_code(std::errc::read_only_file_system), SystemFamily::posix,
         SystemReason::read_only},
        {std::make_error_code(std::errc::filename_too_long), SystemFamily::posix,
         SystemReason::path_too_long},
        {std::make_error_code(std::errc::illegal_byte_sequence), SystemFamily::posix,
         SystemReason::invalid_name},
        {std::make_error_code(std::errc::no_space_on_device), SystemFamily::windows,
         SystemReason::disk_full},
        {std::make_error_code(std::errc::is_a_directory), SystemFamily::posix,
         SystemReason::unknown},
        {std::make_error_code(std::errc::io_error), SystemFamily::posix, SystemReason::unknown},
        // the system's own: errno on POSIX, Windows error codes on Windows
        {std::error_code(ENOSPC, std::system_category()), SystemFamily::posix,
         SystemReason::disk_full},
        {windows_code(5), SystemFamily::windows, SystemReason::access_denied},
        {windows_code(32), SystemFamily::windows, SystemReason::in_use},
        {windows_code(33), SystemFamily::windows, SystemReason::in_use},
        {windows_code(2), SystemFamily::windows, SystemReason::not_found},
        {windows_code(3), SystemFamily::windows, SystemReason::not_found},
        {windows_code(112), SystemFamily::windows, SystemReason::disk_full},
        {windows_code(39), SystemFamily::windows, SystemReason::disk_full},
        {windows_code(19), SystemFamily::windows, SystemReason::read_only},
        {windows_code(206), SystemFamily::windows, SystemReason::path_too_long},
        {windows_code(123), SystemFamily::windows, SystemReason::invalid_name},
        {windows_code(87), SystemFamily::windows, SystemReason::unknown},
        // none at all, or none of the system's
        {std::error_code(), SystemFamily::posix, SystemReason::unknown},
        {make_error_code(FileIoError::not_a_file), SystemFamily::posix, SystemReason::unknown},
        {std::make_error_code(std::io_errc::stream), SystemFamily::posix, SystemReason::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code.category().name() + std::string(" ") + std::to_string(c.code.value()));
        EXPECT_EQ(system_reason(c.code, c.family), c.reason);
    }
}

// Each known reason gives exactly two lines: the first opens with the cause label, and the second
// ends with a Chinese full stop. The unknown reason gives an empty text for both families.
TEST(SystemReasonTest, EveryKnownReasonSaysWhyAndThenWhatToDo) {
    for (const SystemFamily family : {SystemFamily::posix, SystemFamily::windows}) {
        for (const SystemReason reason :
             {SystemReason::access_denied, SystemReason::in_use, SystemReason::not_found,
              SystemReason::disk_full, SystemReason::read_only, SystemReason::path_too_long,
              SystemReason::invalid_name}) {
            SCOPED_TRACE(static_cast<int>(reason));
            const std::string text = system_reason_text(reason, family);
            EXPECT_TRUE(text.starts_with("原因: ")) << text;
            const std::size_t line_end = text.find('\n');
            // Stops here when there is no line break: npos + 1 wraps round to 0, and the search
            // for a second break would then find none and pass.
            ASSERT_NE(line_end, std::string::npos) << text;
            EXPECT_EQ(text.find('\n', line_end + 1), std::string::npos) << text;
            EXPECT_TRUE(text.ends_with("。")) << text;
        }
        EXPECT_EQ(system_reason_text(SystemReason::unknown, family), "");
    }
    // the places Windows protects are named where they exist
    const std::string windows =
        system_reason_text(SystemReason::access_denied, SystemFamily::windows);
    EXPECT_NE(windows.find("Program Files"), std::string::npos);
    EXPECT_NE(windows.find("Windows 安全中心的“受控文件夹访问”"), std::string::npos);
    EXPECT_EQ(
        system_reason_text(SystemReason::access_denied, SystemFamily::posix).find("Program Files"),
        std::string::npos);
    // No family is passed here, so these hints must be in the text that the default argument
    // selects.
    EXPECT_NE(system_reason_text(SystemReason::in_use).find("关闭游戏"), std::string::npos);
    EXPECT_NE(system_reason_text(SystemReason::not_found).find("杀毒软件"), std::string::npos);
}

// A rebuild gives its failure as text: the code is found again in the system's words.
TEST(SystemReasonTest, TheCodeIsFoundAgainInAnErrorsText) {
    // Recovery must not depend on there being advice for the code: is_a_directory and io_error
    // come back from the text although system_reason gives unknown for them. Comparing error codes
    // also compares categories, so the result has to be in the generic category, not merely have
    // the right number.
    for (const std::errc errc :
         {std::errc::permission_denied, std::errc::device_or_resource_busy,
          std::errc::no_such_file_or_directory, std::errc::no_space_on_device,
          std::errc::read_only_file_system, std::errc::filename_too_long, std::errc::is_a_directory,
          std::errc::io_error, std::errc::no_such_device}) {
        const std::error_code code = std::make_error_code(errc);
        SCOPED_TRACE(code.message());
        const std::system_error engine(code, "Cannot write '/out/.data.dat.partial'");
        EXPECT_EQ(error_code_in_text(engine.what()), code);
        // libstdc++ adds the path in brackets after the system's words, whereas std::system_error
        // ends with them. The search therefore can't expect the words at the very end of the text.
        const std::filesystem::filesystem_error library("cannot create directories",
                                                        std::filesystem::path("/out/a"), code);
        EXPECT_EQ(error_code_in_text(library.what()), code);
    }
    EXPECT_EQ(error_code_in_text("Not a valid PS_FS_V1 DAT file!"), std::error_code());
    EXPECT_EQ(error_code_in_text(""), std::error_code());
    const std::string words = std::make_error_code(std::errc::no_space_on_device).message();
    // The system's words count only as a whole clause after a colon. With an "s" added, the last
    // word is another word, and without a leading clause nothing marks the words as a system's
    // reason; both give an empty code.
    EXPECT_EQ(error_code_in_text("x: " + words + "s"), std::error_code()) << "a longer word";
    EXPECT_EQ(error_code_in_text(words), std::error_code()) << "not after a clause";
}

TEST(SystemReasonTest, TheFirstQuotedPathIsTheOneNamed) {
    // Neither the first nor the last following quote can simply be taken as the closing one. The
    // first would cut the second row's path at the apostrophe in "it's.dat", and the last would
    // run the first row's path on into the one after "with". A closing quote may also end the
    // text, and an unclosed one gives an empty path.
    const struct {
        std::string text;
        std::string path;
    } cases[] = {
        {"Cannot replace '/out/a.dat' with '/out/.a.dat.partial': Permission denied", "/out/a.dat"},
        {"Cannot open 'C:\\game\\it's.dat' for reading: Access is denied.", "C:\\game\\it's.dat"},
        {"Cannot write '/out/a'", "/out/a"},
        {"Not a valid PS_FS_V1 DAT file!", ""},
        {"a quote ' that never closes", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_path_in(c.text), c.path) << c.text;
    }
}

}  // namespace
}  // namespace patch_app::testing
