/*
 * Writes small archives into a per-test folder and checks what the index reader makes of them. One
 * test follows a valid archive from its table fields to the streamed bytes of an entry. The other
 * claims data past the file end and expects the full check, the single-entry check and the entry
 * reader to refuse it.
 */
#include "engine/dat_index.hpp"

#include <gtest/gtest.h>

#include "engine/engine_test_support.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

using testing::FixtureArchive;
using testing::make_dat;
using testing::write_file;

class DatIndexTest : public testing::TempDirTest {};

TEST_F(DatIndexTest, ReadsTheTableAsStored) {
    const std::string data = pseudo_random_bytes(3000, 1);
    // Table order differs from data order: "b" lies at 1024, before the first entry, whose data
    // ends the file at 4096 + 3000 = 7096.
    FixtureArchive archive{{{"dir/a\x85.txt", data, 4096}, {"b", "xyz", 1024}}};
    write_file(path("a.dat"), make_dat(archive));

    const DatIndexResult result = read_dat_index(path("a.dat"));
    ASSERT_TRUE(result) << result.error;
    const DatIndex& index = *result.index;
    EXPECT_EQ(index.file_size, 4096 + 3000);
    EXPECT_EQ(index.table_end(), 16 + 2 * 64);
    ASSERT_EQ(index.entries.size(), 2u);
    // The name takes 10 bytes and 38 NULs fill the field; the explicit length keeps them in the
    // comparison.
    EXPECT_EQ(std::string(index.entries[0].raw_name.data(), 48),
              std::string("dir/a\x85.txt") + std::string(38, '\0'));
    EXPECT_EQ(index.entries[0].lookup_name, "dir/a.txt");
    EXPECT_EQ(index.entries[0].length, 3000);
    EXPECT_EQ(index.entries[0].offset, 4096);
    EXPECT_EQ(index.entries[1].lookup_name, "b");
    EXPECT_EQ(printable_dat_name(index.entries[0].raw_name), "dir/a\\x85.txt");

    // the entry's bytes arrive in order, in pieces no larger than asked for
    std::string streamed;
    read_dat_entry(
        File::open_for_reading(path("a.dat")), index.entries[0],
        [&](std::span<const std::byte> piece) {
            // 3000 bytes in pieces of at most 1000 take at least three calls.
            EXPECT_LE(piece.size(), 1000u);
            streamed.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        },
        1000);
    EXPECT_TRUE(streamed == data);
}

TEST_F(DatIndexTest, DataOutsideTheFileIsRefusedOnlyWhenEveryEntryIsChecked) {
    // The file ends at 512 + 4 = 516, while "far" claims bytes up to 512 + 100000 = 100512.
    FixtureArchive archive{{{"a", "aaaa", 512}, {"far", "", 512, 100000}}};
    write_file(path("a.dat"), make_dat(archive));
    const DatIndexResult checked = read_dat_index(path("a.dat"));
    EXPECT_FALSE(checked);
    EXPECT_NE(checked.error.find("entry 1 \"far\""), std::string::npos) << checked.error;

    const DatIndexResult table_only = read_dat_index(path("a.dat"), DatDataCheck::table_only);
    ASSERT_TRUE(table_only) << table_only.error;
    EXPECT_EQ(find_entry_data_problem(*table_only.index, 0), std::nullopt);
    EXPECT_NE(find_entry_data_problem(*table_only.index, 1), std::nullopt);
    EXPECT_THROW(read_dat_entry(File::open_for_reading(path("a.dat")), table_only.index->entries[1],
                                [](std::span<const std::byte>) {}),
                 std::runtime_error);
}

}  // namespace
}  // namespace patch_app
