// What the platform layer must make work alike on Windows and POSIX: folders and files named in
// Chinese with spaces, archives larger than 4 GiB, rebuilding an archive onto itself, and the
// copy that reads and writes where the system has no kernel copy.

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/dat_archive.hpp"
#include "engine/engine_test_support.hpp"
#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"
#include "engine/sparse_file.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

using testing::aligned_archive;
using testing::FixtureArchive;
using testing::make_dat;
using testing::read_file;
using testing::write_file;

// On Windows a path built straight from a char string is read in the process's code page, which
// would garble these UTF-8 literals.
fs::path utf8(const char* text) {
    return path_from_utf8(text);
}

// The span only points into text. A temporary string lives until the end of the full expression,
// so passing one straight into a write call is fine, but the span must not be stored beyond that.
std::span<const std::byte> bytes_of(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// The number counts entries replaced from the patch folder, not entries written: an archive of two
// entries with one replacement reports 1.
std::string done_message(int replaced) {
    return "更新完成，共写入" + std::to_string(replaced) + "个文件！";
}

// What a rebuild writes for an aligned source: the same layout with bytes 12-15 zero.
std::string rebuilt(FixtureArchive archive) {
    // archive is a by-value copy, so the caller's source keeps its own field for later use.
    archive.unused_field = 0;
    return make_dat(archive);
}

// Lists only the folder's direct children. directory_iterator promises no order, so comparing the
// result with a fixed list works for a single expected name; more names would need sorting first.
std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(dir)) {
        names.push_back(path_to_utf8(item.path().filename()));
    }
    return names;
}

class PlatformPathsTest : public testing::TempDirTest {};

TEST_F(PlatformPathsTest, RebuildsAndDecodesBetweenFoldersNamedInChineseWithSpaces) {
    const fs::path source_dir = dir_ / utf8("源 数据");
    const fs::path patch_files_dir = dir_ / utf8("补丁 文件");
    const fs::path output_dir = dir_ / utf8("输出 目录/子 目录");
    const fs::path source_path = source_dir / utf8("游戏 数据.dat");
    const fs::path target_path = output_dir / utf8("新 档案.dat");
    const std::string replacement = pseudo_random_bytes(700, 3);
    const FixtureArchive source =
        aligned_archive({{"first entry.bin", pseudo_random_bytes(1000, 1)},
                         {"sub dir/a b.txt", pseudo_random_bytes(20, 2)}},
                        512);
    write_file(source_path, make_dat(source));
    write_file(patch_files_dir / "sub dir" / "a b.txt", replacement);
    // write_file makes the folders of the files it writes, but nothing has been written under the
    // output folder yet.
    fs::create_directories(output_dir);

    std::vector<double> progress;
    const RebuildResult result =
        rebuild_dat(source_path, target_path, patch_files_dir,
                    [&](double fraction) { progress.push_back(fraction); });
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, done_message(1));
    // Progress goes by entries, not bytes: entries of 1000 and 700 bytes would otherwise report
    // about 0.59 first. The entry without a replacement counts as well.
    EXPECT_EQ(progress, (std::vector<double>{0.5, 1.0}));
    // The replacement has 700 bytes where the old entry had 20, so the expected archive is laid
    // out anew with the new length instead of being patched into the source's bytes.
    const std::string expected = rebuilt(aligned_archive(
        {{"first entry.bin", source.entries[0].data}, {"sub dir/a b.txt", replacement}}, 512));
    EXPECT_TRUE(read_file(target_path) == expected);

    const std::vector<std::uint8_t> key = {0xE8, 0xA1, 0xA5, ' ', 0x01};
    const fs::path encoded_path = patch_files_dir / utf8("补丁 包.dat");
    const fs::path decoded_path = output_dir / utf8("解 码.dat");
    // Encoding in chunks of 3 under a key of 5 bytes starts successive chunks at key index 0, 3,
    // 1, 4, 2. Decoding uses the default chunk size, so the round trip holds only if the key
    // follows the file position.
    xor_stream(target_path, encoded_path, key, 3);
    xor_stream(encoded_path, decoded_path, key);
    EXPECT_NE(read_file(encoded_path), expected);
    EXPECT_TRUE(read_file(decoded_path) == expected);
}

TEST_F(PlatformPathsTest, RebuildsOntoItselfInAFolderNamedInChinese) {
    const fs::path folder = dir_ / utf8("数据 目录");
    const fs::path archive_path = folder / utf8("档案 文件.dat");
    const fs::path patch_files_dir = dir_ / utf8("补丁");
    const FixtureArchive source = aligned_archive(
        {{"a", pseudo_random_bytes(3000, 4)}, {"b", pseudo_random_bytes(600, 5)}}, 1024);
    write_file(archive_path, make_dat(source));
    write_file(patch_files_dir / "b", "new b");

    // Source and target are the same path, so entry "a", which has no replacement, must still be
    // readable while the new archive is being produced.
    const RebuildResult result = rebuild_dat(archive_path, archive_path, patch_files_dir);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_TRUE(read_file(archive_path) ==
                rebuilt(aligned_archive({{"a", source.entries[0].data}, {"b", "new b"}}, 1024)));
    // Any helper file made beside the archive during the rebuild must be gone afterwards.
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{"档案 文件.dat"});

    // the archive written in place is an ordinary file again: it can be rebuilt once more
    fs::remove(patch_files_dir / "b");
    // With "b" removed the patch folder is empty, so both entries now come from the archive
    // itself, and having nothing to replace still counts as success.
    ASSERT_TRUE(rebuild_dat(archive_path, archive_path, patch_files_dir).success);
    EXPECT_EQ(leftovers(folder), std::vector<std::string>{"档案 文件.dat"});
}

TEST_F(PlatformPathsTest, FailuresNameChinesePathsInUtf8) {
    const fs::path folder = dir_ / utf8("中文 目录");
    const fs::path missing = folder / utf8("缺少 的.dat");
    // Makes "data" a folder in the very place where the replacement file for the entry "data" is
    // looked up.
    fs::create_directories(folder / utf8("补丁") / "data");
    write_file(folder / utf8("源.dat"), make_dat(aligned_archive({{"data", "old"}}, 512)));
    const std::vector<std::uint8_t> key = {1};

    // fail provokes the error and returns its message; named is the path which that message has to
    // contain.
    struct Case {
        const char* label;
        std::function<std::string()> fail;
        fs::path named;
    };
    // The return type is spelled out so that what() is copied into a string while the exception
    // still exists; a deduced const char* would dangle.
    const auto thrown = [](const std::function<void()>& action) -> std::string {
        try {
            action();
        } catch (const std::exception& error) {
            return error.what();
        }
        // This text contains no path, so an action that unexpectedly succeeds fails the search
        // below.
        return "no failure";
    };
    const std::vector<Case> cases = {
        {"opening a missing file", [&] { return thrown([&] { File::open_for_reading(missing); }); },
         missing},
        {"decoding a missing patch",
         [&] { return thrown([&] { xor_stream(missing, folder / "out", key); }); }, missing},
        {"creating in a missing folder",
         [&] { return thrown([&] { File::create_for_writing(missing / "x"); }); }, missing / "x"},
        {"a replacement that is a folder",
         [&] {
             // rebuild_dat reports this failure in its result instead of throwing, so the message
             // is taken from there and not through thrown.
             return rebuild_dat(folder / utf8("源.dat"), folder / "out.dat", folder / utf8("补丁"))
                 .message;
         },
         folder / utf8("补丁") / "data"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.label);
        const std::string message = test.fail();
        EXPECT_NE(message.find(path_to_utf8(test.named)), std::string::npos) << message;
    }
}

TEST_F(PlatformPathsTest, ArchivesLargerThanFourGiBAreReadAtTheirFullOffsets) {
    // a source with holes: entry 0 near the start, the others beyond 4 GiB
    const std::int64_t far = (std::int64_t{5} << 30) + 4096;
    const std::string near_data = pseudo_random_bytes(100, 6);
    const std::string far_data =
        pseudo_random_bytes(3 << 19, 7);  // copied file to file, not gathered
    const std::string tail_data = pseudo_random_bytes(10, 8);
    const std::int64_t tail_offset = far + (3 << 19) + 512;
    // The entries carry names, offsets and sizes but no data. The data is written separately at
    // those offsets below, so no string of 5 GiB is ever built in memory.
    FixtureArchive table{{{"near", "", 512, 100},
                          {"far", "", far, static_cast<std::int64_t>(far_data.size())},
                          {"tail", "", tail_offset, 10}}};
    // The sum is 208, below offset 512, where the data of "near" is written.
    table.size = 16 + 64 * 3;
    {
        File source = File::create_for_writing(path("large.dat"));
        // The file is marked before anything is written, so that on NTFS the jump to the far
        // offset leaves a hole instead of allocated space.
        if (!testing::make_sparse(source)) {
            GTEST_SKIP() << "this file system keeps no holes; a 5 GiB file would fill it";
        }
        source.write_at(0, bytes_of(make_dat(table)));
        source.write_at(512, bytes_of(near_data));
        // This is the first write past 4 GiB, the point where a file system with a smaller file
        // size limit, such as FAT32, refuses.
        try {
            source.write_at(static_cast<std::uint64_t>(far), bytes_of(far_data));
        } catch (const std::system_error& refused) {
            GTEST_SKIP() << "this file system refuses files over 4 GiB: " << refused.what();
        }
        source.write_at(static_cast<std::uint64_t>(tail_offset), bytes_of(tail_data));
        source.close();
    }
    write_file(path("patch/tail"), "new tail");

    // The rebuilt archive packs its entries at 512-byte alignment, so the far offsets vanish and
    // the result, a little over 1.5 MiB, can be compared in memory.
    const std::string expected = rebuilt(
        aligned_archive({{"near", near_data}, {"far", far_data}, {"tail", "new tail"}}, 512));
    // Both rounds write the same target, so the second also has to replace a complete archive left
    // by the first.
    for (const CopyMethod method : {CopyMethod::portable, CopyMethod::automatic}) {
        SCOPED_TRACE(method == CopyMethod::portable ? "portable" : "automatic");
        const RebuildResult result =
            rebuild_dat(path("large.dat"), path("small.dat"), path("patch"), {}, method);
        ASSERT_TRUE(result.success) << result.message;
        EXPECT_TRUE(read_file(path("small.dat")) == expected);
    }
}

TEST_F(PlatformPathsTest, WithoutAKernelCopyTheKernelMethodFailsAndTheOthersRead) {
    if (kernel_copy_available()) {
        GTEST_SKIP() << "this system has a kernel copy; the copy tests compare it";
    }
    const std::string bytes = pseudo_random_bytes(3 << 20, 9);
    write_file(path("source"), bytes);
    const File source = File::open_for_reading(path("source"));
    {
        File target = File::create_for_writing(path("kernel"));
        try {
            copy_range(source, 0, target, 0, bytes.size(), CopyMethod::kernel);
            // ADD_FAILURE records the failure without leaving the test, so the size check below
            // still runs.
            ADD_FAILURE() << "a kernel copy where the system has none";
        } catch (const std::system_error& error) {
            EXPECT_TRUE(error.code() == std::errc::function_not_supported) << error.what();
        }
        // The unsupported method must fail before it writes anything, so that a caller can start
        // over with another method on the same target.
        EXPECT_EQ(target.size(), 0u);
    }
    for (const CopyMethod method : {CopyMethod::automatic, CopyMethod::portable}) {
        File target = File::create_for_writing(path("copy"));
        // The source starts at 5 and the target at 0, so mixing up the two offsets would show;
        // 3145728 - 5 = 3145723 bytes are copied.
        copy_range(source, 5, target, 0, bytes.size() - 5, method);
        target.close();
        EXPECT_TRUE(read_file(path("copy")) == bytes.substr(5));
    }
}

}  // namespace
}  // namespace patch_app
