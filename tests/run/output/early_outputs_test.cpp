/*
 * Runs the whole patch process on a small made-up distribution and checks that beginning outputs
 * while the sources are still being verified changes nothing a user can see. The fixture writes
 * the sources, the encrypted patch and the matching configuration; each test alters some of them,
 * runs the process with a recording reporter and compares the calls and the output folder. A
 * callback on status texts looks at the folder in mid-run, and a substituted free-space answer
 * forces the slower way of working for comparison. On Linux, further tests count the bytes read
 * and the peak memory.
 */
#include "run/output/early_outputs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifdef __linux__
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "engine/dat_index.hpp"
#include "engine/dat_layout.hpp"
#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config_json.hpp"
#include "run/digests/md5.hpp"
#include "run/output/free_space.hpp"
#include "run/run_test_support.hpp"
#include "sample_data/pseudo_random.hpp"

namespace patch_app::testing {
namespace {

// Encrypts the patch and is also what run() passes by default, so a case gets a wrong password by
// changing only what it hands to run(). The Chinese characters take it beyond ASCII.
constexpr const char* kPassword = "一次 once";

using Content = std::map<std::string, std::string>;

// Every file below folder with its bytes, and every folder; hidden files left by a run count.
Content content_of(const fs::path& folder) {
    Content content;
    // A missing folder gives the same empty map as an empty one; a test that cares about the
    // difference must ask fs::exists as well.
    if (!fs::exists(folder)) {
        return content;
    }
    for (const std::string& name : list_tree(folder)) {
        // Folders are listed with a trailing slash and have no bytes to read. The slash stays in
        // the key, so a folder and an empty file of the same name still compare as different.
        content[name] = name.ends_with('/') ? "" : read_file(folder / path_from_utf8(name));
    }
    return content;
}

// Compares the calls in order, with fractions exactly equal, so even a progress step more or less
// counts. It answers only yes or no; the separate comparisons of statuses and errors show where
// two runs part.
bool same_calls(const std::vector<ReporterCall>& a, const std::vector<ReporterCall>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].title_or_text != b[i].title_or_text ||
            a[i].message != b[i].message || a[i].fraction != b[i].fraction) {
            return false;
        }
    }
    return true;
}

// Two archives that outputs rebuild, one large enough that its rebuild is under way long before
// its digest is known, a plain file, and a patch that replaces entries of both and adds a file.
class ReadOnceTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        reset();
    }

    // The distribution as it was made, with no output folder.
    void reset() {
        // Cases delete or rewrite sources and encode other patches, so everything is made anew
        // before each one. The digests in config_ are taken from the files just written and must
        // therefore be computed last.
        fs::remove_all(source());
        fs::remove_all(target());
        fs::create_directories(source());
        // Only "swap" is replaced, by 8 bytes instead of 3000; the 6 MiB and 1 MiB entries around
        // it must be carried over.
        write_dat(source() / "big.dat", {{"keep", pseudo_random_bytes(6 << 20, 1)},
                                         {"swap", pseudo_random_bytes(3000, 2)},
                                         {"tail", pseudo_random_bytes(1 << 20, 3)}});
        write_dat(source() / "small.dat", {{"one", "1"}, {"two", "2"}});
        write_file(source() / "movie.bik", pseudo_random_bytes(100000, 4));
        // listed and in the plan, but the patch replaces none of its entries: a copy
        write_dat(source() / "intact.dat", {{"same", pseudo_random_bytes(2 << 20, 5)}});
        // An old time is needed for the later check: a copy that merely got the time of its
        // writing would differ from it by about 50 hours.
        fs::last_write_time(source() / "intact.dat",
                            fs::last_write_time(source() / "intact.dat") - std::chrono::hours(50));
        write_zip(path("plain.zip"),
                  {{"big/swap", "new swap"}, {"small/two", "new 2"}, {"notes.txt", "notes"}});
        encode_patch(path("plain.zip"), patch(), kPassword);
        // movie.bik has a digest but no place in output_structure. A place is a folder below the
        // output folder, so big.dat ends up as data/big/big.dat, and an empty place is the output
        // folder itself.
        config_ = ConfigJson{
            {"checksums",
             {{"big.dat", md5_hex(read_file(source() / "big.dat"))},
              {"movie.bik", md5_hex(read_file(source() / "movie.bik"))},
              {"small.dat", md5_hex(read_file(source() / "small.dat"))},
              {"intact.dat", md5_hex(read_file(source() / "intact.dat"))}}},
            {"output_structure", ConfigJson::parse(R"({"notes.txt": "docs", "big.dat": "data/big",
                                   "small.dat": "", "intact.dat": "data"})")}};
    }

    fs::path source() const { return path("sour"); }
    fs::path target() const { return path("chinese"); }
    fs::path patch() const { return path("patch.dat"); }

    // Tells each status to on_status before recording it.
    class WatchingReporter : public RecordingReporter {
      public:
        explicit WatchingReporter(std::function<void(const std::string&)> on_status)
            : on_status_(std::move(on_status)) {}
        // The callback runs inside the process's own call, before the process can go on, so it
        // sees the output folder as it is at that step. An empty std::function would throw when
        // called, hence the test.
        void update_status(const std::string& text) override {
            if (on_status_) {
                on_status_(text);
            }
            RecordingReporter::update_status(text);
        }

      private:
        std::function<void(const std::string&)> on_status_;
    };

    // Every run, failed or not, must also leave the temporary location empty. Returning by the
    // base type copies only the recorded calls; on_status, which may refer to the caller's locals,
    // is not carried along.
    RecordingReporter run(const ConfigJson& config, const std::string& password = kPassword,
                          std::function<void(const std::string&)> on_status = {}) {
        WatchingReporter reporter(std::move(on_status));
        apply_patch_process(
            {path_to_utf8(patch()), path_to_utf8(source()), path_to_utf8(target()), password},
            typed_config(config), reporter);
        EXPECT_EQ(list_tree(temp_location()), std::vector<std::string>{}) << "workspace left";
        return reporter;
    }

    // True while some output is still under its temporary name. Folder names end with a slash and
    // so can't match.
    bool holds_partial() const {
        for (const auto& [name, bytes] : content_of(target())) {
            if (name.ends_with(".partial")) {
                return true;
            }
        }
        return false;
    }

    // Failing runs may leave no copy, so a missing one is accepted here; whether it should exist
    // is left to the comparison of the folders.
    void expect_copy_keeps_its_time() const {
        const fs::path copy = target() / "data/intact.dat";
        if (fs::exists(copy)) {
            EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(source() / "intact.dat"));
        }
    }

    ConfigJson config_;
};

// Outputs are begun during verification only where the disk has the room for the whole run
// then; a disk that looks full until verification begins keeps every output to its turn, and
// the run reads each source twice, as it did before it read them once. Both must show exactly
// the same and write the same.
TEST_F(ReadOnceTest, ShowsWhatARunReadingEachSourceTwiceShows) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& source, ConfigJson&, std::string&)> arrange;
        bool begins_outputs = false;  // outputs were begun once the sources were verified
        // Null leaves the title unchecked: the case then asks only that both runs report the same.
        const char* error_title = nullptr;
    };
    const std::vector<Case> cases = {
        {"success", [](auto&, auto&, auto&) {}, true},
        {"the large archive differs",
         [](auto&, ConfigJson& config, auto&) {
             config["checksums"]["big.dat"] = std::string(32, '0');
         }},
        {"a source after it differs",
         [](auto&, ConfigJson& config, auto&) {
             config["checksums"]["small.dat"] = std::string(32, 'f');
         }},
        {"a listed source is missing",
         [](const fs::path& source, auto&, auto&) { fs::remove(source / "movie.bik"); }},
        {"wrong password", [](auto&, auto&, std::string& password) { password = "wrong"; }},
        {"a replacement in the patch's directory that unpacks to no file",
         [this](auto&, auto&, auto&) {
             write_zip(path("plain.zip"), {{"big/swap", "elsewhere", ZipMember::Kind::symlink},
                                           {"small/two", "new 2"},
                                           {"notes.txt", "notes"}});
             // reset() has already encoded the patch from the ordinary zip, so the changed zip
             // needs encoding again to reach the run.
             encode_patch(path("plain.zip"), patch(), kPassword);
         },
         true, "解密失败"},
        {"an archive the rebuild refuses",
         [](const fs::path& source, ConfigJson& config, auto&) {
             std::string bytes = read_file(source / "small.dat");
             bytes[16 + 48] = '\x7f';  // the first entry's length reaches past the end
             write_file(source / "small.dat", bytes);
             // The digest is taken from the damaged bytes so that verification passes and the
             // rebuild is what fails. Byte 64 is the low byte of the length, which goes from 1 to
             // 127.
             config["checksums"]["small.dat"] = md5_hex(bytes);
         },
         true},
        {"an output that fails its check",
         [](auto&, ConfigJson& config, auto&) {
             config["output_checksums"] = ConfigJson{{"data/big/big.dat", std::string(32, '1')}};
         },
         true, "输出校验失败"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        reset();
        ConfigJson config = config_;
        std::string password = kPassword;
        test.arrange(source(), config, password);

        // Looks for partial outputs when the decryption status arrives, which comes after
        // verification. Once true it stays true, and a run that ends before this status leaves it
        // false.
        bool begun_once = false;
        const RecordingReporter once = run(config, password, [&](const std::string& status) {
            begun_once = begun_once || (status == "正在解密补丁文件..." && holds_partial());
        });
        Content after_once = content_of(target());
        expect_copy_keeps_its_time();
        // The second run has to start from the same missing output folder, or it would meet the
        // first run's files.
        fs::remove_all(target());

        bool verifying = false;
        bool begun_twice = false;
        // Reports 0 bytes free until the first verification status and 1 TiB (2 to the power 40)
        // from then on, so later checks of the space don't fail the run. The lambda refers to
        // verifying, which must therefore be declared before this object and outlive it.
        const AvailableSpaceOverride full_until_verifying(
            [&](const fs::path&) -> std::optional<std::uint64_t> {
                return verifying ? std::uint64_t{1} << 40 : 0;
            });
        const RecordingReporter twice = run(config, password, [&](const std::string& status) {
            verifying = verifying || status.starts_with("正在校验: ");
            begun_twice = begun_twice || (status == "正在解密补丁文件..." && holds_partial());
        });
        Content after_twice = content_of(target());
        expect_copy_keeps_its_time();

        EXPECT_EQ(begun_once, test.begins_outputs);
        if (test.error_title) {
            // Must stop on a wrong count, since the next line reads the first error.
            ASSERT_EQ(once.errors().size(), 1u);
            EXPECT_EQ(once.errors()[0].first, test.error_title);
        }
        EXPECT_FALSE(begun_twice);
        EXPECT_TRUE(same_calls(once.calls, twice.calls));
        EXPECT_EQ(once.statuses(), twice.statuses());
        EXPECT_EQ(once.errors(), twice.errors());
        EXPECT_EQ(after_once, after_twice);
    }
}

TEST_F(ReadOnceTest, ADigestMismatchFoundAfterTheRebuildBeganLeavesTheOutputFolderAsItWas) {
    struct Case {
        const char* label;
        const char* differing;
        bool earlier_output;  // the output folder holds an earlier run's output
    };
    for (const Case& test : {Case{"the rebuilt archive, into no folder", "big.dat", false},
                             Case{"the rebuilt archive, over earlier output", "big.dat", true},
                             Case{"a source read after it", "small.dat", true}}) {
        SCOPED_TRACE(test.label);
        reset();
        if (test.earlier_output) {
            // Both names are ones this run would write itself, so an output put in place before
            // all digests are known would show as changed content.
            write_file(target() / "small.dat", "earlier small");
            write_file(target() / "docs/notes.txt", "earlier notes");
        }
        const Content before = content_of(target());
        ConfigJson config = config_;
        config["checksums"][test.differing] = std::string(32, 'a');

        const RecordingReporter reporter = run(config);

        ASSERT_EQ(reporter.errors().size(), 1u);
        EXPECT_EQ(reporter.errors()[0].first, "校验失败");
        EXPECT_EQ(content_of(target()), before);
        // The content map is empty both for no folder and for an empty one; this tells whether the
        // failed run left behind a folder it had created.
        EXPECT_EQ(fs::exists(target()), test.earlier_output);
    }
}

#ifdef __linux__
// What the process has read through the system, from the cache or the disk alike.
std::uint64_t bytes_read_so_far() {
    // The file is made of pairs such as "rchar: 1234", which the loop reads by name and value. The
    // count is a running total for the process, so callers subtract an earlier reading.
    std::ifstream io("/proc/self/io");
    std::string field;
    std::uint64_t value = 0;
    while (io >> field >> value) {
        if (field == "rchar:") {
            return value;
        }
    }
    return 0;
}

TEST_F(ReadOnceTest, EachListedSourceIsReadOnce) {
    std::uint64_t sources = 0;
    for (const char* name : {"big.dat", "small.dat", "movie.bik", "intact.dat"}) {
        sources += fs::file_size(source() / name);
    }
    const std::uint64_t before = bytes_read_so_far();
    const RecordingReporter reporter = run(config_);
    const std::uint64_t read = bytes_read_so_far() - before;

    // Without a successful run a low count would prove nothing. The entries and the movie alone
    // come to about 9.5 million bytes, so the slack of an eighth is about 1.2 million; reading
    // even the 2 MiB intact.dat again would exceed it.
    ASSERT_EQ(reporter.infos().size(), 1u);
    // the patch, its unpacked members and the tables come on top of one reading; a second
    // reading of the large archive would double it
    EXPECT_LT(read, sources + sources / 8) << read << " bytes read for " << sources;
}

// Writes a "PS_FS_V1" archive whose entries are holes of the given sizes but for the first bytes
// of each, which name it; the file system stores none of the rest.
void write_sparse_archive(const fs::path& path,
                          const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
    // Names must be shorter than the 48 bytes before the length field and no longer than their
    // entry's size, or they would run into what follows. The table is gathered in memory and
    // written after the entries' first bytes.
    File file = File::create_for_writing(path);
    std::string table(
        static_cast<std::size_t>(dat_table_end(static_cast<std::int64_t>(entries.size()))), '\0');
    std::memcpy(table.data(), kDatSignature.data(), kDatSignature.size());
    // Writes the value with its lowest byte first, whatever the machine's own order: put(8, 5, 4)
    // stores 05 00 00 00 from byte 8.
    const auto put = [&](std::size_t at, std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) {
            table[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
        }
    };
    put(8, entries.size(), 4);
    // Data begins at 1 MiB, which leaves the space before it for the table; the entries must be
    // few enough for the table to end by then.
    std::uint64_t offset = 1 << 20;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto record =
            static_cast<std::size_t>(dat_record_offset(static_cast<std::int64_t>(i)));
        std::memcpy(table.data() + record, entries[i].first.data(), entries[i].first.size());
        put(record + 48, entries[i].second, 8);
        put(record + 56, offset, 8);
        file.write_at(offset, std::as_bytes(std::span(entries[i].first)));
        offset += entries[i].second;
    }
    file.write_at(0, std::as_bytes(std::span(table)));
    // Only the name of the last entry has been written so far, so the file may end short of that
    // entry's length. One byte at the last position stretches it to full size and leaves a hole
    // between.
    if (offset > file.size()) {
        file.write_at(offset - 1, std::as_bytes(std::span("", 1)));
    }
    file.close();
}

// Reads 20 GiB of sources, and writes as much, for minutes: only when PATCH_APP_BIG_TESTS is set.
TEST_F(ReadOnceTest, TwentyGibibytesOfSourcesAreReadOnceInBoundedMemory) {
    if (std::getenv("PATCH_APP_BIG_TESTS") == nullptr) {
        GTEST_SKIP() << "set PATCH_APP_BIG_TESTS=1 to read and write 20 GiB";
    }
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    fs::remove_all(source());
    fs::create_directories(source());
    // Each large entry is longer than 32 bits can express, and so are the offsets after the first.
    // The replaced entry lies between them, so data on both sides of it has to be carried over.
    write_sparse_archive(source() / "huge.dat", {{"first", 5 * kGiB},
                                                 {"swap", 1000},
                                                 {"second", 5 * kGiB},
                                                 {"third", 5 * kGiB},
                                                 {"fourth", 5 * kGiB}});
    write_zip(path("plain.zip"), {{"huge/swap", "new swap"}});
    encode_patch(path("plain.zip"), patch(), kPassword);
    // This reads the whole archive once in the parent, before the child takes its first count, so
    // it isn't charged to the run.
    const ConfigJson config{{"checksums", {{"huge.dat", *calculate_md5(source() / "huge.dat")}}},
                            {"output_structure", {{"huge.dat", ""}}}};
    const std::uint64_t sources = fs::file_size(source() / "huge.dat");

    // the run in a child of its own, so that its peak memory is its alone
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::uint64_t before = bytes_read_so_far();
        RecordingReporter reporter;
        apply_patch_process(
            {path_to_utf8(patch()), path_to_utf8(source()), path_to_utf8(target()), kPassword},
            typed_config(config), reporter);
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // Success, bytes read and peak memory, which Linux gives in KiB. The child hands these
        // back through the pipe and leaves by _exit, so it neither goes on with the remaining
        // tests nor flushes output buffers inherited from the parent.
        const std::uint64_t report[3] = {reporter.infos().size() == 1 ? 1u : 0u,
                                         bytes_read_so_far() - before,
                                         static_cast<std::uint64_t>(usage.ru_maxrss)};
        [[maybe_unused]] const auto written = ::write(pipe_ends[1], report, sizeof report);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    // The parent has closed its own writing end, so if the child dies without reporting, the read
    // returns 0 instead of waiting forever. The result is checked only after waitpid, so that the
    // child is reaped in either case.
    std::uint64_t report[3] = {};
    const auto got = ::read(pipe_ends[0], report, sizeof report);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));

    std::cout << "read " << report[1] << " bytes for " << sources << " of sources, peak "
              << report[2] << " KiB\n";
    EXPECT_EQ(report[0], 1u) << "the run did not succeed";
    EXPECT_LT(static_cast<double>(report[1]), 1.1 * static_cast<double>(sources));
    // 100 MiB is far less than a single 5 GiB entry, so a run that held one whole in memory would
    // fail here.
    EXPECT_LT(report[2], std::uint64_t{100} * 1024) << "peak KiB";
    const DatIndexResult rebuilt =
        read_dat_index(File::open_for_reading(target() / "huge.dat"), DatDataCheck::table_only);
    ASSERT_TRUE(rebuilt) << rebuilt.error;
    ASSERT_EQ(rebuilt.index->entries.size(), 5u);
    // "new swap" is 8 bytes long and takes the place of the 1000 that were there.
    EXPECT_EQ(rebuilt.index->entries[1].length, 8);
    const auto& last = rebuilt.index->entries.back();
    // The file must end exactly where its last entry does, with nothing cut off and nothing left
    // over.
    EXPECT_EQ(fs::file_size(target() / "huge.dat"),
              static_cast<std::uint64_t>(last.offset + last.length));
    fs::remove_all(target());
}
#endif

}  // namespace
}  // namespace patch_app::testing
