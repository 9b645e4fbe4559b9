/*
 * Checks that extract_patch_archive writes a ZIP's members below a destination folder and fails on
 * damaged archives. Archives come from write_zip, from stored fixtures, or from
 * with_declared_size, which alters the sizes recorded in a good one. The tests then compare the
 * tree on disk, the file contents and the type of the error. Those that unpack several archives in
 * a loop empty the destination before each, so that files from one round cannot pass for those of
 * the next.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "run/patch/member_path.hpp"
#include "run/patch/patch_archive.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

using Names = std::vector<std::string>;

// Gives the tests an existing, empty destination below the test's own folder.
class PatchArchiveTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        fs::create_directories(destination());
    }
    fs::path destination() const { return path("unpacked"); }
    std::string unpacked(const std::string& name) const {
        // Member names are UTF-8 here; a path made straight from the bytes would be read in the
        // system's code page on Windows.
        return read_file(destination() / path_from_utf8(name));
    }
};

TEST_F(PatchArchiveTest, WritesFilesAndFoldersFromBothCompressions) {
    for (const auto compression : {ZipCompression::store, ZipCompression::deflate}) {
        fs::remove_all(destination());
        fs::create_directories(destination());
        // "deep/" and "deep/er/" have no members of their own and must be made for the file in
        // them. The "end" after 300000 equal bytes shows that the tail is not lost.
        write_zip(path("patch.zip"),
                  {{"empty_folder/", "", ZipMember::Kind::folder},
                   {"top.txt", "top level"},
                   {"deep/er/file.bin", std::string(300000, 'x') + "end"},
                   {"empty.txt", ""}},
                  compression);
        extract_patch_archive(path("patch.zip"), destination());
        EXPECT_EQ(list_tree(destination()), (Names{"deep/", "deep/er/", "deep/er/file.bin",
                                                   "empty.txt", "empty_folder/", "top.txt"}));
        EXPECT_EQ(unpacked("top.txt"), "top level");
        EXPECT_EQ(unpacked("deep/er/file.bin"), std::string(300000, 'x') + "end");
        EXPECT_EQ(unpacked("empty.txt"), "");
    }
}

TEST_F(PatchArchiveTest, LaterMembersReplaceEarlierOnes) {
    // The second same.txt is shorter, so leftovers of the first would show at its end. "clash" is
    // written as a file and must then give way to a folder of that name.
    write_zip(path("patch.zip"), {{"same.txt", "first, and longer than the second"},
                                  {"clash", "a file first"},
                                  {"clash/inner.txt", "then a folder"},
                                  {"same.txt", "second"}});
    extract_patch_archive(path("patch.zip"), destination());
    EXPECT_EQ(unpacked("same.txt"), "second");
    EXPECT_EQ(unpacked("clash/inner.txt"), "then a folder");
}

TEST_F(PatchArchiveTest, BzipLzmaAndDeflateMembers) {
    extract_patch_archive(fixture_path("methods.zip"), destination());
    for (const std::string name :
         {"bzip2/packed.txt", "lzma/packed.txt", "deflate/packed.txt", "stored/plain.txt"}) {
        std::string expected;
        for (int i = 0; i < 40; ++i) {
            // Every file in this fixture holds its own member name and " contents" on 40 lines, so
            // swapped or shortened output is noticed.
            expected += name + " contents\n";
        }
        EXPECT_EQ(unpacked(name), expected) << name;
    }
}

TEST_F(PatchArchiveTest, Zip64Records) {
    extract_patch_archive(fixture_path("zip64.zip"), destination());
    EXPECT_EQ(list_tree(destination()), (Names{"zip64/", "zip64/first.txt", "zip64/second.txt"}));
    EXPECT_TRUE(unpacked("zip64/second.txt").starts_with("zip64/second.txt contents\n"));
}

// Names must come out the same whatever the process locale is.
class MemberNameLocaleTest : public PatchArchiveTest,
                             public ::testing::WithParamInterface<const char*> {
  protected:
    void SetUp() override {
        PatchArchiveTest::SetUp();
        // With a null pointer setlocale only reports the current locale. The text is copied
        // because a later call may overwrite it.
        saved_locale_ = std::setlocale(LC_ALL, nullptr);
        // If the locale is not installed, the test body is skipped, but TearDown still runs and
        // puts the old locale back.
        ASSERT_NE(std::setlocale(LC_ALL, GetParam()), nullptr) << GetParam();
    }
    void TearDown() override {
        // The locale belongs to the whole process, so the tests that run afterwards would inherit
        // it.
        std::setlocale(LC_ALL, saved_locale_.c_str());
        PatchArchiveTest::TearDown();
    }

  private:
    std::string saved_locale_;
};

TEST_P(MemberNameLocaleTest, CodePage437WithoutFlagUtf8WithFlag) {
    extract_patch_archive(fixture_path("names.zip"), destination());
    // The members mix names with and without the UTF-8 flag, and the result must be this same list
    // under each locale.
    EXPECT_EQ(list_tree(destination()),
              (Names{"plain.txt", "ÄÖ/", "ÄÖ/Ü.txt", "Çüß.txt", "中文/", "中文/名字.txt"}));
    EXPECT_EQ(unpacked("Çüß.txt"), "cp437 file\n");
    EXPECT_EQ(unpacked("ÄÖ/Ü.txt"), "cp437 folder\n");
    EXPECT_EQ(unpacked("中文/名字.txt"), "utf-8 name\n");
}

#ifdef _WIN32
// Windows' C library knows no UTF-8 locale; a Chinese user's code page is the one that matters
constexpr const char* kOtherLocale = "Chinese_China.936";
constexpr const char* kOtherLocaleName = "Gbk";
#else
constexpr const char* kOtherLocale = "C.UTF-8";
// Test names may hold letters, digits and underscores, so the dot and hyphen of the locale's own
// name cannot be used.
constexpr const char* kOtherLocaleName = "CUtf8";
#endif
INSTANTIATE_TEST_SUITE_P(Locales, MemberNameLocaleTest, ::testing::Values("C", kOtherLocale),
                         [](const auto& info) {
                             return std::string(info.param) == "C" ? "C" : kOtherLocaleName;
                         });

TEST_F(PatchArchiveTest, HostileNamesAndLinksStayInside) {
    fs::create_directories(path("unpacked/nest"));
    // One level deeper than usual: a member that climbs out by one or two levels would land within
    // the test's folder and show up in the listing of all of it.
    const fs::path nested_destination = path("unpacked/nest");
    extract_patch_archive(fixture_path("hostile.zip"), nested_destination);
    EXPECT_EQ(list_tree(path("")),
              (Names{"tmp/", "unpacked/", "unpacked/nest/", "unpacked/nest/escaped_drive/",
                     "unpacked/nest/escaped_drive/file.txt", "unpacked/nest/escaped_parent.txt",
                     "unpacked/nest/escaped_root.txt", "unpacked/nest/inner/",
                     "unpacked/nest/inner/escaped_inner.txt", "unpacked/nest/link/",
                     "unpacked/nest/link/through_link.txt", "unpacked/nest/safe.txt"}));
    // A later member is written below "link", which must by then be a real folder, not the link
    // the archive asks for.
    EXPECT_FALSE(fs::is_symlink(nested_destination / "link"));
}

#ifndef _WIN32
// Unpacking goes into the folder as it was opened: one renamed away, with a link put at its
// name, still gets every member, and the link's target nothing.
TEST_F(PatchArchiveTest, AFolderSwappedForALinkIsNotWrittenThrough) {
    write_zip(path("patch.zip"), {{"top.txt", "top"}, {"sub/inner.txt", "inner"}});
    // Opened before the swap, because the test is about a folder that is held while its name comes
    // to mean something else.
    const Folder held = Folder::open(destination());
    fs::create_directories(path("elsewhere"));
    fs::rename(destination(), path("moved"));
    fs::create_directory_symlink(path("elsewhere"), destination());

    // Given the open folder rather than its path, which now leads elsewhere.
    extract_patch_archive(path("patch.zip"), held);

    EXPECT_EQ(list_tree(path("elsewhere")), Names{});
    EXPECT_EQ(list_tree(path("moved")), (Names{"sub/", "sub/inner.txt", "top.txt"}));
    EXPECT_EQ(read_file(path("moved/sub/inner.txt")), "inner");
}
#endif

TEST_F(PatchArchiveTest, SymbolicLinkMembersFromTheWriterAreSkipped) {
    // The link is left out, so the next member finds no "outside" and makes a real folder; "abs"
    // has no such follower and does not appear at all.
    write_zip(path("patch.zip"), {{"outside", "../../", ZipMember::Kind::symlink},
                                  {"outside/x.txt", "lands in a real folder"},
                                  {"abs", "/tmp", ZipMember::Kind::symlink},
                                  {"kept.txt", "kept"}});
    extract_patch_archive(path("patch.zip"), destination());
    EXPECT_EQ(list_tree(destination()), (Names{"kept.txt", "outside/", "outside/x.txt"}));
    EXPECT_FALSE(fs::is_symlink(destination() / "outside"));
}

// Whether the failure must be an UnreadableArchiveError or some other exception with a message.
enum class Expected { unreadable, other_error };

struct DamagedCase {
    const char* fixture;
    Expected expected;
};

class DamagedArchiveTest : public PatchArchiveTest,
                           public ::testing::WithParamInterface<DamagedCase> {};

TEST_P(DamagedArchiveTest, FailsWithTheRightKindOfError) {
    const auto& param = GetParam();
    try {
        extract_patch_archive(fixture_path(param.fixture), destination());
        // Reached when a damaged fixture unpacks without complaint; neither handler would notice
        // that.
        FAIL() << "no error for " << param.fixture;
    } catch (const UnreadableArchiveError& error) {
        EXPECT_EQ(param.expected, Expected::unreadable) << error.what();
    } catch (const std::exception& error) {
        EXPECT_EQ(param.expected, Expected::other_error) << error.what();
        EXPECT_STRNE(error.what(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DamagedArchiveTest,
    ::testing::Values(DamagedCase{"no_end_record.zip", Expected::unreadable},
                      DamagedCase{"bad_directory_signature.zip", Expected::unreadable},
                      DamagedCase{"bad_local_signature.zip", Expected::unreadable},
                      DamagedCase{"bad_crc.zip", Expected::unreadable},
                      DamagedCase{"crc_differs_from_directory.zip", Expected::unreadable},
                      DamagedCase{"corrupt_deflate.zip", Expected::other_error},
                      DamagedCase{"encrypted.zip", Expected::other_error}),
    [](const auto& info) {
        // Makes a test name from the file name by cutting it at the dot and removing underscores:
        // "bad_crc.zip" gives "badcrc".
        std::string name = info.param.fixture;
        name = name.substr(0, name.find('.'));
        std::erase(name, '_');
        return name;
    });

// Gives the named member another uncompressed size in its local header and directory record,
// in the ZIP64 field where the fixed field defers to it; a header that leaves the size to a
// data descriptor keeps its 0.
std::string with_declared_size(std::string bytes, const std::string& name, std::uint64_t size) {
    // ZIP stores numbers with the lowest byte first, so reading starts at the highest: the bytes
    // 1A 00 give 26. at() throws on a position past the end instead of reading there.
    const auto number = [&](std::size_t at, int width) {
        std::uint64_t value = 0;
        for (int i = width - 1; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
        }
        return value;
    };
    const auto put = [&](std::size_t at, int width, std::uint64_t value) {
        for (int i = 0; i < width; ++i) {
            bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
        }
    };
    // Where the size, the name's length and the name lie, counted from the signature. The local
    // header and the directory record hold the same fields at different distances.
    struct Header {
        const char* signature;
        std::size_t size_at;
        std::size_t name_length_at;
        std::size_t name_at;
    };
    int patched = 0;
    for (const Header header :
         {Header{"PK\x03\x04", 22, 26, 30}, Header{"PK\x01\x02", 24, 28, 46}}) {
        // Looks for the signature anywhere in the bytes, so a chance match inside packed data is
        // possible; the name comparison below sorts such matches out along with the other members.
        for (std::size_t at = bytes.find(header.signature); at != std::string::npos;
             at = bytes.find(header.signature, at + 1)) {
            const auto name_length = number(at + header.name_length_at, 2);
            if (bytes.compare(at + header.name_at, name_length, name) != 0) {
                continue;
            }
            const auto recorded = number(at + header.size_at, 4);
            // All bits set means that the real size stands in the ZIP64 extra field, which follows
            // the name.
            if (recorded == 0xFFFFFFFF) {
                // the ZIP64 field's first value is the uncompressed size
                const std::size_t extra_at = at + header.name_at + name_length;
                EXPECT_EQ(number(extra_at, 2), 1u) << "no ZIP64 field first";
                // Skips the extra field's two-byte id and two-byte length to reach its first
                // value, which is 8 bytes wide.
                put(extra_at + 4, 8, size);
            } else if (recorded != 0) {
                put(at + header.size_at, 4, size);
            }
            // Counts headers that belong to the member, including one whose size of 0 was left
            // alone.
            ++patched;
        }
    }
    // One local header and one directory record: a misspelt or repeated member name fails here
    // instead of quietly testing the wrong thing.
    EXPECT_EQ(patched, 2) << name;
    return bytes;
}

// A small patch whose data inflates far past what its directory gives must not fill the disk:
// the free-space check counted the recorded size.
TEST_F(PatchArchiveTest, AMemberWithMoreDataThanRecordedStopsAtItsRecordedSize) {
    // 8 MiB of zeros pack into a small archive; with 1000 bytes declared, nearly all of the data
    // lies past the recorded size.
    write_zip(path("deflate.zip"),
              {{"first.txt", "kept"}, {"bomb.bin", std::string(8 << 20, '\0')}});
    write_zip(path("store.zip"), {{"bomb.bin", std::string(300000, 'x')}}, ZipCompression::store);
    // Copied next to the written archives so that the loop can find all three through path().
    write_file(path("zip64.zip"), read_file(fixture_path("zip64.zip")));
    const struct {
        const char* archive;
        const char* member;
        std::uint64_t declared;
    } cases[] = {
        {"deflate.zip", "bomb.bin", 1000},
        {"store.zip", "bomb.bin", 4096},
        {"zip64.zip", "zip64/second.txt", 100},
        // a member recorded as empty is written empty, and its data's CRC-32 is no empty one
        {"deflate.zip", "bomb.bin", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.archive) + " declaring " + std::to_string(c.declared));
        fs::remove_all(destination());
        fs::create_directories(destination());
        write_file(path("patch.zip"),
                   with_declared_size(read_file(path(c.archive)), c.member, c.declared));
        EXPECT_THROW(extract_patch_archive(path("patch.zip"), destination()),
                     UnreadableArchiveError);
        const fs::path written = destination() / path_from_utf8(c.member);
        // The error may come after part of the member was written, so a file may remain, but no
        // longer than declared; a missing one counts as 0.
        EXPECT_LE(fs::exists(written) ? fs::file_size(written) : 0, c.declared);
    }
}

std::string repeated(const std::string& part, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += part;
    }
    return text;
}

// A member deeper than 64 folders, or named by more than 1024 UTF-8 bytes or a component of more
// than 255, is damage: refused before anything is written, since such a tree outlasted the
// workspace's clean-up. Names are measured where they land, after climbing and empty parts go.
TEST_F(PatchArchiveTest, MembersNestedTooDeepOrNamedTooLongAreDamageAndNothingIsWritten) {
    // without the UTF-8 flag each byte 0x80 is a 'Ç' of two bytes in UTF-8
    const std::string cp437_254(127, '\x80');
    // The depth counts the file as well: 64 folders and a file make 65 levels. The long path is 4
    // times 204 bytes plus 209, which is 1025.
    std::vector<ZipMember> refused = {
        {repeated("d/", 64) + "65th.txt", "a file 65 levels down"},
        {repeated("d/", 65), "", ZipMember::Kind::folder},
        {repeated("d/", 1500) + "x.txt", "the tree that stayed behind"},
        {std::string(256, 'c'), "a component of 256 bytes"},
        {repeated(std::string(203, 'p') + "/", 4) + std::string(209, 'q'), "a path of 1025 bytes"},
    };
    // Each is right at its limit: 63 folders and a file, 255 bytes, and 816 + 208 = 1024 bytes.
    // The last is 1288 bytes as written but lands as "up/x.txt", so it fits.
    std::vector<ZipMember> fitting = {
        {repeated("d/", 63) + "64th.txt", "64 levels"},
        {std::string(255, 'c'), "255 bytes"},
        {repeated(std::string(203, 'p') + "/", 4) + std::string(208, 'q'), "1024 bytes"},
        {repeated("./", 40) + repeated("../", 400) + "up/x.txt", "2 levels once climbing goes"},
    };
    if constexpr (!kWindowsFileNames) {
        // (the archive writer on Windows reads names in the system's code page)
        refused.push_back({"folder/" + cp437_254 + "\x80", "a component of 256 bytes"});
        fitting.push_back({"folder/" + cp437_254, "254 bytes"});
    }
    for (const ZipMember& member : refused) {
        SCOPED_TRACE(member.name.substr(0, 40) + "... of " + std::to_string(member.name.size()));
        fs::remove_all(destination());
        fs::create_directories(destination());
        // A harmless member comes first, so the empty destination below shows that all names are
        // checked before the first file is written.
        write_zip(path("patch.zip"), {{"first.txt", "comes first"}, member});
        EXPECT_THROW(extract_patch_archive(path("patch.zip"), destination()),
                     UnreadableArchiveError);
        EXPECT_EQ(list_tree(destination()), Names{});
    }

    if constexpr (kWindowsFileNames) {
        return;  // the names that fit would pass MAX_PATH below the test's folder
    }
    fs::remove_all(destination());
    fs::create_directories(destination());
    write_zip(path("patch.zip"), fitting);
    extract_patch_archive(path("patch.zip"), destination());
    for (const ZipMember& member : fitting) {
        // The place where the member should land differs from its name in two cases: the climbing
        // one loses those parts, and the code page 437 one is looked up under its UTF-8 form.
        std::string landed = member.name.starts_with("./") ? "up/x.txt" : member.name;
        if (landed.ends_with(cp437_254)) {
            landed = "folder/" + cp437_to_utf8(cp437_254);
        }
        EXPECT_EQ(unpacked(landed), member.data) << landed.size();
    }
}

// An archive with an end record and no members is valid, so this is no error, unlike the file of
// zero bytes in the next test.
TEST_F(PatchArchiveTest, ArchiveWithoutMembersUnpacksNothing) {
    write_zip(path("empty.zip"), {});
    extract_patch_archive(path("empty.zip"), destination());
    EXPECT_EQ(list_tree(destination()), Names{});
}

TEST_F(PatchArchiveTest, BytesThatAreNoArchiveAtAllAreUnreadable) {
    // Long enough to hold ZIP records, but without any signature; the empty file after it is too
    // short for even an end record. Both count as unreadable.
    write_file(path("noise.zip"), std::string(5000, '\x5a'));
    EXPECT_THROW(extract_patch_archive(path("noise.zip"), destination()), UnreadableArchiveError);
    write_file(path("empty.zip"), "");
    EXPECT_THROW(extract_patch_archive(path("empty.zip"), destination()), UnreadableArchiveError);
}

}  // namespace
}  // namespace patch_app::testing
