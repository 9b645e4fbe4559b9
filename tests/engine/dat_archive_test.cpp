/*
 * Checks how a DAT archive is rebuilt with replacement files, byte for byte. A typical test
 * describes a source archive as a fixture, writes it and its replacements into a temporary folder,
 * runs the rebuild and compares the target with offsets worked out by hand. The expected layout is
 * a 16-byte header, one 64-byte record per entry, then the data, where entry 0 keeps its offset
 * and later ones start on 512-byte boundaries. StreamingRebuild, tested last, reads the source in
 * a first pass, completes the target in finish and must match rebuild_dat.
 */
#include "engine/dat_archive.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include "engine/engine_test_support.hpp"
#include "engine/file_io.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

using testing::aligned_archive;
using testing::FixtureArchive;
using testing::FixtureEntry;
using testing::get_le64;
using testing::make_dat;
using testing::read_file;
using testing::write_file;

// The success message in full. The count is of entries whose data came from the patch folder;
// entries copied from the source are not in it, so a rebuild without replacements reports 0.
std::string done_message(int replaced) {
    return "更新完成，共写入" + std::to_string(replaced) + "个文件！";
}

// A name as a record stores it: 48 bytes, filled up with NULs, longer names cut. Tests start from
// this when they need a byte set behind the name's end.
std::string raw_name(const std::string& name) {
    std::string raw(48, '\0');
    std::memcpy(raw.data(), name.data(), std::min<std::size_t>(name.size(), 48));
    return raw;
}

// Gives each test a source, a target and a patch folder inside a temporary directory. A
// replacement is a file in the patch folder whose relative path is the entry's name, so
// "sub/inner.txt" lies in a subfolder.
class RebuildDatTest : public testing::TempDirTest {
  protected:
    fs::path source_path() const { return path("source.dat"); }
    fs::path target_path() const { return path("target.dat"); }
    fs::path patch_dir() const { return path("patch"); }

    void write_source(const FixtureArchive& archive) {
        write_file(source_path(), make_dat(archive));
    }
    void add_replacement(const std::string& name, const std::string& bytes) {
        write_file(patch_dir() / name, bytes);
    }
    RebuildResult rebuild(const ProgressCallback& progress = {}) {
        fs::create_directories(patch_dir());
        return rebuild_dat(source_path(), target_path(), patch_dir(), progress);
    }
};

// Checks a rebuilt archive completely: header, every record, every entry's bytes and the gaps.
void expect_archive(const std::string& out, const FixtureArchive& source,
                    const std::vector<std::string>& expected_data,
                    const std::vector<std::int64_t>& expected_offsets, std::int64_t expected_size) {
    ASSERT_EQ(static_cast<std::int64_t>(out.size()), expected_size);
    const std::string source_bytes = make_dat(source);
    EXPECT_EQ(out.substr(0, 12), source_bytes.substr(0, 12));
    // Bytes 12 to 15 come out as zero whatever the source held there; the 12 before them are
    // copied unchanged.
    EXPECT_EQ(out.substr(12, 4), std::string(4, '\0'));
    // every byte that no header, record or entry covers must be zero
    std::string gaps = out;
    // Blanks the header and table in a copy, as the loop then does with each entry's data, so what
    // remains is the gaps. With two entries this clears 16 + 2 * 64 = 144 bytes; min keeps it
    // inside a shorter file.
    std::memset(gaps.data(), 0,
                std::min<std::size_t>(gaps.size(), 16 + 64 * source.entries.size()));
    for (std::size_t i = 0; i < source.entries.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        // A record holds the 48-byte name, the length at 48 and the offset at 56. For entry 1 the
        // record starts at 80, its length is at 128 and its offset at 136.
        const std::size_t record = 16 + 64 * i;
        EXPECT_EQ(out.substr(record, 48), source_bytes.substr(record, 48));
        EXPECT_EQ(get_le64(out, record + 48), static_cast<std::int64_t>(expected_data[i].size()));
        EXPECT_EQ(get_le64(out, record + 56), expected_offsets[i]);
        const auto offset = static_cast<std::size_t>(expected_offsets[i]);
        EXPECT_TRUE(out.compare(offset, expected_data[i].size(), expected_data[i]) == 0);
        std::memset(gaps.data() + offset, 0,
                    std::min(expected_data[i].size(), gaps.size() - offset));
    }
    EXPECT_TRUE(gaps == std::string(gaps.size(), '\0')) << "a gap byte is not zero";
}

// Entry 0 stays at its stored offset, and each later entry starts where the one before it ended,
// rounded up to a multiple of 512 counted from the start of the file. The stored offsets of later
// entries have no influence.
TEST_F(RebuildDatTest, LaysOutEntriesOnAbsolute512ByteBoundaries) {
    const std::string a1000 = pseudo_random_bytes(1000, 1);
    const std::string a1024 = pseudo_random_bytes(1024, 2);
    const std::string b = pseudo_random_bytes(10, 3);
    const std::string c = pseudo_random_bytes(700, 4);
    struct Case {
        const char* label;
        FixtureArchive source;
        std::map<std::string, std::string> replacements;
        std::vector<std::string> expected_data;
        std::vector<std::int64_t> expected_offsets;
        std::int64_t expected_size;
    };
    // The third case shows the rounding: entry 0 at 700 ends at 710, so the next starts at 1024
    // and the file ends at 1034. Counted from entry 0 it would start at 1212. In the fourth, an
    // empty entry at 512 ends at 512, which is a boundary already, so both entries share that
    // offset.
    const std::vector<Case> cases = {
        {"1000 bytes at 1024 puts the next entry at 2048",
         {{{"a", a1000, 1024}, {"b", b, 3000}}},
         {},
         {a1000, b},
         {1024, 2048},
         2058},
        {"an entry ending at 2048 exactly keeps the next at 2048",
         {{{"a", a1024, 1024}, {"b", b, 2048}}},
         {},
         {a1024, b},
         {1024, 2048},
         2058},
        {"alignment counts from the file start, not from entry 0",
         {{{"a", b, 700}, {"b", b, 800}}},
         {},
         {b, b},
         {700, 1024},
         1034},
        {"a zero-byte replacement takes no room",
         {{{"a", c, 512}, {"b", b, 1536}}},
         {{"a", ""}},
         {"", b},
         {512, 512},
         522},
        {"a larger replacement moves the following entries",
         {{{"a", b, 512}, {"b", b, 1024}, {"c", c, 1536}}},
         {{"a", a1000}},
         {a1000, b, c},
         {512, 1536, 2048},
         2748},
        {"source order is kept whatever the stored order",
         {{{"a", b, 4096}, {"b", c, 512}, {"c", b, 2048}}},
         {},
         {b, c, b},
         {4096, 4608, 5632},
         5642},
        {"a gap between the table and entry 0 stays where it was",
         {{{"a", b, 5000}}},
         {},
         {b},
         {5000},
         5010},
        // an empty last entry still needs its offset inside the file for the table to be sound
        {"an empty last entry ends the file at its aligned offset",
         {{{"a", b, 512}, {"b", "", 522}}},
         {},
         {b, ""},
         {512, 1024},
         1024},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        fs::remove_all(patch_dir());
        write_source(test.source);
        for (const auto& [name, bytes] : test.replacements) {
            add_replacement(name, bytes);
        }
        const RebuildResult result = rebuild();
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.message, done_message(static_cast<int>(test.replacements.size())));
        expect_archive(read_file(target_path()), test.source, test.expected_data,
                       test.expected_offsets, test.expected_size);
    }
}

// A count of zero or below is a valid, empty archive and not a damaged one. Progress is reported
// per entry, so the callback is not called at all.
TEST_F(RebuildDatTest, NoEntriesGiveJustTheHeaderAndNoProgress) {
    for (const std::int32_t count : {0, -1, -5}) {
        SCOPED_TRACE(count);
        FixtureArchive source;
        source.stored_count = count;
        source.size = 16;
        write_source(source);
        int calls = 0;
        const RebuildResult result = rebuild([&](double) { ++calls; });
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_EQ(result.message, done_message(0));
        const std::string out = read_file(target_path());
        EXPECT_EQ(out, make_dat(source).substr(0, 12) + std::string(4, '\0'));
        EXPECT_EQ(calls, 0);
    }
}

// The source is already laid out by the rebuild's own rules, with an empty entry among the others,
// so a byte that moves is an error. Only the four header bytes that the rebuild zeroes may differ.
TEST_F(RebuildDatTest, AnAlignedArchiveWithoutReplacementsRebuildsToItself) {
    FixtureArchive source = aligned_archive({{"first.bin", pseudo_random_bytes(3000, 5)},
                                             {"second.bin", pseudo_random_bytes(512, 6)},
                                             {"empty.bin", ""},
                                             {"third.bin", pseudo_random_bytes(77, 7)}},
                                            1024);
    write_source(source);
    add_replacement("unrelated.bin", "ignored");
    const RebuildResult result = rebuild();
    ASSERT_TRUE(result.success) << result.message;
    std::string expected = read_file(source_path());
    std::memset(expected.data() + 12, 0, 4);
    EXPECT_EQ(read_file(target_path()), expected);
}

// Progress is the number of finished entries divided by their total, so three entries give 1/3,
// 2/3 and 1. The values depend on the entry count, not on the bytes copied.
TEST_F(RebuildDatTest, ReportsProgressOncePerEntryInOrder) {
    write_source(aligned_archive({{"a", "1"}, {"b", "22"}, {"c", "333"}}, 512));
    std::vector<double> seen;
    ASSERT_TRUE(rebuild([&](double fraction) { seen.push_back(fraction); }).success);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_DOUBLE_EQ(seen[0], 1.0 / 3);
    EXPECT_DOUBLE_EQ(seen[1], 2.0 / 3);
    EXPECT_DOUBLE_EQ(seen[2], 1.0);
}

// Bytes such as 0x81 and 0xfe are left out of a name before its replacement is looked up, but the
// record in the target keeps the 48 stored bytes as they were, which expect_archive compares.
TEST_F(RebuildDatTest, LooksUpNamesWithoutHighBytesAndKeepsTheStoredName) {
    const std::string high_name = "sc\x81\xfeript.txt";  // looked up as "script.txt"
    std::string name_with_tail = raw_name("tail.txt");
    name_with_tail[47] = '\x90';  // a high byte after the NULs is dropped before they are trimmed
    FixtureArchive source = aligned_archive(
        {{high_name, "old1"}, {name_with_tail, "old2"}, {"sub/inner.txt", "old3"}}, 512);
    write_source(source);
    add_replacement("script.txt", "new1");
    add_replacement("tail.txt", "new2");
    add_replacement("sub/inner.txt", "new3");
    const RebuildResult result = rebuild();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, done_message(3));
    expect_archive(read_file(target_path()), source, {"new1", "new2", "new3"}, {512, 1024, 1536},
                   1540);
}

// An entry whose name leads outside the patch folder, is empty or has a NUL inside it keeps its
// own data, and the rebuild still succeeds. Such a name is no error, only one for which there is
// no replacement.
TEST_F(RebuildDatTest, NamesThatCannotNameAFileInTheFolderAreNotLookedUp) {
    // Lies beside the patch folder, where "../o.txt" leads; if such a name were followed,
    // "outside" would turn up in the target.
    write_file(path("o.txt"), "outside");
    write_file(patch_dir() / "a.txt", "inside");
    fs::create_directories(patch_dir() / "x");
    std::string interior_nul = raw_name("a.txt");
    // Read only up to its first NUL, this name would be "a.txt" and match the file written above.
    interior_nul[6] = 'x';  // "a.txt\0x": the NUL is inside the name
    std::vector<std::pair<std::string, std::string>> entries = {
        {"../o.txt", "keep1"}, {interior_nul, "keep2"}, {"", "keep3"}, {"x/../../o.txt", "keep4"}};
    // An absolute name only fits in the 48 name bytes where the temporary folder's path is short.
    const std::string absolute = path_to_utf8(path("o.txt"));
    if (absolute.size() <= 48) {
        entries.emplace_back(absolute, "keep5");
    }
    FixtureArchive source = aligned_archive(entries, 1024);
    write_source(source);
    const RebuildResult result = rebuild();
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, done_message(0));
    std::vector<std::string> expected_data;
    std::vector<std::int64_t> expected_offsets;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        expected_data.push_back(entries[i].second);
        expected_offsets.push_back(1024 + 512 * static_cast<std::int64_t>(i));
    }
    expect_archive(read_file(target_path()), source, expected_data, expected_offsets,
                   expected_offsets.back() + 5);
}

// The look-up place is shared by the rebuild, the run's space estimate and the author tool,
// which checks names for both systems wherever it runs.
TEST(DatLookupPlaceTest, ReadsANameAsEachSystemWould) {
    struct Case {
        std::string name;
        PathSyntax syntax;
        std::optional<std::string> place;
    };
    // The place is a path relative to the patch folder with "/" between its parts; an empty one is
    // the folder itself, and nullopt means no look-up. A name fails when it is empty, absolute,
    // holds a NUL or climbs above the folder on the way, as "a/../../x" does. A backslash or a
    // leading drive letter has a meaning under the Windows syntax only: "C:x" is an ordinary file
    // name for POSIX.
    const std::vector<Case> cases = {
        {"a/./b//c", PathSyntax::posix, "a/b/c"},
        {"a/../b", PathSyntax::posix, "b"},
        {"a/..", PathSyntax::posix, ""},
        {"a\\b", PathSyntax::posix, "a\\b"},
        {"C:x", PathSyntax::posix, "C:x"},
        {"../x", PathSyntax::posix, std::nullopt},
        {"a/../../x", PathSyntax::posix, std::nullopt},
        {"/x", PathSyntax::posix, std::nullopt},
        {"", PathSyntax::posix, std::nullopt},
        {std::string("a\0b", 3), PathSyntax::posix, std::nullopt},
        {"a\\b/c", PathSyntax::windows, "a/b/c"},
        {"x/C:y", PathSyntax::windows, "x/C:y"},
        {"a\\..\\..\\x", PathSyntax::windows, std::nullopt},
        {"\\x", PathSyntax::windows, std::nullopt},
        {"/x", PathSyntax::windows, std::nullopt},
        {"C:x", PathSyntax::windows, std::nullopt},
        {"1:x", PathSyntax::windows, std::nullopt},  // the path library takes any drive letter
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dat_lookup_place(c.name, c.syntax), c.place)
            << "\"" << c.name << "\" as "
            << (c.syntax == PathSyntax::windows ? "Windows" : "POSIX");
    }
}

// A folder that exists under an entry's name must not be taken for a missing replacement, or the
// old data would be kept without a word. The message names the path and the system's text for
// EISDIR.
TEST_F(RebuildDatTest, FailsWithTheSystemsReasonForAFolderNamedLikeAnEntry) {
    write_source(aligned_archive({{"a", "1"}, {"data", "2"}}, 512));
    fs::create_directories(patch_dir() / "data");
    const RebuildResult result = rebuild();
    EXPECT_FALSE(result.success);
    EXPECT_NE(result.message.find(path_to_utf8(patch_dir() / "data")), std::string::npos)
        << result.message;
    EXPECT_NE(result.message.find(std::strerror(EISDIR)), std::string::npos) << result.message;
}

// The source is looked for before the target is created. The folder name is not ASCII, which also
// checks that the message carries the path as UTF-8.
TEST_F(RebuildDatTest, MissingSourceFailsWithoutCreatingTheTarget) {
    const fs::path missing = path("数据/missing.dat");
    const RebuildResult result = rebuild_dat(missing, target_path(), patch_dir());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "Source DAT not found: " + path_to_utf8(missing));
    EXPECT_FALSE(fs::exists(target_path()));
}

// A file with a wrong signature, one shorter than the signature and an empty one give the same
// message. Unlike with a missing source, the target has been opened by then and its previous
// content is gone.
TEST_F(RebuildDatTest, BadSignatureLeavesAnEmptyTarget) {
    std::string wrong = make_dat(aligned_archive({{"a", "1"}}, 512));
    wrong[7] = '2';
    for (const std::string& bytes : {wrong, std::string("PS_FS_"), std::string()}) {
        write_file(source_path(), bytes);
        write_file(target_path(), "previous content");
        const RebuildResult result = rebuild();
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, "Not a valid PS_FS_V1 DAT file!");
        EXPECT_EQ(read_file(target_path()), "");
    }
}

// The table is checked before anything is written, so each refusal leaves a target of 0 bytes. The
// message names the bad entry by index and name, or gives the count when that is what cannot be
// true.
TEST_F(RebuildDatTest, RefusesADamagedTableNamingTheEntryAndWritesNothing) {
    const std::string data = pseudo_random_bytes(100, 8);
    // Puts a sound entry first, so a message naming "entry 1" proves that the right record was
    // found. The size is set to 2048 so that only the second record can be at fault.
    auto two_entries = [&](FixtureEntry second) {
        FixtureArchive archive{{{"good.bin", data, 512}, std::move(second)}};
        archive.size = 2048;
        return archive;
    };
    FixtureArchive huge_count = aligned_archive({{"a", data}}, 512);
    huge_count.stored_count = 2000000000;
    FixtureArchive first_in_table{{{"first.bin", "", 40}}};
    FixtureArchive first_beyond_end{{{"first.bin", "", 5000}}};
    first_beyond_end.size = 1024;
    struct Case {
        const char* label;
        FixtureArchive source;
        std::vector<std::string> expected_parts;
    };
    // An entry's fields are name, data, offset and, where given, a stored length in place of the
    // data's own. In the overflow case 1024 + (INT64_MAX - 10) does not fit in 64 bits; a plain
    // sum could wrap to a negative end and pass the check, so it must still be reported as beyond
    // the end.
    const std::vector<Case> cases = {
        {"negative length",
         two_entries({"bad.bin", data, 1024, -1}),
         {"entry 1", "\"bad.bin\"", "negative length"}},
        {"negative offset",
         two_entries({"bad.bin", "", -512}),
         {"entry 1", "\"bad.bin\"", "negative"}},
        {"data past the end",
         two_entries({"bad.bin", data, 1024, 5000}),
         {"entry 1", "\"bad.bin\"", "beyond the end"}},
        {"offset plus length overflows",
         two_entries({"bad.bin", "", 1024, INT64_MAX - 10}),
         {"entry 1", "\"bad.bin\"", "beyond the end"}},
        {"offset past the end",
         two_entries({"bad.bin", "", INT64_MAX - 10, 1}),
         {"entry 1", "\"bad.bin\""}},
        {"entry 0 inside the table",
         first_in_table,
         {"entry 0", "\"first.bin\"", "inside the header"}},
        {"entry 0 beyond the end",
         first_beyond_end,
         {"entry 0", "\"first.bin\"", "beyond the end"}},
        {"count larger than the file", huge_count, {"2000000000 entries"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        write_source(test.source);
        const RebuildResult result = rebuild();
        EXPECT_FALSE(result.success);
        for (const std::string& part : test.expected_parts) {
            EXPECT_NE(result.message.find(part), std::string::npos) << result.message;
        }
        EXPECT_EQ(fs::file_size(target_path()), 0u);
    }
}

TEST_F(RebuildDatTest, ARecordCutShortIsAFailure) {
    std::string bytes = make_dat(aligned_archive({{"a", "1"}}, 512));
    // 10 bytes end inside the header, 40 end 24 bytes into the first record. Only a failure with
    // some message is asked for, not its wording.
    for (const std::size_t size : {std::size_t{10}, std::size_t{40}}) {
        write_file(source_path(), bytes.substr(0, size));
        const RebuildResult result = rebuild();
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.message.empty());
    }
}

TEST_F(RebuildDatTest, DamagedDataOfAReplacedEntryIsNeverRead) {
    // Entry "b" claims 1 GiB that the file does not have. Because "b" is replaced, its stored
    // length plays no part; kept, it would be refused as lying beyond the end.
    FixtureArchive source{{{"a", "aaaa", 512}, {"b", "", 1024, 1 << 30}}};
    write_source(source);
    add_replacement("b", "fresh");
    const RebuildResult result = rebuild();
    ASSERT_TRUE(result.success) << result.message;
    expect_archive(read_file(target_path()), source, {"aaaa", "fresh"}, {512, 1024}, 1029);
}

// An exception from the progress callback does not leave rebuild_dat; its text becomes the message
// of a failed result. Throwing is thus a way for a caller to stop a rebuild.
TEST_F(RebuildDatTest, AThrowingCallbackBecomesAFailureResult) {
    write_source(aligned_archive({{"a", "1"}}, 512));
    const RebuildResult result = rebuild([](double) { throw std::runtime_error("stop here"); });
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "stop here");
}

// Source and target may be one file under one path or under two. Writing straight into it would
// destroy data still to be read, so the target must come out complete in each case, and a failed
// rebuild must leave the file as it was.
TEST_F(RebuildDatTest, WritingOverTheSourceItselfKeepsItReadable) {
    const FixtureArchive archive = aligned_archive(
        {{"a", pseudo_random_bytes(5000, 9)}, {"b", pseudo_random_bytes(600, 10)}}, 512);
    const std::vector<std::string> expected_data = {"replaced", archive.entries[1].data};
    for (const std::string link : {"same path", "hard link", "symbolic link"}) {
        SCOPED_TRACE(link);
        write_source(archive);
        const std::string original = read_file(source_path());
        fs::path target = source_path();
        if (link == "hard link") {
            target = path("hard.dat");
            fs::remove(target);
            fs::create_hard_link(source_path(), target);
        } else if (link == "symbolic link") {
            target = path("symbolic.dat");
            fs::remove(target);
            std::error_code refused;
            fs::create_symlink(source_path(), target, refused);
#ifdef _WIN32
            // Windows lets only privileged accounts or developer mode make symbolic links
            if (refused) {
                continue;
            }
#endif
            ASSERT_FALSE(refused) << refused.message();
        }
        add_replacement("a", "replaced");
        const RebuildResult result = rebuild_dat(source_path(), target, patch_dir());
        ASSERT_TRUE(result.success) << result.message;
        // "replaced" has 8 bytes and ends at 520, so "b" starts at 1024 and the file ends at 1024
        // + 600 = 1624.
        expect_archive(read_file(target), archive, expected_data, {512, 1024}, 1624);
        if (target != source_path()) {
            // Through either link only the target's name gets the new archive; the source path
            // still leads to the old bytes.
            EXPECT_EQ(read_file(source_path()), original);
        }
        // a failed rebuild onto itself leaves the source and no temporary file behind
        fs::remove_all(patch_dir());
        // 20 bytes keep the header and 4 bytes of the first record, enough for the rebuild to
        // begin and then fail.
        write_file(source_path(), original.substr(0, 20));
        const std::string cut = read_file(source_path());
        const RebuildResult failed = rebuild_dat(source_path(), source_path(), patch_dir());
        EXPECT_FALSE(failed.success);
        EXPECT_EQ(read_file(source_path()), cut);
        for (const auto& item : fs::directory_iterator(dir_)) {
            EXPECT_EQ(item.path().string().find(".tmp"), std::string::npos) << item.path();
        }
    }
}

// The run works out the space a rebuild takes before anything is unpacked; the figure must be
// the size the rebuild then writes.
TEST_F(RebuildDatTest, RebuiltSizeIsTheSizeTheRebuildWrites) {
    struct Case {
        const char* label;
        FixtureArchive source;
        std::vector<std::pair<std::string, std::string>> replacements;
    };
    // In the third case "a" ends at 3512 and "b" starts at 3584, "c" at 4096 and "d" at 4608. "d"
    // is empty, so the size is 4608: the padding in front of an empty last entry counts.
    const std::vector<Case> cases = {
        {"no entries", FixtureArchive{}, {}},
        {"nothing replaced, first entry far out",
         aligned_archive({{"a", pseudo_random_bytes(1000, 1)}, {"b", "bb"}}, 4096),
         {}},
        {"replacements larger, smaller and empty",
         aligned_archive({{"a", pseudo_random_bytes(1000, 2)},
                          {"b", pseudo_random_bytes(512, 3)},
                          {"c", "c"},
                          {"d", pseudo_random_bytes(700, 4)}},
                         512),
         {{"a", pseudo_random_bytes(3000, 5)}, {"b", "short"}, {"d", ""}}},
        {"last entry ends on a boundary",
         aligned_archive({{"a", "a"}, {"b", std::string(512, 'b')}}, 512),
         {{"a", std::string(512, 'A')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(patch_dir());
        write_source(c.source);
        std::map<std::string, std::int64_t> replacement_sizes;
        for (const auto& [name, bytes] : c.replacements) {
            add_replacement(name, bytes);
            replacement_sizes[name] = static_cast<std::int64_t>(bytes.size());
        }
        const RebuildResult result = rebuild();
        ASSERT_TRUE(result.success) << result.message;

        const DatIndexResult read = read_dat_index(source_path(), DatDataCheck::table_only);
        ASSERT_TRUE(read) << read.error;
        const auto size = rebuilt_dat_size(
            *read.index, [&](const DatEntry& entry) -> std::optional<std::int64_t> {
                const auto found = replacement_sizes.find(entry.lookup_name);
                if (found == replacement_sizes.end()) {
                    // nullopt says the entry is kept with its stored length. It is not the same as
                    // 0, which stands for an empty replacement.
                    return std::nullopt;
                }
                return found->second;
            });
        EXPECT_EQ(size, fs::file_size(target_path()));
    }
}

// The copy method may change how bytes travel, not which bytes arrive. expect_archive runs on the
// first output only, which is enough because the others are compared with it.
TEST_F(RebuildDatTest, KernelAndPortableCopiesWriteTheSameBytes) {
    // entries larger than any copy buffer and runs of smaller ones that fill it several times,
    // at offsets that do not match between the files
    FixtureArchive source{{{"big", pseudo_random_bytes(5 << 20, 11), 4096},
                           {"small", pseudo_random_bytes(513, 12), (5 << 20) + 8192},
                           {"medium1", pseudo_random_bytes(700000, 13), 6 << 20},
                           {"medium2", pseudo_random_bytes(700000, 14), 7 << 20},
                           {"replaced", pseudo_random_bytes(100, 15), 8 << 20}}};
    write_source(source);
    const std::string replacement = pseudo_random_bytes(9 << 19, 16);
    add_replacement("replaced", replacement);
    fs::create_directories(patch_dir());
    std::vector<std::string> outputs;
    for (const CopyMethod method :
         {CopyMethod::kernel, CopyMethod::portable, CopyMethod::automatic}) {
        if (method == CopyMethod::kernel && !kernel_copy_available()) {
            continue;
        }
        const RebuildResult result =
            rebuild_dat(source_path(), target_path(), patch_dir(), {}, method);
        ASSERT_TRUE(result.success) << result.message;
        outputs.push_back(read_file(target_path()));
    }
    // The offsets expected at the end follow from rounding: 5246976 + 513 = 5247489 goes up to
    // 5248000, and 5248000 + 700000 = 5948000 goes up to 5948416.
    ASSERT_GE(outputs.size(), 2u);
    for (const std::string& out : outputs) {
        EXPECT_TRUE(out == outputs.front());
    }
    // 4096 + 5 MiB is aligned; every later start is the previous end rounded up to 512
    expect_archive(outputs.front(), source,
                   {source.entries[0].data, source.entries[1].data, source.entries[2].data,
                    source.entries[3].data, replacement},
                   {4096, 5246976, 5248000, 5948416, 6648832}, 6648832 + (9 << 19));
}

// Sizes as the run knows them before anything is unpacked: from a list, not from files.
ReplacementSizes sizes_from(const std::map<std::string, std::int64_t>& sizes) {
    // The map is captured by value, because a caller may pass a temporary that is gone once its
    // statement ends, while the returned function can be kept longer.
    return [sizes](const DatEntry& entry) -> std::optional<std::int64_t> {
        const auto found = sizes.find(entry.lookup_name);
        if (found == sizes.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

// Drives the first pass of a StreamingRebuild to its end as a digest would, keeping every byte
// handed out.
std::string stream_source(StreamingRebuild& rebuild) {
    std::string handed_out;
    // An empty piece marks the end of the source. The loop has to get that far before finish is
    // called, as finish fails on a rebuild whose first pass was not run.
    for (auto bytes = rebuild.next(); !bytes.empty(); bytes = rebuild.next()) {
        handed_out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    return handed_out;
}

// Two things are checked: the first pass hands out the source from its first byte to its last in
// file order, although it also writes kept entries to the target, and the finished target equals
// that of rebuild_dat.
TEST_F(RebuildDatTest, AStreamingRebuildHandsOutTheSourceOnceAndWritesWhatRebuildDatWrites) {
    const std::string big = pseudo_random_bytes((4 << 20) + 5000, 21);  // more than one piece
    struct Case {
        const char* label;
        FixtureArchive source;
        std::vector<std::pair<std::string, std::string>> replacements;
    };
    FixtureArchive trailing = aligned_archive({{"a", pseudo_random_bytes(3000, 22)}}, 512);
    trailing.size = 20000;  // bytes after the last entry belong to the digest too
    const std::vector<Case> cases = {
        {"in order, some replaced",
         aligned_archive({{"a", pseudo_random_bytes(700, 23)},
                          {"big", big},
                          {"old", pseudo_random_bytes(5000, 24)},
                          {"empty", ""},
                          {"c", pseudo_random_bytes(10, 25)}},
                         1024),
         {{"old", pseudo_random_bytes(2 << 20, 26)}, {"a", "short"}}},
        // the table's order is not the source's: later entries lie first, one inside another
        {"out of order and overlapping",
         FixtureArchive{{{"late", big, 8 << 20},
                         {"early", pseudo_random_bytes(4000, 27), 1024},
                         {"inside", big.substr(100, 3 << 20), (8 << 20) + 100},
                         {"between", pseudo_random_bytes(512, 28), 6000}}},
         {{"between", "new"}, {"inside", pseudo_random_bytes(1 << 20, 29)}}},
        // the file ends with data that only the second pass writes
        {"a large replaced last entry",
         aligned_archive({{"a", pseudo_random_bytes(3000, 30)}, {"b", "bb"}}, 512),
         {{"b", pseudo_random_bytes((1 << 20) + 3, 31)}}},
        {"a small replaced last entry",
         aligned_archive({{"a", pseudo_random_bytes(3000, 32)}, {"b", big}}, 512),
         {{"b", "tiny"}}},
        {"zero-length replacements, side by side and last",
         aligned_archive({{"a", pseudo_random_bytes(700, 33)},
                          {"b", pseudo_random_bytes(900, 34)},
                          {"c", pseudo_random_bytes(600, 35)},
                          {"d", pseudo_random_bytes(100, 36)}},
                         1024),
         {{"b", ""}, {"c", "after an empty one"}, {"d", ""}}},
        {"every entry replaced",
         aligned_archive({{"a", "aa"}, {"b", "bb"}}, 512),
         {{"a", pseudo_random_bytes(600, 37)}, {"b", "B"}}},
        {"bytes after the last entry", trailing, {}},
        {"no entries", FixtureArchive{}, {}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        fs::remove_all(patch_dir());
        fs::create_directories(patch_dir());
        write_source(test.source);
        std::map<std::string, std::int64_t> sizes;
        for (const auto& [name, bytes] : test.replacements) {
            add_replacement(name, bytes);
            sizes[name] = static_cast<std::int64_t>(bytes.size());
        }
        std::vector<double> expected_progress;
        const RebuildResult expected =
            rebuild([&](double done) { expected_progress.push_back(done); });
        ASSERT_TRUE(expected.success) << expected.message;
        const std::string expected_bytes = read_file(target_path());

        // the layout from the sizes alone, and from the files as rebuild_dat finds them
        for (const bool from_files : {false, true}) {
            SCOPED_TRACE(from_files ? "sizes from the files" : "sizes from a list");
            const fs::path streamed_path = path("streamed.dat");
            fs::remove(streamed_path);
            StreamingRebuild streaming(
                source_path(), File::create_for_writing(streamed_path),
                from_files ? replacement_sizes_in(patch_dir()) : sizes_from(sizes));
            EXPECT_TRUE(stream_source(streaming) == read_file(source_path()));
            EXPECT_FALSE(streaming.failure()) << *streaming.failure();
            // Running out of source is not completion: complete() turns true only after finish has
            // succeeded.
            EXPECT_FALSE(streaming.complete());
            std::vector<double> progress;
            const RebuildResult result =
                streaming.finish(patch_dir(), [&](double done) { progress.push_back(done); });
            EXPECT_TRUE(result.success) << result.message;
            EXPECT_EQ(result.message, expected.message);
            // finish reports one fraction per entry, kept ones included, although their data was
            // already written in the first pass.
            EXPECT_EQ(progress, expected_progress);
            EXPECT_TRUE(streaming.complete());
            EXPECT_EQ(streaming.entry_count(), test.source.entries.size());
            EXPECT_TRUE(read_file(streamed_path) == expected_bytes);
        }
    }
}

// A caller takes its digest from the first pass, so a layout that fails must not cut that pass
// short. The failure is kept, can be asked for with failure(), and comes back from finish with the
// message rebuild_dat gives.
TEST_F(RebuildDatTest, AStreamingRebuildThatFailsStillHandsOutEveryByte) {
    const FixtureArchive good =
        aligned_archive({{"a", pseudo_random_bytes(5 << 20, 31)}, {"b", "bb"}}, 512);
    FixtureArchive damaged{{{"a", "aaaa", 512}, {"b", "bb", 1 << 20}}};
    damaged.size = 4096;  // "b" lies beyond the end
    struct Case {
        const char* label;
        FixtureArchive source;
        bool folder_for_replacement;  // a folder where "b"'s replacement is looked up
    };
    for (const Case& test : {Case{"a table the rebuild refuses", damaged, false},
                             Case{"a replacement that cannot be read", good, true}}) {
        SCOPED_TRACE(test.label);
        fs::remove_all(patch_dir());
        fs::create_directories(patch_dir());
        if (test.folder_for_replacement) {
            fs::create_directories(patch_dir() / "b");
        }
        write_source(test.source);
        const RebuildResult expected = rebuild();
        ASSERT_FALSE(expected.success);

        StreamingRebuild streaming(source_path(), File::create_for_writing(path("streamed.dat")),
                                   replacement_sizes_in(patch_dir()));
        EXPECT_TRUE(stream_source(streaming) == read_file(source_path()));
        ASSERT_TRUE(streaming.failure());
        EXPECT_EQ(*streaming.failure(), expected.message);
        const RebuildResult result = streaming.finish(patch_dir());
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.message, expected.message);
        EXPECT_FALSE(streaming.complete());
    }
}

// The target is laid out from a list that promises a "b" of 5 bytes. If the files then differ from
// that list, the offsets already written would be wrong, so finish throws ReplacementMismatchError
// instead of returning a failed result.
TEST_F(RebuildDatTest, AStreamingRebuildRefusesReplacementsThatAreNotTheOnesLaidOut) {
    const FixtureArchive source = aligned_archive(
        {{"a", pseudo_random_bytes(700, 41)}, {"b", "bb"}, {"c", pseudo_random_bytes(90, 42)}},
        512);
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;
        bool folder_for_b;
        std::string named;  // the entry the message names
    };
    // In the last case "fifth" has the promised 5 bytes, so "b" is right and only "c" is wrong:
    // the list has no size for it, yet a file is there.
    const std::vector<Case> cases = {
        {"the replacement is missing", {}, false, "entry 1 \"b\""},
        {"the replacement has another size", {{"b", "six!!!"}}, false, "entry 1 \"b\""},
        {"a folder instead of the replacement", {}, true, "entry 1 \"b\""},
        {"a kept entry has a replacement", {{"b", "fifth"}, {"c", "c"}}, false, "entry 2 \"c\""},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        fs::remove_all(patch_dir());
        fs::create_directories(patch_dir());
        write_source(source);
        for (const auto& [name, bytes] : test.files) {
            add_replacement(name, bytes);
        }
        if (test.folder_for_b) {
            fs::create_directories(patch_dir() / "b");
        }
        const fs::path streamed_path = path("streamed.dat");
        StreamingRebuild streaming(source_path(), File::create_for_writing(streamed_path),
                                   sizes_from({{"b", 5}}));
        stream_source(streaming);
        ASSERT_FALSE(streaming.failure()) << *streaming.failure();
        const std::string first_pass = read_file(streamed_path);
        int progress_calls = 0;
        try {
            streaming.finish(patch_dir(), [&](double) { ++progress_calls; });
            ADD_FAILURE() << "no ReplacementMismatchError";
        } catch (const ReplacementMismatchError& error) {
            EXPECT_NE(std::string(error.what()).find(test.named), std::string::npos)
                << error.what();
        }
        // finish compares the whole set before it writes: even when the mismatch is at "c", the
        // good "b" in front of it has caused no progress call and no byte in the target.
        EXPECT_EQ(progress_calls, 0);
        EXPECT_FALSE(streaming.complete());
        EXPECT_TRUE(read_file(streamed_path) == first_pass);
    }
}

// Other errors in finish come back as failed results, in contrast to the mismatch above, which is
// thrown.
TEST_F(RebuildDatTest, AStreamingRebuildGivesOtherFailuresOfItsSecondPassAsResults) {
    write_source(aligned_archive({{"a", "aa"}, {"b", "bb"}}, 512));
    add_replacement("b", "new");
    const auto streamed = [&] {
        auto streaming = std::make_unique<StreamingRebuild>(
            source_path(), File::create_for_writing(path("streamed.dat")), sizes_from({{"b", 3}}));
        stream_source(*streaming);
        return streaming;
    };

    auto stopped = streamed();
    const RebuildResult result =
        stopped->finish(patch_dir(), [](double) { throw std::runtime_error("stop here"); });
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message, "stop here");
    EXPECT_FALSE(stopped->complete());

    // next() was not called here, so the source has not been read and finish has nothing it could
    // complete.
    auto early = std::make_unique<StreamingRebuild>(
        source_path(), File::create_for_writing(path("early.dat")), sizes_from({{"b", 3}}));
    EXPECT_FALSE(early->finish(patch_dir()).success);

    auto twice = streamed();
    EXPECT_TRUE(twice->finish(patch_dir()).success);
    // The target is written once. A second finish fails but does not take back the first one's
    // success, so complete() stays true.
    EXPECT_FALSE(twice->finish(patch_dir()).success);
    EXPECT_TRUE(twice->complete());
}

}  // namespace
}  // namespace patch_app
