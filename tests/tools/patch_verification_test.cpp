/*
 * Damages copies of a known good archive, or a known good output folder, and checks how the
 * difference is put into words. Both functions return nothing when the two sides agree, which is
 * tested along with the failures. The wording is compared in full, so a changed message has to be
 * changed here as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/maker_test_support.hpp"
#include "tools/patch_verification.hpp"

namespace patch_app::testing {
namespace {

class PatchVerificationTest : public MakerTest {};

TEST_F(PatchVerificationTest, ArchiveDifferenceIsNamedByEntry) {
    const std::vector<DatEntry> entries = {{"a", "alpha"}, {"b", "beta"}};
    write_dat(path("expected.dat"), entries);
    const std::string expected = read_file(path("expected.dat"));
    write_file(path("same.dat"), expected);
    EXPECT_EQ(describe_archive_difference(path("same.dat"), path("expected.dat")), std::nullopt);

    // Offsets follow from the layout: header 0-15, records 16-79 and 80-143, "alpha" 144-148, then
    // a gap up to "beta" at 512. So 82 falls into the record of entry 1, 150 into the gap and 513
    // into the data of entry 1.
    const struct {
        std::size_t offset;
        const char* description;
    } cases[] = {
        {13, "the header differs"},
        {16 + 64 + 2, "the table record of entry 1 \"b\" differs"},
        {512 + 1, "the data of entry 1 \"b\" differs"},
        {16 + 128 + 5 + 1, "the bytes before entry 1 \"b\" differ"},
    };
    for (const auto& [offset, description] : cases) {
        std::string produced = expected;
        // Flipping a bit changes the byte whatever its value was, zero bytes in the gap included.
        produced[offset] ^= 0x20;
        write_file(path("produced.dat"), produced);
        EXPECT_EQ(describe_archive_difference(path("produced.dat"), path("expected.dat")),
                  description);
    }
    write_file(path("produced.dat"), expected + "!");
    EXPECT_EQ(describe_archive_difference(path("produced.dat"), path("expected.dat")),
              "the bytes after the last entry differ");
}

TEST_F(PatchVerificationTest, OutputMustHoldExactlyThePlannedFiles) {
    const PatchPlan plan = {{"a.txt", "a.txt", "", PlannedFile::Type::copy, {}},
                            {"sub/b.txt", "b.txt", "sub", PlannedFile::Type::copy, {}}};
    write_file(modded_dir() / "a.txt", "a");
    write_file(modded_dir() / "sub/b.txt", "bbbb");
    write_file(path("output/a.txt"), "a");
    EXPECT_EQ(find_output_difference(path("output"), modded_dir(), plan),
              "'sub/b.txt' is missing from the output");
    // Same length as the modded file, so only the content can tell them apart. The reported
    // position counts from 0.
    write_file(path("output/sub/b.txt"), "bbXb");
    EXPECT_EQ(find_output_difference(path("output"), modded_dir(), plan),
              "'sub/b.txt' differs from the modded file at byte 2");
    write_file(path("output/sub/b.txt"), "bbbb");
    EXPECT_EQ(find_output_difference(path("output"), modded_dir(), plan), std::nullopt);
    write_file(path("output/c.txt"), "c");
    EXPECT_EQ(find_output_difference(path("output"), modded_dir(), plan),
              "the output holds 'c.txt', which was not planned");
}

}  // namespace
}  // namespace patch_app::testing
