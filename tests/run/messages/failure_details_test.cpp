/*
 * Checks the technical details that accompany a failure: one "key: value" line for each fact, in a
 * fixed order. failure_details builds the text from a RunFailure and the run's three paths, and
 * report_failure passes the same text on to a reporter that shows notes. The tests compare the
 * complete list of lines, the name of each failure kind and that handover.
 */
#include "run/messages/failure_details.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "engine/file_io.hpp"
#include "run/messages/run_messages.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

// Splits at line breaks and keeps what follows the last one, so a text ending in a line break
// yields a final empty line, and an empty text yields one empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         start = end + 1, end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    return lines;
}

TEST(FailureDetailsTest, NameTheToolTheSystemThePathsAndTheFactsOneKeyALine) {
    RunFailure failure;
    failure.kind = FailureKind::source_mismatch;
    // The line break in the name must come out escaped, or the rest of the name would start a line
    // of its own and break the one-key-a-line form.
    failure.file = "data\n.dat";
    failure.expected_md5 = "aa";
    failure.actual_md5 = "bb";
    failure.already_patched = true;
    failure.error = std::make_error_code(std::errc::no_space_on_device);
    failure.detail = "Cannot write 'x': No space";
    const std::string absolute = path_to_utf8(fs::temp_directory_path() / "patch.dat");
    const std::string relative_folder = path_to_utf8(fs::path("..") / "sour");
    // A relative path is shown with its full form in brackets. Normalising works on the text
    // alone: from /a/b, "../sour" becomes /a/sour whether or not that folder exists.
    const std::string whole_folder =
        path_to_utf8((fs::current_path() / ".." / "sour").lexically_normal());

    // The empty output path stays empty after its key and is not completed to the current folder.
    const std::vector<std::string> lines =
        lines_of(failure_details(failure, {absolute, relative_folder, ""}));

    // The error is made from std::errc, so its category is "generic" and its number is the
    // platform's own ENOSPC.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "工具版本: patch_app " PATCH_APP_TEST_VERSION,
                         "系统: " + system_description(),
                         "补丁文件: " + absolute,
                         "源数据目录: " + relative_folder + " (" + whole_folder + ")",
                         "MOD输出目录: ",
                         "失败类型: source_mismatch",
                         "文件: data\\n.dat",
                         "期望MD5: aa",
                         "实际MD5: bb",
                         "判断: 源文件已是补丁后的版本",
                         "系统错误代码: generic " + std::to_string(ENOSPC),
                         "错误信息: Cannot write 'x': No space",
                     }));
#ifdef _WIN32
    // The rest of the description depends on the machine, so just its beginning is fixed.
    EXPECT_TRUE(system_description().starts_with("Windows ")) << system_description();
#elif defined(__linux__)
    EXPECT_TRUE(system_description().starts_with("Linux ")) << system_description();
#endif
}

TEST(FailureDetailsTest, EveryKindHasANameOfItsOwn) {
    std::set<std::string_view> names;
    // Walks the enum by number, which relies on the kinds being consecutive from 0 with unexpected
    // as the last. A kind placed after it would not be visited.
    for (int kind = 0; kind <= static_cast<int>(FailureKind::unexpected); ++kind) {
        const std::string_view name = failure_kind_name(static_cast<FailureKind>(kind));
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string_view::npos)
            << name;
        // insert reports false for a name already in the set, which exposes two kinds sharing one.
        EXPECT_TRUE(names.insert(name).second) << name << " names two kinds";
    }
    EXPECT_EQ(failure_kind_name(FailureKind::source_mismatch), "source_mismatch");
    EXPECT_EQ(failure_kind_name(FailureKind::unexpected), "unexpected");
}

// A reporter that shows notes receives the details with the run's own paths.
TEST(FailureDetailsTest, EveryFailureBoxCarriesThem) {
    RunFailure failure;
    failure.kind = FailureKind::password_empty;
    const RunPaths paths{"/p/patch.dat", "/p/sour", "/p/out"};
    NotesReporter reporter;
    report_failure(reporter, failure, paths);
    // ASSERT, because the next lines index the first note.
    ASSERT_EQ(reporter.shown_notes.size(), 1u);
    EXPECT_EQ(reporter.shown_notes[0].details, failure_details(failure, paths));
    // The line break in front of the key shows that the path has a line of its own.
    EXPECT_NE(reporter.shown_notes[0].details.find("\n补丁文件: /p/patch.dat"), std::string::npos);
}

}  // namespace
}  // namespace patch_app::testing
