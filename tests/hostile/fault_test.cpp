// Faults while a run works: full disks, permissions, broken and huge patches, awkward names and a
// killed process. Every test ends by proving the source folder unchanged and the workspace gone.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "hostile_test_support.hpp"
#include "run/messages/system_reason.hpp"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace patch_app::testing {
namespace {

using Names = std::vector<std::string>;
using Kind = ReporterCall::Kind;

// Chinese, a space and ASCII together, so every patch made with the fixture's password also takes
// one that is not plain ASCII through encoding and decoding.
constexpr const char* kPassword = "口令 key";
// The box titles, texts and statuses below are spelled out here, so a changed wording in the run
// shows up as a failing test.
constexpr const char* kUnexpected = "未知错误";
// Only the start of the catch-all's message; the reason that follows differs from fault to fault.
constexpr const char* kUnexpectedPrefix = "应用补丁时发生错误:\n";
constexpr const char* kDecodeFailed = "解密失败";
constexpr const char* kDecodeFailedMessage =
    "补丁文件解密失败！\n可能是密码不正确，或者补丁文件已损坏。";
constexpr const char* kRebuildFailed = "重打包失败";
constexpr const char* kFailedStatus = "发生错误";

#ifndef _WIN32
// Whether every folder from the top of the file system down to `folder` lets every user look
// names up in it.
bool everyone_can_pass(const fs::path& folder) {
    // The path is made absolute first so that the climb really reaches the top: /tmp/x, then /tmp,
    // then /.
    for (fs::path step = fs::absolute(folder);; step = step.parent_path()) {
        // Looking a name up in a folder needs the execute bit alone; a folder that cannot be
        // listed still lets a known path through.
        if ((fs::status(step).permissions() & fs::perms::others_exec) == fs::perms::none) {
            return false;
        }
        // The top folder is its own parent, which ends the loop, but only after its own bits were
        // looked at.
        if (step == step.parent_path()) {
            return true;
        }
    }
}
#endif

// Common ground for the tests below: a test fills source() and writes a patch, calls
// remember_source(), runs in this process with run() or in a child where the fault needs one, then
// checks the boxes shown and the folders left behind.
class FaultTest : public DistributionTest {
  public:
    using DistributionTest::inputs;
    // Most tests write to target(). The using declaration above keeps the base's overload, which
    // takes an output folder, visible beside this one.
    RunInputs inputs() const { return inputs(target()); }

  protected:
    FaultTest() : DistributionTest(kPassword) {}

    void SetUp() override {
        DistributionTest::SetUp();
        // The folder stands even for a test that puts nothing in it, so it can be digested and
        // handed to the run.
        fs::create_directories(source());
    }

#ifndef _WIN32
    // A run as "nobody" must reach the test's folder: a temporary location that is closed to
    // other users (a TMPDIR in root's home, or one made private per user) gives way to /tmp.
    fs::path parent_folder() const override {
        const fs::path usual = RunFolderTest::parent_folder();
        // Only root's child changes to another user, so everyone else keeps the usual location,
        // closed or not.
        if (::geteuid() != 0 || everyone_can_pass(usual)) {
            return usual;
        }
        return "/tmp";
    }
#endif

    // Call once the distribution stands, before the run.
    void remember_source() {
        // A file that cannot be read cannot be digested, so a test that takes permissions away
        // does so after this call.
        source_digests_ = folder_digests(source());
    }

    void expect_source_intact() const {
        // Whole maps are compared, so an entry that appeared or vanished fails just like a changed
        // digest. Without remember_source() the comparison would be with an empty map.
        EXPECT_EQ(folder_digests(source()), source_digests_);
    }
    // Kept apart from the source check above because a killed run leaves its workspace behind
    // while the source must still be whole.
    void expect_source_intact_and_no_workspace() const {
        expect_source_intact();
        EXPECT_EQ(list_tree(temp_location()), Names{}) << "workspace left behind";
    }

#ifndef _WIN32
    // Runs in a child that, when this process is root, becomes "nobody", for whom permission
    // bits count; the outcome says when that cannot be arranged. The test's files and folders
    // are opened to every user first, whatever the umask made of them, except the denied path:
    // that one access is all the child lacks.
    ChildOutcome run_with_fewer_privileges(const ConfigJson& config, const PathAccess& denied) {
        open_to_everyone_except(denied.path);
        // as the system's own temporary folder is: without the sticky bit the run would not use it
        fs::permissions(temp_location(), fs::perms::all | fs::perms::sticky_bit);
        // The child must have these: reading the patch, entering the source and output folders and
        // writing to the temporary location. Otherwise the run could fail for want of one of them
        // and the test would credit the wrong denial.
        const std::vector<PathAccess> needed = {{patch(), Access::read},
                                                {source(), Access::pass},
                                                {target(), Access::pass},
                                                { temp_location(),
                                                  Access::write }};
        // The denial is stated as well, so that a child that could reach the path after all is not
        // taken for a valid trial.
        return run_in_child(
            inputs(), config,
            {.drop_privileges = true, .must_be_denied = denied, .must_be_allowed = needed});
    }

    // Adds reading (and, for folders, passing) for other users below the test's folder.
    void open_to_everyone_except(const fs::path& kept) const {
        const auto open = [&](const fs::path& item) {
            const fs::file_status status = fs::symlink_status(item);
            // Links are left alone because changing permissions follows a link and would alter
            // whatever it points to. The kept path is compared as spelled, not resolved, so it
            // must be built from the same root as the paths the iterator yields.
            if (item == kept || fs::is_symlink(status)) {
                return;
            }
            // Adding matters: replacing would strip the owner's own bits and lock this process out
            // of its folders. Files get no execute bit, since only folders need one to be passed.
            fs::permissions(item,
                            fs::is_directory(status)
                                ? fs::perms::others_read | fs::perms::others_exec
                                : fs::perms::others_read,
                            fs::perm_options::add);
        };
        // The recursive listing yields what lies below the root but not the root itself.
        open(root_);
        for (const auto& item : fs::recursive_directory_iterator(root_)) {
            open(item.path());
        }
    }
#endif

    RecordingReporter run(const ConfigJson& config) const {
        return run(config, inputs());
    }
    // Runs in this process and checks on every run, whatever its outcome, that finishing was
    // reported properly, so the tests need not repeat it.
    RecordingReporter run(const ConfigJson& config, const RunInputs& run_inputs) const {
        RecordingReporter reporter;
        apply_patch_process(run_inputs, typed_config(config), reporter);
        expect_finished_last(reporter);
        return reporter;
    }

    static void expect_finished_last(const RecordingReporter& reporter) {
        EXPECT_EQ(reporter.finish_count(), 1);
        // Keeps back() off an empty list; it leaves this helper only, and the calling test goes
        // on.
        ASSERT_FALSE(reporter.calls.empty());
        EXPECT_EQ(reporter.calls.back().kind, Kind::finish);
    }

    // One error box with this title whose message holds `part`; no success box.
    static void expect_one_error(const RecordingReporter& reporter, const std::string& title,
                                 const std::string& part) {
        // Exactly one box: a second error for the same fault fails here too, and errors[0] below
        // is known to exist.
        const auto errors = reporter.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, title);
        EXPECT_NE(errors[0].second.find(part), std::string::npos) << errors[0].second;
        // Only the catch-all is bound to a prefix and a final status here. A failed rebuild leaves
        // the status at the file it was working on, so tests for other titles check the status
        // themselves where it matters.
        if (title == kUnexpected) {
            EXPECT_TRUE(errors[0].second.starts_with(kUnexpectedPrefix)) << errors[0].second;
            EXPECT_EQ(reporter.last_status(), kFailedStatus);
        }
        EXPECT_EQ(reporter.infos().size(), 0u);
    }

  private:
    // Filled by remember_source(); empty until then.
    std::map<std::string, std::string> source_digests_;
};

// --- a full disk ---------------------------------------------------------------------------

#ifndef _WIN32

constexpr std::uint64_t kFileSizeLimit = 1 << 20;

// One stage at which the disk fills up: how to lay out the distribution, and the box that must
// come of it.
struct FullDiskCase {
    const char* label;
    // Takes the fixture because the table of cases is built before any test's folders exist; it
    // fills them when the test runs and returns the config to run with.
    std::function<ConfigJson(FaultTest&)> arrange;
    // The test compares this pointer with kUnexpected to choose the expected reason, so a case has
    // to name the constant and not write the same text again.
    const char* title;
    std::string message_start;
};

class FullDiskTest : public FaultTest, public ::testing::WithParamInterface<FullDiskCase> {};

// A limit on file size stands in for the full disk: writing past 1 << 20 bytes, one mebibyte, is
// expected to fail with EFBIG. The limit is set for a child process, so this process can still
// write the larger files that the cases need.
TEST_P(FullDiskTest, ReportsTheSystemsReasonAndCleansUp) {
    const FullDiskCase& param = GetParam();
    const ConfigJson config = param.arrange(*this);
    // After arrange, which may have put archives into the source folder.
    remember_source();

    const ChildOutcome outcome =
        run_in_child(inputs(), config, {.file_size_limit = kFileSizeLimit});

    // Checked before anything else, since a child that died has no complete list of calls to
    // judge.
    ASSERT_EQ(outcome.ending, ChildOutcome::Ending::finished) << "the run itself must not die";
    expect_finished_last(outcome.reporter);
    // the catch-all tells the reason in Chinese, the system's own words stay in the details
    expect_one_error(outcome.reporter, param.title,
                     param.title == kUnexpected ? system_reason_text(SystemReason::file_too_large)
                                                : std::strerror(EFBIG));
    // The reason alone would not tell the stages apart; for a failed rebuild the start also names
    // the archive.
    EXPECT_TRUE(outcome.reporter.errors()[0].second.starts_with(param.message_start))
        << outcome.reporter.errors()[0].second;
    expect_source_intact_and_no_workspace();
}

// Each case keeps the earlier stages under the one-mebibyte limit, so that the stage in its label
// is the first to cross it.
INSTANTIATE_TEST_SUITE_P(
    Stages, FullDiskTest,
    ::testing::Values(
        FullDiskCase{
            "WhileDecoding",
            [](FaultTest& t) {
                // Stored, three mebibytes stay three mebibytes, so the decoded ZIP itself passes
                // the limit before anything is unpacked.
                t.make_patch({{"big.bin", pseudo_random_bytes(3 << 20, 1)}}, ZipCompression::store);
                return ConfigJson::parse(R"({"output_structure": {"big.bin": ""}})");
            },
            kUnexpected, kUnexpectedPrefix},
        FullDiskCase{"WhileExtracting",
                     [](FaultTest& t) {
                         // a few kilobytes of patch that unpack to three mebibytes
                         t.make_patch({{"zeros.bin", std::string(3 << 20, '\0')}});
                         return ConfigJson::parse(R"({"output_structure": {"zeros.bin": ""}})");
                     },
                     kUnexpected, kUnexpectedPrefix},
        FullDiskCase{"WhileRebuilding",
                     [](FaultTest& t) {
                         // The patch is tiny. The limit is met by the rebuilt archive, which has
                         // to carry over the untouched big.bin of two mebibytes.
                         write_dat(
                             t.source() / "data.dat",
                             {{"big.bin", pseudo_random_bytes(2 << 20, 2)}, {"a.txt", "old"}});
                         t.make_patch({{"data/a.txt", "new"}});
                         return ConfigJson::parse(R"({"output_structure": {"data.dat": ""}})");
                     },
                     kRebuildFailed, "处理 data.dat 时发生错误: "},
        FullDiskCase{"WhileCopyingTheSourceArchive",
                     [](FaultTest& t) {
                         // These bytes are no data archive, and need not be: the patch has nothing
                         // for other.dat, so the file is copied as it stands, and a failure there
                         // ends in the catch-all instead of the rebuild's own box.
                         write_file(t.source() / "other.dat", pseudo_random_bytes(2 << 20, 3));
                         t.make_patch({{"unrelated.txt", "x"}});
                         return ConfigJson::parse(R"({"output_structure": {"other.dat": "pak"}})");
                     },
                     kUnexpected, kUnexpectedPrefix}),
    [](const auto& info) { return info.param.label; });

// --- permissions ---------------------------------------------------------------------------

enum class Denied {
    // data.dat, an archive with one entry that the patch replaces, cannot be read
    reading_the_source_archive,
    // a patch of one file to copy; the output folder can be read but not written
    writing_the_output_folder,
};

// One refused access together with the plan that runs into it. The same refusal can end in
// different boxes, depending on which step meets it first.
struct PermissionCase {
    const char* label;
    Denied denied;
    bool listed;  // data.dat's digest is in "checksums", so verifying reads it first
    // The JSON text of "output_structure": names mapped to output subfolders, an empty one meaning
    // the output folder itself.
    const char* plan;
    const char* title;
    const char* message_start;  // nullptr: only the start expect_one_error checks itself
};

class PermissionFaultTest : public FaultTest,
                            public ::testing::WithParamInterface<PermissionCase> {};

// Nothing reaches the output folder, not even a hidden file, whatever the plan.
TEST_P(PermissionFaultTest, EndsInOneErrorBoxWithNothingWritten) {
    const PermissionCase& param = GetParam();
    ConfigJson config;
    PathAccess denied;
    if (param.denied == Denied::reading_the_source_archive) {
        write_dat(source() / "data.dat", {{"a.txt", "old"}});
        make_patch({{"data/a.txt", "new"}});
        // A listed digest makes the check of the source files meet the unreadable archive first,
        // which ends in the catch-all; unlisted, the rebuild is the first to open it and reports
        // in its own box.
        if (param.listed) {
            // Taken while the file can still be read, as are the digests remembered below.
            config["checksums"] = {{"data.dat", md5_hex(read_file(source() / "data.dat"))}};
        }
        remember_source();
        // Made beforehand and open to all, so the output folder cannot be what stops the run.
        fs::create_directory(target());
        fs::permissions(target(), fs::perms::all);
        // The owner loses access too: where the tests do not run as root the child is still this
        // user, and an owner's read bit would let it in.
        fs::permissions(source() / "data.dat", fs::perms::none);
        denied = {source() / "data.dat", Access::read};
    } else {
        make_patch({{"copy.txt", "copied"}});
        remember_source();
        fs::create_directory(target());
        // Read and enter for everyone, write for nobody, the owner included, so that the denial
        // also holds for a child that stays this user.
        fs::permissions(target(), fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
        denied = {target(), Access::write};
    }
    config["output_structure"] = ConfigJson::parse(param.plan);

    const ChildOutcome outcome = run_with_fewer_privileges(config, denied);
    // A machine that cannot set up the denial proves nothing about the run, so this counts as
    // skipped, not failed.
    if (outcome.ending == ChildOutcome::Ending::setup_refused) {
        GTEST_SKIP() << "cannot arrange the child's permissions here: " << outcome.setup_problem;
    }
    ASSERT_EQ(outcome.ending, ChildOutcome::Ending::finished);
    expect_finished_last(outcome.reporter);

    expect_one_error(outcome.reporter, param.title,
                     param.title == kUnexpected ? system_reason_text(SystemReason::access_denied)
                                                : std::strerror(EACCES));
    if (param.message_start != nullptr) {
        EXPECT_TRUE(outcome.reporter.errors()[0].second.starts_with(param.message_start));
    }
    // This also catches temporary files, which a run might have left beside its intended output.
    EXPECT_EQ(list_tree(target()), Names{});
    if (param.denied == Denied::reading_the_source_archive) {
        // Reading is given back before the check below, which has to digest this very file.
        fs::permissions(source() / "data.dat", fs::perms::owner_read | fs::perms::owner_write);
    }
    expect_source_intact_and_no_workspace();
}

// The first two differ only in whether the archive is listed. The last two differ in what is
// refused first: a file in the output folder, or a new subfolder in it.
INSTANTIATE_TEST_SUITE_P(
    Denials, PermissionFaultTest,
    ::testing::Values(PermissionCase{"UnreadableListedSourceFileEndsInTheUnexpectedErrorBox",
                                     Denied::reading_the_source_archive, true,
                                     R"({"data.dat": ""})", kUnexpected, nullptr},
                      PermissionCase{"UnreadableSourceArchiveFailsItsRebuild",
                                     Denied::reading_the_source_archive, false,
                                     R"({"data.dat": ""})", kRebuildFailed,
                                     "处理 data.dat 时发生错误: "},
                      PermissionCase{"ReadOnlyOutputFolderEndsInTheUnexpectedErrorBox",
                                     Denied::writing_the_output_folder, false,
                                     R"({"copy.txt": ""})", kUnexpected, nullptr},
                      PermissionCase{"ReadOnlyOutputFolderWithTheOutputInASubfolder",
                                     Denied::writing_the_output_folder, false,
                                     R"({"copy.txt": "sub"})", kUnexpected, nullptr}),
    [](const auto& info) { return info.param.label; });

#endif

// --- broken patches ------------------------------------------------------------------------

struct BrokenPatchCase {
    const char* label;
    // Gets the path at which the run expects its patch, and puts something there that is not a
    // usable one.
    std::function<void(const fs::path& patch)> arrange;
    const char* title;
    std::string message_part;
};

class BrokenPatchTest : public FaultTest, public ::testing::WithParamInterface<BrokenPatchCase> {};

// The source and the plan are sound, so only the patch can end the run.
TEST_P(BrokenPatchTest, EndsInAClearMessage) {
    write_dat(source() / "data.dat", {{"a.txt", "old"}});
    remember_source();
    GetParam().arrange(patch());

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"data.dat": "", "copy.txt": ""}})"));

    expect_one_error(reporter, GetParam().title, GetParam().message_part);
    EXPECT_EQ(reporter.last_status(), kFailedStatus);
    // Not even an empty output folder: the patch has to prove readable before anything is created
    // for the output.
    EXPECT_FALSE(fs::exists(target()));
    expect_source_intact_and_no_workspace();
}

// The line between the two boxes: a patch that cannot be read at all ends in the catch-all, while
// bytes that can be read but do not decode, none at all included, end in the box that also
// suggests a wrong password.
INSTANTIATE_TEST_SUITE_P(
    Patches, BrokenPatchTest,
    ::testing::Values(
        BrokenPatchCase{"PatchPathIsAFolder",
                        [](const fs::path& patch) { fs::create_directories(patch / "inner"); },
                        kUnexpected, "无法读取补丁文件 "},
        BrokenPatchCase{"EmptyPatchFile", [](const fs::path& patch) { write_file(patch, ""); },
                        kDecodeFailed, kDecodeFailedMessage},
        BrokenPatchCase{
            "BytesThatAreNoPatch",
            [](const fs::path& patch) { write_file(patch, pseudo_random_bytes(5000, 4)); },
            kDecodeFailed, kDecodeFailedMessage}),
    [](const auto& info) { return info.param.label; });

// Builds one good patch and keeps its bytes. Each test then writes damaged copies over the patch
// file, always starting from these bytes, so damage never adds up from one pass to the next.
class DamagedPatchTest : public FaultTest {
  protected:
    void SetUp() override {
        FaultTest::SetUp();
        write_dat(source() / "data.dat", {{"a.txt", "old a"}, {"b.txt", "old b"}});
        remember_source();
        // One member replaces an archive entry and the other is copied, so damage can strike both
        // ways a patch reaches the output.
        make_patch({{"data/a.txt", "new a, long enough to be compressed a little"},
                    {"copy.txt", "copied"}});
        patch_bytes_ = read_file(patch());
    }

    const ConfigJson config_ =
        ConfigJson::parse(R"({"output_structure": {"data.dat": "", "copy.txt": ""}})");
    std::string patch_bytes_;
};

TEST_F(DamagedPatchTest, EveryTruncationIsReportedAsUndecodable) {
    // From nothing at all up to one byte short; the full length is left out because it is the
    // sound patch.
    for (std::size_t length = 0; length < patch_bytes_.size(); ++length) {
        SCOPED_TRACE("patch cut to " + std::to_string(length) + " bytes");
        write_file(patch(), patch_bytes_.substr(0, length));
        const RecordingReporter reporter = run(config_);
        expect_one_error(reporter, kDecodeFailed, kDecodeFailedMessage);
        EXPECT_FALSE(fs::exists(target()));
        expect_source_intact_and_no_workspace();
        // Stops at the first bad length, as one defect would otherwise repeat its messages for
        // nearly every length that follows.
        if (HasFailure()) {
            break;
        }
    }
}

// A flipped bit either goes unnoticed (a time stamp, an unused flag) or ends the run with one of
// the two failure boxes; what is written is never damaged.
TEST_F(DamagedPatchTest, EveryFlippedBitEndsCleanly) {
    int successes = 0;
    int undecodable = 0;
    int unexpected = 0;
    // Each byte is damaged in one bit, and the bit moves along with the position: byte 0 has bit 0
    // flipped, byte 10 has bit 10 % 8 = 2 flipped, an exclusive or with 4.
    for (std::size_t at = 0; at < patch_bytes_.size(); ++at) {
        SCOPED_TRACE("bit " + std::to_string(at % 8) + " of byte " + std::to_string(at));
        std::string damaged = patch_bytes_;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << (at % 8)));
        write_file(patch(), damaged);
        // Output of an earlier pass would otherwise hide a member that went missing in this one.
        fs::remove_all(target());

        const RecordingReporter reporter = run(config_);

        const auto errors = reporter.errors();
        // No box means the run took the patch as good; then whatever was written is checked
        // against the known contents.
        if (errors.empty()) {
            ++successes;
            EXPECT_EQ(reporter.infos().size(), 1u);
            // a member may lose its type or name and go missing, but never arrives changed
            if (fs::exists(target() / "copy.txt")) {
                EXPECT_EQ(read_file(target() / "copy.txt"), "copied");
            }
            if (fs::exists(target() / "data.dat")) {
                const auto entries = read_dat(target() / "data.dat");
                // The archive keeps both entries whatever the patch lost. The first holds its old
                // data if the replacement went missing; the second was never in the patch and must
                // be as before.
                ASSERT_EQ(entries.size(), 2u);
                EXPECT_TRUE(entries[0].data == "old a" ||
                            entries[0].data == "new a, long enough to be compressed a little");
                EXPECT_EQ(entries[1].data, "old b");
            }
        } else if (errors[0].first == kDecodeFailed) {
            ++undecodable;
            expect_one_error(reporter, kDecodeFailed, kDecodeFailedMessage);
        } else {
            // Damage that passes decoding can still fail later; the catch-all is accepted for it,
            // but with its usual prefix and status.
            ++unexpected;
            expect_one_error(reporter, kUnexpected, kUnexpectedPrefix);
        }
        expect_source_intact_and_no_workspace();
        if (HasFailure()) {
            break;
        }
    }
    // The tallies go into the test report, where a shift between the three outcomes can be seen
    // without failing the test.
    RecordProperty("unnoticed", successes);
    RecordProperty("undecodable", undecodable);
    RecordProperty("unexpected_error", unexpected);
    // Guards the test itself: had all flips ended the same way, one of the branches above would
    // never have been tried. The catch-all is not demanded.
    EXPECT_GT(successes, 0);
    EXPECT_GT(undecodable, 0);
}

// --- huge counts ---------------------------------------------------------------------------

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    // Lowest byte first: 0x0102 at width 2 becomes 02 01. Bytes are overwritten, not inserted, so
    // the string must already reach at + width.
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Twenty thousand is still below the 65535 that a plain ZIP's entry count can hold, so this is
// about quantity and not about the ZIP64 records.
TEST_F(FaultTest, BigInputZipOfTwentyThousandMembersUnpacksAndCopiesEveryOne) {
    std::vector<ZipMember> members;
    ConfigJson plan = ConfigJson::object();
    for (int i = 0; i < 20000; ++i) {
        const std::string name = "member " + std::to_string(i) + ".txt";
        members.push_back({name, "member " + std::to_string(i)});
        // Spreads the files over a hundred folders, "out 0" to "out 99", with two hundred in each.
        plan[name] = "out " + std::to_string(i % 100);
    }
    make_patch(members, ZipCompression::store);
    remember_source();

    const RecordingReporter reporter = run(ConfigJson{{"output_structure", plan}});

    // The text after the check is only evaluated when it fails, so front() is never called on an
    // empty list.
    EXPECT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
    EXPECT_EQ(reporter.infos().size(), 1u);
    // First, middle and last by content; members 9999 and 19999 share the folder "out 99". The
    // count below covers the rest.
    for (const int i : {0, 9999, 19999}) {
        EXPECT_EQ(read_file(target() / ("out " + std::to_string(i % 100)) /
                            ("member " + std::to_string(i) + ".txt")),
                  "member " + std::to_string(i));
    }
    std::size_t written = 0;
    for (const auto& item : fs::recursive_directory_iterator(target())) {
        written += item.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(written, 20000u);
    expect_source_intact_and_no_workspace();
}

// The ZIP64 end record of the committed fixture, its entry counts raised to two billion.
TEST_F(FaultTest, ZipWhoseCountSaysTwoBillionEntriesIsUndecodable) {
    std::string zip = read_file(fixture_path("zip64.zip"));
    // Searched from the end, since the end record follows all members and the central directory.
    // The explicit length takes exactly the four signature bytes.
    const std::size_t record = zip.rfind(std::string("PK\x06\x06", 4));
    ASSERT_NE(record, std::string::npos);
    // In this record the entries on this disk stand at offset 24 and the total at 32, eight bytes
    // each. Both are raised, so the two still agree with each other.
    put_le(zip, record + 24, 2000000000, 8);
    put_le(zip, record + 32, 2000000000, 8);
    write_file(path("plain.zip"), zip);
    // Encoded after the change, with the right password: decoding gives back exactly this ZIP, and
    // the count is what gets it refused.
    encode_patch(path("plain.zip"), patch(), kPassword);
    remember_source();

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"zip64/first.txt": ""}})"));

    expect_one_error(reporter, kDecodeFailed, kDecodeFailedMessage);
    expect_source_intact_and_no_workspace();
}

TEST_F(FaultTest, DataArchiveWhoseCountSaysTwoBillionEntriesFailsItsRebuild) {
    // The second count is 2147483647, the largest a signed 32-bit field can hold.
    for (const std::uint32_t count : {2000000000u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(count);
        // 96 bytes in all: a header of 16, room for one record of 64, and 16 more. Two billion
        // records would need 16 + 64 * 2000000000 = 128000000016 bytes.
        std::string archive = "PS_FS_V1" + std::string(8 + 64 + 16, '\0');
        put_le(archive, 8, count, 4);
        write_file(source() / "data.dat", archive);
        make_patch({{"data/a.txt", "new"}});
        // Inside the loop, because each pass puts a new archive into the source folder.
        remember_source();

        const RecordingReporter reporter =
            run(ConfigJson::parse(R"({"output_structure": {"data.dat": ""}})"));

        // The message has to give the count, which points at the damaged field.
        expect_one_error(reporter, kRebuildFailed, std::to_string(count) + " entries");
        // A failed rebuild leaves the status at the file in hand and not at the general failure
        // status.
        EXPECT_EQ(reporter.last_status(), "正在处理: data.dat");
        expect_source_intact_and_no_workspace();
    }
}

#ifndef _WIN32

// A sparse file large enough for the whole table: the count is refused by entry 0's place
// before two billion records are read or held.
TEST_F(FaultTest, DataArchiveWhoseTableReallyHoldsTwoBillionEntriesFailsAtOnce) {
    const std::uint64_t count = 2000000000;
    std::string head = "PS_FS_V1" + std::string(8 + 64, '\0');
    put_le(head, 8, count, 4);
    // Entry 0 is otherwise sound: the name "a", a length of 1 and its data at 4096. That place
    // lies inside the file but far before the table's end at 128000000016, which is what the
    // rebuild must notice.
    put_le(head, 16, 'a', 1);
    put_le(head, 16 + 48, 1, 8);
    put_le(head, 16 + 56, 4096, 8);
    write_file(source() / "data.dat", head);
    // Growing the file adds zeros without writing them, so a file system with sparse files spends
    // next to no space on the 128 GB.
    fs::resize_file(source() / "data.dat", 16 + 64 * count);
    make_patch({{"data/a", "new"}});
    // too big to digest: its size, time and first bytes stand for it
    const auto modified = fs::last_write_time(source() / "data.dat");

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"data.dat": ""}})"));

    expect_one_error(reporter, kRebuildFailed, "inside the header and entry table");
    EXPECT_EQ(fs::file_size(source() / "data.dat"), 16 + 64 * count);
    EXPECT_EQ(fs::last_write_time(source() / "data.dat"), modified);
    std::ifstream in(source() / "data.dat", std::ios::binary);
    // As long as the 80 bytes written at first: the header and the one record that was filled in.
    std::string first(head.size(), '\0');
    in.read(first.data(), static_cast<std::streamsize>(first.size()));
    EXPECT_EQ(first, head);
    EXPECT_EQ(list_tree(temp_location()), Names{}) << "workspace left behind";
}

#endif

TEST_F(FaultTest, DataArchiveWhoseCountSaysMinusTwoBillionHasNoEntries) {
    std::string archive = "PS_FS_V1" + std::string(8 + 64, '\x11');
    // The four bytes hold 2294967296 when read as unsigned; only as a signed number is it the
    // negative count meant here.
    put_le(archive, 8, static_cast<std::uint32_t>(-2000000000), 4);
    write_file(source() / "data.dat", archive);
    make_patch({{"data/a.txt", "new"}});
    remember_source();

    const RecordingReporter reporter =
        run(ConfigJson::parse(R"({"output_structure": {"data.dat": ""}})"));

    EXPECT_EQ(reporter.errors().size(), 0u);
    // Sixteen bytes: signature and count are carried over and the last four header bytes come out
    // as zeros. The 0x11 filler in the source shows that they are not simply copied.
    EXPECT_EQ(read_file(target() / "data.dat"), archive.substr(0, 12) + std::string(4, '\0'));
    expect_source_intact_and_no_workspace();
}

// --- names ---------------------------------------------------------------------------------

// Chinese characters, spaces and 200-byte components in the patch path, the source and output
// folders, the temporary location, the password, the plan's names and folders and the members.
TEST_F(FaultTest, ChineseSpacedAndLongNamesInEveryField) {
#ifdef _WIN32
    // Windows without its long-path switch, and its temporary location always, stop at
    // MAX_PATH (260 characters) for the whole path
    constexpr std::size_t kLong = 30;
#else
    // Common file systems allow 255 bytes for one name, which leaves some room for names the run
    // may derive from these.
    constexpr std::size_t kLong = 200;
#endif
    const std::string long_folder = name_of_length("数据 目录 ", kLong);
    // Four bytes are held back for the extension, so that the whole name comes to kLong; the patch
    // and the archive do the same.
    const std::string long_file = name_of_length("说明 文件 ", kLong - 4) + ".txt";
    const std::string archive_stem = name_of_length("资源 包 ", kLong - 4);
    const fs::path base =
        root_ / path_from_utf8(long_folder) / path_from_utf8(name_of_length("第二 层 ", kLong));
    const fs::path source_dir = base / path_from_utf8("源 数据");
    const fs::path target_dir = base / path_from_utf8(name_of_length("输出 目录 ", kLong));
    const fs::path patch_path = base / path_from_utf8(name_of_length("补丁 ", kLong - 4) + ".dat");
    const fs::path temp_dir = base / path_from_utf8(name_of_length("临时 ", kLong));
    fs::create_directories(source_dir);
    fs::create_directories(temp_dir);
    const std::string password = "中文 密码 with spaces";

    write_dat(source_dir / path_from_utf8(archive_stem + ".dat"),
              {{"entry with spaces.txt", "old"}, {"second.bin", "kept"}});
    write_utf8_zip(path("plain.zip"),
                   {{long_file, "说明内容"}, {archive_stem + "/entry with spaces.txt", "新内容"}});
    encode_patch(path("plain.zip"), patch_path, password);
    // Only the encoded patch remains for the run to take the contents from.
    fs::remove(path("plain.zip"));
    // This test has a source folder of its own, so the digests that remember_source() keeps would
    // not cover it.
    const std::map<std::string, std::string> digests = folder_digests(source_dir);

    ConfigJson plan = ConfigJson::object();
    plan[long_file] = name_of_length("文档 ", kLong);
    plan[archive_stem + ".dat"] = "子 目录";
    // Moved only for the run and put back straight after; the workspace must then be gone from
    // this folder, not from the usual one.
    set_temp_location(temp_dir);
    const RecordingReporter reporter = run(
        ConfigJson{{"checksums",
                    {{archive_stem + ".dat",
                      md5_hex(read_file(source_dir / path_from_utf8(archive_stem + ".dat")))}}},
                   {"output_structure", plan}},
        {path_to_utf8(patch_path), path_to_utf8(source_dir), path_to_utf8(target_dir), password});
    set_temp_location(temp_location());

    EXPECT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
    EXPECT_EQ(reporter.infos().size(), 1u);
    EXPECT_EQ(read_file(target_dir / path_from_utf8(name_of_length("文档 ", kLong)) /
                        path_from_utf8(long_file)),
              "说明内容");
    // The entry with spaces is replaced through the folder named like the archive without ".dat";
    // the second entry keeps its data and the order stays.
    EXPECT_EQ(
        read_dat(target_dir / path_from_utf8("子 目录") / path_from_utf8(archive_stem + ".dat")),
        (std::vector<DatEntry>{{"entry with spaces.txt", "新内容"}, {"second.bin", "kept"}}));
    EXPECT_EQ(folder_digests(source_dir), digests);
    EXPECT_EQ(list_tree(temp_dir), Names{});
}

// --- a killed process ----------------------------------------------------------------------

#ifndef _WIN32

struct KillCase {
    const char* label;
    // The share of progress, from 0 to 1, at which the child is to be stopped.
    double stop_at;
};

class KilledRunTest : public FaultTest, public ::testing::WithParamInterface<KillCase> {};

// Sixty-four entries of 64 KiB; the patch replaces every other one.
TEST_P(KilledRunTest, SourceSurvivesAndTheNextRunSucceeds) {
    // The entries are the archive as it stands and the members are the replacements for its even
    // entries, whose data comes from seeds starting at 1000.
    auto [entries, members] = half_replaced_archive(64, 1000u);
    // The plan does not name this member. It adds four mebibytes to the two of replacements, which
    // gives decoding more to work through before the kill.
    members.push_back({"padding.bin", pseudo_random_bytes(4 << 20, 7)});
    write_dat(source() / "data.dat", entries);
    make_patch(members, ZipCompression::store);
    remember_source();
    const ConfigJson config = ConfigJson::parse(R"({"output_structure": {"data.dat": ""}})");

    const ChildOutcome killed =
        run_in_child(inputs(), config, {.stop_at_progress = GetParam().stop_at});

    ASSERT_EQ(killed.ending, ChildOutcome::Ending::killed);
    // Shows that the child got as far as asked and did not die earlier for some other reason.
    EXPECT_GE(killed.reporter.progress().back(), GetParam().stop_at);
    // No finish was reported, so the run was really cut short and had not ended by itself.
    EXPECT_EQ(killed.reporter.finish_count(), 0);
    // The workspace is left out of this check, as it is expected to be there still.
    expect_source_intact();
    // a killed run cannot clean up: its folder, with the decoded archive inside, stays behind
    // until the next run takes it away
    Names left_behind;
    for (const auto& item : fs::directory_iterator(temp_location())) {
        left_behind.push_back(item.path().filename().string() + (item.is_directory() ? "/" : ""));
    }
    // Exactly one item, and known to exist before it is looked at below.
    ASSERT_EQ(left_behind.size(), 1u) << ::testing::PrintToString(left_behind);
    EXPECT_TRUE(left_behind[0].ends_with("/")) << left_behind[0];
    EXPECT_TRUE(fs::is_regular_file(temp_location() / left_behind[0] / "patch.zip"));

    // The same inputs again with nothing tidied by hand; the last check of the test then also
    // proves that the killed run's folder is gone.
    const RecordingReporter reporter = run(config);

    EXPECT_EQ(reporter.errors().size(), 0u) << reporter.errors().front().second;
    EXPECT_EQ(reporter.infos().size(), 1u);
    const auto rebuilt = read_dat(target() / "data.dat");
    ASSERT_EQ(rebuilt.size(), 64u);
    for (int i = 0; i < 64; ++i) {
        // Even entries were replaced and odd ones kept: entry 2 must hold the bytes of seed 1002,
        // entry 3 those of seed 3.
        const unsigned seed = i % 2 == 0 ? 1000u + i : static_cast<unsigned>(i);
        // Compared as a plain truth value, so that a mismatch does not print two blocks of 64 KiB.
        EXPECT_TRUE(rebuilt[i].data == pseudo_random_bytes(64 << 10, seed)) << "entry " << i;
    }
    expect_source_intact_and_no_workspace();
}

// The labels hold only while decoding still runs at 0.3 and rebuilding at 0.75; if the run shares
// out its progress differently, these numbers have to move with it.
INSTANTIATE_TEST_SUITE_P(Moments, KilledRunTest,
                         ::testing::Values(KillCase{"WhileDecoding", 0.3},
                                           KillCase{"WhileRebuilding", 0.75}),
                         [](const auto& info) { return info.param.label; });

#endif

}  // namespace
}  // namespace patch_app::testing
