/*
 * Checks the digest of whole files against known values and against md5_hex over the same bytes,
 * and tells a missing file, which gives no value, from a folder, which throws.
 */
#include <gtest/gtest.h>

#include <string>

#include "run/md5.hpp"
#include "run_test_support.hpp"

namespace patch_app::testing {
namespace {

using Md5Test = RunFolderTest;

TEST_F(Md5Test, KnownDigestsInLowercase) {
    write_file(path("empty"), "");
    write_file(path("abc"), "abc");
    EXPECT_EQ(calculate_md5(path("empty")), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(calculate_md5(path("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(Md5Test, FileLongerThanOneBlockMatchesTheOnePieceDigest) {
    std::string bytes(4 * 1024 * 1024 + 3, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The pattern repeats after 251 bytes, which does not divide a power of two, so
        // equal-sized blocks differ from one another.
        bytes[i] = static_cast<char>((i * 131) % 251);
    }
    write_file(path("big"), bytes);
    EXPECT_EQ(calculate_md5(path("big")), md5_hex(bytes));
}

TEST_F(Md5Test, MissingPathGivesNothing) {
    EXPECT_EQ(calculate_md5(path("missing")), std::nullopt);
}

TEST_F(Md5Test, FolderIsAReadError) {
    fs::create_directories(path("folder"));
    EXPECT_ANY_THROW(calculate_md5(path("folder")));
}

}  // namespace
}  // namespace patch_app::testing
