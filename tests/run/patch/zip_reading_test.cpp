// How the run reads ZIP archives where it does not leave everything to the archive library:
// empty members, the Unicode Path field and the end record.

#include <gtest/gtest.h>

#include <clocale>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "run/patch/patch_archive.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

using Names = std::vector<std::string>;

class ZipReadingTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        fs::create_directories(destination());
    }
    fs::path destination() const { return path("unpacked"); }
};

TEST_F(ZipReadingTest, EmptyMembersNeedNoDecoderButMustHaveTheCrcOfNothing) {
    extract_patch_archive(fixture_path("empty_members.zip"), destination());
    EXPECT_EQ(list_tree(destination()), (Names{"deflate64.txt", "ppmd.txt", "unknown.txt"}));
    EXPECT_EQ(fs::file_size(destination() / "ppmd.txt"), 0u);

    EXPECT_THROW(extract_patch_archive(fixture_path("empty_member_bad_crc.zip"), destination()),
                 UnreadableArchiveError);
}

TEST_F(ZipReadingTest, ARequestedStopEndsTheUnpackingBeforeItWritesAnything) {
    write_zip(path("patch.zip"), {{"a.txt", "A"}, {"folder/b.txt", "B"}});
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(extract_patch_archive(path("patch.zip"), destination(), stop.get_token()),
                 RunStopped);
    EXPECT_EQ(list_tree(destination()), Names{});
    // and without a stop the same archive unpacks whole
    extract_patch_archive(path("patch.zip"), destination(), std::stop_source().get_token());
    EXPECT_EQ(list_tree(destination()), (Names{"a.txt", "folder/", "folder/b.txt"}));
}

// The archive library reads the field by rules of its own and converts names through the process
// locale; the names must depend on neither.
TEST_F(ZipReadingTest, UnicodePathFieldNamesTheMemberOnlyWhenItIsValid) {
#ifdef _WIN32
    const char* multibyte_locale = "Chinese_China.936";
#else
    const char* multibyte_locale = "C.UTF-8";
#endif
    struct LocaleRestorer {
        std::string saved = std::setlocale(LC_ALL, nullptr);
        ~LocaleRestorer() { std::setlocale(LC_ALL, saved.c_str()); }
    } restorer;
    for (const char* locale : {"C", multibyte_locale}) {
        SCOPED_TRACE(locale);
        ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr);
        fs::remove_all(destination());
        fs::create_directories(destination());
        extract_patch_archive(fixture_path("unicode_paths.zip"), destination());
        // The header's name where the field does not count; code page 437: 0x80 is Ç, 0x81 is ü.
        EXPECT_EQ(list_tree(destination()), (Names{"current.txt", "Ç.txt", "ü.txt", "改名.txt"}));
        EXPECT_EQ(read_file(destination() / path_from_utf8("改名.txt")), "renamed\n");
    }
}

// The end record is the one whose comment reaches exactly to the end of the file.
TEST_F(ZipReadingTest, EndRecordIsTheOneWhoseCommentReachesTheEnd) {
    write_zip(path("plain.zip"), {{"folder/inside.txt", "inside"}, {"top.txt", "top"}});
    const std::string plain = read_file(path("plain.zip"));
    const auto with_comment = [&](const std::string& comment) {
        std::string bytes = plain;
        bytes[bytes.size() - 2] = static_cast<char>(comment.size() & 0xFF);
        bytes[bytes.size() - 1] = static_cast<char>(comment.size() >> 8);
        return bytes + comment;
    };
    // A complete record of its own, comment length 0, that claims a second disk.
    const std::string false_record =
        std::string("PK\x05\x06\x01\x00\x01\x00", 8) + std::string(14, '\0');
    struct Case {
        const char* label;
        std::string bytes;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"comment of the largest size", with_comment(std::string(65535, 'c')), true},
        {"signature in the comment", with_comment("PK\x05\x06" + std::string(30, 'x')), true},
        {"false record ending the comment", with_comment("text " + false_record), true},
        {"bytes after the comment", plain + "trailing", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(destination());
        fs::create_directories(destination());
        write_file(path("patch.zip"), c.bytes);
        if (c.readable) {
            extract_patch_archive(path("patch.zip"), destination());
            EXPECT_EQ(list_tree(destination()), (Names{"folder/", "folder/inside.txt", "top.txt"}));
        } else {
            EXPECT_THROW(extract_patch_archive(path("patch.zip"), destination()),
                         UnreadableArchiveError);
        }
    }
}

}  // namespace
}  // namespace patch_app::testing
