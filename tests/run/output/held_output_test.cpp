#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#endif

#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config_json.hpp"
#include "run/messages/run_messages.hpp"
#include "run/output/staged_output.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

using Names = std::vector<std::string>;

constexpr const char* kPassword = "held";

class HeldOutputTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        fs::create_directories(source());
    }

    fs::path source() const { return path("sour"); }
    fs::path target() const { return path("chinese"); }

    void make_patch(const std::vector<ZipMember>& members) const {
        write_zip(path("plain.zip"), members);
        encode_patch(path("plain.zip"), path("patch.dat"), kPassword);
        fs::remove(path("plain.zip"));
    }

    RunOutcome run(const std::string& config, RunReporter& reporter) const {
        const RunInputs inputs{path_to_utf8(path("patch.dat")), path_to_utf8(source()),
                               path_to_utf8(target()), kPassword};
        return apply_patch_process(inputs, typed_config(ConfigJson::parse(config)), reporter);
    }
};

#ifndef _WIN32
// A folder that the run made for an earlier output and that is then moved away, a link to
// another folder put at its name: the next output into it is staged and refused in the folder
// the run made, and nothing at the link's end is removed or written, not even for a moment.
TEST_F(HeldOutputTest, AFolderSwappedForALinkMidRunIsNeverWrittenThrough) {
    make_patch({{"first.txt", "first"}, {"notes.txt", "patched notes"}});
    write_file(path("elsewhere/.notes.txt.partial"), "precious");
    write_file(path("elsewhere/keep.txt"), "keep");
    HookReporter reporter(run_status::processing("notes.txt"), [&] {
        fs::rename(target() / "saves", path("moved"));
        fs::create_directory_symlink(path("elsewhere"), target() / "saves");
    });
    const RunOutcome outcome =
        run(R"({"output_structure": {"first.txt": "saves", "notes.txt": "saves"}})", reporter);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, FailureKind::output_through_link);
    EXPECT_EQ(outcome.failure->file, "saves");
    EXPECT_EQ(list_tree(path("elsewhere")), (Names{".notes.txt.partial", "keep.txt"}));
    EXPECT_EQ(read_file(path("elsewhere/.notes.txt.partial")), "precious");
    EXPECT_EQ(list_tree(path("moved")), Names{"first.txt"});
}
#endif

// Two runs into one output folder: the second is refused before it stages anything, in words
// that say why, and the first one's outputs are whole.
TEST_F(HeldOutputTest, ASecondRunIntoTheSameOutputFolderIsRefusedAtOnce) {
    const std::vector<DatEntry> entries = {{"a.txt", "AAAA"}, {"b.txt", std::string(700, 'B')}};
    write_dat(source() / "data.dat", entries);
    make_patch({{"data/b.txt", "new B"}, {"notes.txt", "notes"}});
    const std::string config = R"({"checksums": {"data.dat": ")" +
                               md5_hex(read_file(source() / "data.dat")) +
                               R"("}, "output_structure": {"data.dat": "", "notes.txt": "docs"}})";
    fs::create_directories(target());
    // while the first one's early output is begun, and while it writes its outputs
    for (const std::string& second_at :
         {std::string(run_status::kDecoding), run_status::processing("notes.txt")}) {
        SCOPED_TRACE(second_at);
        RecordingReporter second;
        std::optional<RunOutcome> second_outcome;
        HookReporter first(second_at, [&] { second_outcome = run(config, second); });
        const RunOutcome outcome = run(config, first);
        EXPECT_TRUE(outcome.succeeded())
            << (first.errors().empty() ? "" : first.errors()[0].second);
        ASSERT_TRUE(second_outcome && second_outcome->failure);
        EXPECT_EQ(second_outcome->failure->kind, FailureKind::output_folder_busy);
        EXPECT_EQ(
            second.errors(),
            (std::vector<std::pair<std::string, std::string>>{
                {"错误", "另一次补丁应用正在向这个输出目录写入文件: " + path_to_utf8(target()) +
                             "\n请等它完成后再试，或选择另一个输出目录。"}}));
        for (const std::string& status : second.statuses()) {
            EXPECT_NE(status, run_status::kDecoding) << "the second run went on";
        }
        EXPECT_EQ(read_dat(target() / "data.dat"),
                  (std::vector<DatEntry>{{"a.txt", "AAAA"}, {"b.txt", "new B"}}));
        EXPECT_EQ(read_file(target() / "docs/notes.txt"), "notes");
        EXPECT_EQ(list_tree(target()), (Names{"data.dat", "docs/", "docs/notes.txt"}));
        fs::remove_all(target());
        fs::create_directories(target());
    }
}

// What a killed run left under the outputs' hidden names goes with the next run that holds the
// folder, even one that fails before it writes anything; the user's own files stay.
TEST_F(HeldOutputTest, TheHolderClearsWhatAKilledRunLeftWhenItFails) {
    write_file(source() / "a.txt", "not what the patch expects");
    make_patch({{"notes.txt", "notes"}, {"x.txt", "x"}});
    write_file(target() / ".notes.txt.partial", "left");
    write_file(target() / "docs/.x.txt.partial", "left");
    write_file(target() / "docs/.other.partial", "the user's");
    RecordingReporter reporter;
    const RunOutcome outcome = run(
        R"({"checksums": {"a.txt": "00000000000000000000000000000000"},
            "output_structure": {"notes.txt": "", "x.txt": "docs"}})",
        reporter);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(outcome.failure->kind, FailureKind::source_mismatch);
    EXPECT_EQ(list_tree(target()), (Names{"docs/", "docs/.other.partial"}));
}

#ifdef __linux__
// A hidden name left as a link to a source file, in a folder where nothing can be removed: the
// failed removal changes nothing through the link, the source's permissions least of all.
TEST_F(HeldOutputTest, AFailedRemovalOfALeftLinkChangesNothingThroughIt) {
    write_file(source() / "data.txt", "source");
    fs::permissions(source() / "data.txt", fs::perms::owner_read);
    fs::create_directories(target());
    fs::create_symlink(source() / "data.txt", target() / ".data.txt.partial");
    const int folder = ::open(target().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    int flags = 0;
    bool immutable = ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0;
    if (immutable) {
        flags |= FS_IMMUTABLE_FL;
        immutable = ::ioctl(folder, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!immutable) {
        ::close(folder);
        GTEST_SKIP() << "no way to keep a name from being removed here";
    }
    EXPECT_THROW(StagedOutput(target() / "data.txt"), std::exception);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(folder, FS_IOC_SETFLAGS, &flags);
    ::close(folder);
    EXPECT_EQ(fs::status(source() / "data.txt").permissions() & fs::perms::all,
              fs::perms::owner_read);
    EXPECT_EQ(read_file(source() / "data.txt"), "source");
}
#endif

}  // namespace
}  // namespace patch_app::testing
