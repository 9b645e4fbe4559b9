/*
 * Pins down how compare_archives decides the way a modded archive enters a patch: rebuilt from
 * replaced entries, copied whole with a reason, or treated as no archive at all. A table supplies
 * two entry lists and a function that alters the modded file's bytes; one parameterized test
 * writes both archives, applies that function and checks outcome, reason and member names. Two
 * further tests cover a file that is no archive and changed names that Windows cannot hold, which
 * end in an exception instead of an outcome.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/dat_layout.hpp"
#include "tools/archive_comparison.hpp"
#include "tools/maker_error.hpp"
#include "tools/maker_test_support.hpp"

namespace patch_app::testing {
namespace {

using Outcome = ArchiveComparison::Outcome;

// Moves every entry's data back by shift bytes, leaving zeros after the table.
std::string shift_data(std::string bytes, std::size_t count, std::size_t shift) {
    const auto table_end =
        static_cast<std::size_t>(dat_table_end(static_cast<std::int64_t>(count)));
    for (std::size_t i = 0; i < count; ++i) {
        // Byte 56 of a record holds the data offset in eight bytes. Entry 0's record starts at 16,
        // so its field is at 72 and ends at 80, where a one-entry table ends too.
        const auto field =
            static_cast<std::size_t>(dat_record_offset(static_cast<std::int64_t>(i))) + 56;
        std::uint64_t offset = 0;
        std::memcpy(&offset, bytes.data() + field, 8);
        offset += shift;
        std::memcpy(bytes.data() + field, &offset, 8);
    }
    // The gap must be as long as the amount added to the offsets, or the entries would point at
    // the wrong bytes. With one entry and a shift of 512, the data moves from 80 to 592.
    bytes.insert(table_end, shift, '\0');
    return bytes;
}

struct ComparisonCase {
    const char* label;
    std::vector<DatEntry> original;
    std::vector<DatEntry> modded;
    std::string (*spoil_modded)(std::string bytes);  // may be null
    Outcome outcome;
    const char* reason_part;                // copy_instead
    // Compared whatever the outcome, so a copy_instead row also demands that no entry is listed
    // for replacement.
    std::vector<std::string> member_names;  // rebuild
};

// For rows whose modded archive is used as written. The test calls spoil_modded without a check,
// so a row with nothing to spoil still needs a function.
std::string keep(std::string bytes) {
    return bytes;
}

// Reasons number the entries from 0 in table order. Several rows turn on names that reach the same
// file: x/../a lands on a, so replacing a would also change an entry the mod left alone. The first
// row shows bytes beyond ASCII vanishing from a member name.
const ComparisonCase kComparisons[] = {
    {"changed entries are replaced by their look-up names",
     {{"a", "1"}, {"sub/b", "2"}, {"c\xE9t\xE9", "3"}, {"d", "4"}},
     {{"a", "1"}, {"sub/b", "two"}, {"c\xE9t\xE9", "three"}, {"d", "4"}},
     keep,
     Outcome::rebuild,
     "",
     {"sub/b", "ct"}},
    {"redundant separators are dropped from the member name",
     {{"./x//y", "1"}},
     {{"./x//y", "2"}},
     keep,
     Outcome::rebuild,
     "",
     {"x/y"}},
    {"duplicate names with the same new data share one file",
     {{"x", "1"}, {"x", "1"}},
     {{"x", "2"}, {"x", "2"}},
     keep,
     Outcome::rebuild,
     "",
     {"x"}},
    {"duplicate names with different new data",
     {{"x", "1"}, {"x", "1"}},
     {{"x", "2"}, {"x", "3"}},
     keep,
     Outcome::copy_instead,
     "share a name",
     {}},
    {"unchanged duplicate of a changed entry",
     {{"x", "1"}, {"x", "1"}},
     {{"x", "2"}, {"x", "1"}},
     keep,
     Outcome::copy_instead,
     "the new data of entry 0",
     {}},
    {"names that differ only in case",
     {{"A.txt", "1"}, {"a.txt", "1"}},
     {{"A.txt", "2"}, {"a.txt", "3"}},
     keep,
     Outcome::copy_instead,
     "differ only in case",
     {}},
    {"an unchanged entry whose look-up lands on a changed one",
     {{"a", "1"}, {"x/../a", "9"}},
     {{"a", "2"}, {"x/../a", "9"}},
     keep,
     Outcome::copy_instead,
     "would give entry 1",
     {}},
    {"a changed entry that is also a folder of another",
     {{"a", "1"}, {"a/b", "2"}},
     {{"a", "3"}, {"a/b", "4"}},
     keep,
     Outcome::copy_instead,
     "find a folder for entry 0",
     {}},
    {"an entry that looks up the folder itself",
     {{".", "1"}, {"b", "2"}},
     {{".", "1"}, {"b", "3"}},
     keep,
     Outcome::copy_instead,
     "find a folder",
     {}},
    {"unused field not zero",
     {{"a", "1"}},
     {{"a", "2"}},
     [](std::string bytes) {
         bytes[13] = '\x01';
         return bytes;
     },
     Outcome::copy_instead,
     "bytes 12-15",
     {}},
    {"data starts elsewhere than the original's",
     {{"a", "1"}},
     {{"a", "2"}},
     [](std::string bytes) { return shift_data(std::move(bytes), 1, 512); },
     Outcome::copy_instead,
     "starts at 592, where the rebuild puts it at 80",
     {}},
    {"bytes after the last entry",
     {{"a", "1"}},
     {{"a", "2"}},
     [](std::string bytes) { return bytes + "zz"; },
     Outcome::copy_instead,
     "does not end",
     {}},
    {"damaged modded table",
     {{"a", "1"}},
     {{"a", "2"}},
     [](std::string bytes) {
         // With the low byte stored first, this turns the offset 80 into 127, while the archive
         // has a single byte of data after its 80-byte table.
         bytes[16 + 56] = '\x7F';  // first entry's data far beyond the end
         return bytes;
     },
     Outcome::copy_instead,
     "modded archive's table cannot be read",
     {}},
};

void PrintTo(const ComparisonCase& comparison, std::ostream* out) {
    *out << comparison.label;
}

class ArchiveComparisonTest : public MakerTest,
                              public ::testing::WithParamInterface<ComparisonCase> {};

TEST_P(ArchiveComparisonTest, DecidesHowTheArchiveReachesThePatch) {
    const ComparisonCase& comparison = GetParam();
    write_dat(path("original.dat"), comparison.original);
    write_dat(path("modded.dat"), comparison.modded);
    write_file(path("modded.dat"), comparison.spoil_modded(read_file(path("modded.dat"))));

    const ArchiveComparison result =
        compare_archives(path("original.dat"), path("modded.dat"), "x.dat");
    ASSERT_EQ(result.outcome, comparison.outcome) << result.reason;
    EXPECT_NE(result.reason.find(comparison.reason_part), std::string::npos) << result.reason;
    std::vector<std::string> member_names;
    for (const ReplacedEntry& entry : result.replaced_entries) {
        member_names.push_back(entry.member_name);
    }
    EXPECT_EQ(member_names, comparison.member_names);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArchiveComparisonTest, ::testing::ValuesIn(kComparisons),
                         [](const auto& info) {
                             std::string name = info.param.label;
                             for (char& c : name) {
                                 // GoogleTest accepts only letters, digits and underscores in
                                 // these names, and they must be unique, so two labels may not
                                 // differ in punctuation alone. The cast matters because isalnum
                                 // is undefined for negative char values.
                                 c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return name;
                         });

TEST_F(MakerTest, FileThatIsNoArchiveIsAnOrdinaryCopy) {
    write_file(path("original.dat"), "plain text");
    write_dat(path("modded.dat"), {{"a", "1"}});
    EXPECT_EQ(compare_archives(path("original.dat"), path("modded.dat"), "x.dat").outcome,
              Outcome::not_archives);
}

TEST_F(MakerTest, ChangedEntryThatWindowsCannotNameIsRefused) {
    // One name for each kind of trouble: a colon, a device name that stays reserved with an
    // extension, a final dot, and a folder part made of a space and dots.
    for (const char* name : {"a:b", "con.txt", "trailing.", "x/ ../y"}) {
        SCOPED_TRACE(name);
        // The harmless entry comes first, which makes the tested name entry 1 in the expected
        // message.
        write_dat(path("original.dat"), {{"ok", "1"}, {name, "1"}});
        write_dat(path("modded.dat"), {{"ok", "1"}, {name, "2"}});
        try {
            compare_archives(path("original.dat"), path("modded.dat"), "x.dat");
            ADD_FAILURE() << "no refusal";
        } catch (const PatchMakerError& error) {
            EXPECT_NE(std::string(error.what())
                          .find("'x.dat': the changed entry 1 \"" + std::string(name) + "\""),
                      std::string::npos)
                << error.what();
        }
        // The same name does no harm while its entry stays as it was.
        write_dat(path("modded.dat"), {{"ok", "2"}, {name, "1"}});
        EXPECT_EQ(compare_archives(path("original.dat"), path("modded.dat"), "x.dat").outcome,
                  Outcome::rebuild);
    }
}

}  // namespace
}  // namespace patch_app::testing
