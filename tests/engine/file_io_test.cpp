#include "engine/file_io.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>

#ifdef __linux__
#include <sys/stat.h>
#endif

#include "engine/engine_test_support.hpp"
#include "engine/sparse_file.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

using testing::read_file;
using testing::write_file;

class FileIoTest : public testing::TempDirTest {};

std::span<const std::byte> bytes_of(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

std::string read_range(const File& file, std::uint64_t offset, std::size_t length) {
    std::string text(length, '\0');
    const std::size_t got = file.read_at(offset, std::as_writable_bytes(std::span(text)));
    text.resize(got);
    return text;
}

TEST(PathUtf8, RoundTripsNonAsciiText) {
    const std::string text = "补丁/数据 files/ü.dat";
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
    EXPECT_EQ(path_from_utf8(text).filename(), path_from_utf8("ü.dat"));
}

TEST_F(FileIoTest, OpenFailuresNameTheFileAndTheSystemsReason) {
    // each system words its reasons its own way; what they mean is the same everywhere
    const auto expect_failure = [](const fs::path& path, std::errc reason) {
        try {
            File::open_for_reading(path);
            ADD_FAILURE() << "opened " << path;
        } catch (const std::system_error& failure) {
            EXPECT_TRUE(failure.code() == reason) << failure.code().message();
            const std::string text = failure.what();
            EXPECT_NE(text.find(path_to_utf8(path)), std::string::npos) << text;
            EXPECT_NE(text.find(failure.code().message()), std::string::npos) << text;
        }
    };
    expect_failure(path("missing"), std::errc::no_such_file_or_directory);
    expect_failure(dir_, std::errc::is_a_directory);
}

TEST_F(FileIoTest, WritesAndReadsAtOffsetsBeyondFourGiB) {
    // a sparse file: the bytes before the offset cost no disk space
    const std::uint64_t far = (std::uint64_t{5} << 30) + 3;
    File file = File::create_for_writing(path("sparse"));
    if (!testing::make_sparse(file)) {
        GTEST_SKIP() << "this file system keeps no holes; a 5 GiB file would fill it";
    }
    file.write_at(far, bytes_of("tail"));
    EXPECT_EQ(file.size(), far + 4);
    file.close();

    const File reader = File::open_for_reading(path("sparse"));
    EXPECT_EQ(read_range(reader, far - 2, 10), std::string(2, '\0') + "tail");
    EXPECT_EQ(read_range(reader, far + 4, 10), "");

    File copy = File::create_for_writing(path("copy"));
    ASSERT_TRUE(testing::make_sparse(copy));
    for (const CopyMethod method : {CopyMethod::automatic, CopyMethod::portable}) {
        copy_range(reader, far, copy, far + 100, 4, method);
        EXPECT_EQ(read_range(File::open_for_reading(path("copy")), far + 100, 4), "tail");
    }
}

TEST_F(FileIoTest, KernelAndPortableCopiesGiveTheSameBytes) {
    const std::string source_bytes = pseudo_random_bytes(5 << 20, 1);  // more than one copy buffer
    write_file(path("source"), source_bytes);
    const File source = File::open_for_reading(path("source"));
    std::set<std::string> results;
    for (const CopyMethod method :
         {CopyMethod::kernel, CopyMethod::portable, CopyMethod::automatic}) {
        if (method == CopyMethod::kernel && !kernel_copy_available()) {
            continue;
        }
        File target = File::create_for_writing(path("target"));
        target.write(bytes_of("head"));
        copy_range(source, 7, target, 4, source_bytes.size() - 7, method);
        target.close();
        results.insert(read_file(path("target")));
    }
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(*results.begin() == "head" + source_bytes.substr(7));
}

#ifdef __linux__
TEST_F(FileIoTest, AutomaticCopyFallsBackWhenTheKernelDeclines) {
    // the kernel copies only within one file system; /dev/shm usually is another one
    const fs::path other_dir = "/dev/shm";
    struct stat other_status;
    struct stat own_status;
    if (::stat(other_dir.c_str(), &other_status) != 0 || ::stat(dir_.c_str(), &own_status) != 0 ||
        other_status.st_dev == own_status.st_dev) {
        GTEST_SKIP() << "no second file system to copy from";
    }
    const fs::path source_path = other_dir / dir_.filename();
    const std::string bytes = pseudo_random_bytes(100000, 2);
    write_file(source_path, bytes);
    const File source = File::open_for_reading(source_path);
    fs::remove(source_path);  // the open file stays readable

    bool declined = false;
    try {
        File target = File::create_for_writing(path("kernel"));
        copy_range(source, 0, target, 0, bytes.size(), CopyMethod::kernel);
    } catch (const std::system_error& error) {
        declined = true;
        EXPECT_EQ(error.code().value(), EXDEV) << error.what();
    }
    if (!declined) {
        GTEST_SKIP() << "this kernel copies across file systems";
    }
    File target = File::create_for_writing(path("automatic"));
    copy_range(source, 0, target, 0, bytes.size(), CopyMethod::automatic);
    target.close();
    EXPECT_TRUE(read_file(path("automatic")) == bytes);
}
#endif

TEST_F(FileIoTest, CopyingPastTheSourceEndFails) {
    write_file(path("source"), "short");
    const File source = File::open_for_reading(path("source"));
    for (const CopyMethod method : {CopyMethod::automatic, CopyMethod::portable}) {
        File target = File::create_for_writing(path("target"));
        EXPECT_THROW(copy_range(source, 2, target, 0, 10, method), std::runtime_error);
    }
}

TEST_F(FileIoTest, UniqueFilesBesideATargetReplaceItInOneStep) {
    write_file(path("target"), "old");
    File first = File::create_unique_beside(path("target"));
    File second = File::create_unique_beside(path("target"));
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(first.path().parent_path(), path("target").parent_path());
    first.write(bytes_of("new"));
    first.close();
    replace_file(first.path(), path("target"));
    EXPECT_EQ(read_file(path("target")), "new");
    EXPECT_FALSE(fs::exists(first.path()));
}

// POSIX renames over a file whatever its permission bits; Windows needs its read-only attribute
// lifted first, which is put back when the replacing fails all the same.
TEST_F(FileIoTest, ReplacingAReadOnlyFileWorksAndAFailureLeavesItAsItWas) {
    write_file(path("target"), "old");
    fs::permissions(path("target"), fs::perms::owner_read);
    write_file(path("new"), "new");
    replace_file(path("new"), path("target"));
    EXPECT_EQ(read_file(path("target")), "new");
    EXPECT_FALSE(fs::exists(path("new")));

    fs::permissions(path("target"), fs::perms::owner_read);
    EXPECT_THROW(replace_file(path("missing"), path("target")), std::system_error);
    EXPECT_EQ(read_file(path("target")), "new");
    EXPECT_EQ(fs::status(path("target")).permissions() & fs::perms::owner_write, fs::perms::none);
    fs::permissions(path("target"), fs::perms::owner_all);
}

// Flushing needs a handle that may write on Windows, which a read-only file does not give; a
// commit flushes the outputs of others' writers, read-only copies among them.
TEST_F(FileIoTest, FlushingWorksForReadersAndReadOnlyFilesAndLeavesThemAsTheyWere) {
    write_file(path("file"), "written");
    File reader = File::open_for_reading(path("file"));
    reader.sync();
    File writer = File::create_for_writing(path("written"));
    writer.write(bytes_of("abc"));
    writer.sync();
    writer.close();
    EXPECT_EQ(read_file(path("written")), "abc");

    for (const fs::perms mode : {fs::perms::owner_read, fs::perms::none}) {
        fs::permissions(path("file"), mode);
        const fs::perms before = fs::status(path("file")).permissions();
        sync_file(path("file"));
        EXPECT_EQ(fs::status(path("file")).permissions(), before);
    }
    fs::permissions(path("file"), fs::perms::owner_all);
    EXPECT_EQ(read_file(path("file")), "written");

    fs::create_directories(path("folder"));
    sync_folder(path("folder"));
    for (const auto& flush : {+[](const fs::path& at) { sync_file(at); },
                              +[](const fs::path& at) { sync_folder(at); }}) {
        try {
            flush(path("missing"));
            ADD_FAILURE() << "flushed what is not there";
        } catch (const std::system_error& failure) {
            EXPECT_NE(std::string(failure.what()).find(path_to_utf8(path("missing"))),
                      std::string::npos)
                << failure.what();
        }
    }
}

// The temporary location's clean-up tells this program's folders by the exact shape of the name.
TEST_F(FileIoTest, PrivateFoldersAreNamedByThePrefixAndSixteenHexDigits) {
    const fs::path folder = create_private_folder(dir_, "prefix_");
    EXPECT_EQ(folder.parent_path(), dir_);
    const std::string name = path_to_utf8(folder.filename());
    ASSERT_EQ(name.size(), std::string("prefix_").size() + kFreshNameDigits) << name;
    EXPECT_TRUE(name.starts_with("prefix_")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 7), std::string::npos) << name;
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_NE(create_private_folder(dir_, "prefix_"), folder);
}

// The hold lasts until the folder is gone, so no one can take it in between; a folder that is not
// empty stays, and is free again.
TEST_F(FileIoTest, AHeldEmptyFolderIsRemovedAndAFullOneStaysFree) {
    fs::create_directories(path("empty"));
    std::optional<FolderHold> hold = FolderHold::try_hold(path("empty"));
    ASSERT_TRUE(hold);
    hold->remove_empty_folder();
    EXPECT_FALSE(fs::exists(path("empty")));

    write_file(path("full/member"), "stays");
    hold = FolderHold::try_hold(path("full"));
    ASSERT_TRUE(hold);
    EXPECT_THROW(hold->remove_empty_folder(), std::system_error);
    EXPECT_EQ(read_file(path("full/member")), "stays");
    EXPECT_TRUE(FolderHold::try_hold(path("full")));
}

// A folder goes out of reach under its hold: whoever asks for it by its old name finds nothing,
// and by its new one is refused until it is gone.
TEST_F(FileIoTest, AHeldFolderTakesAFreshNameAndStaysHeld) {
    write_file(path("held/member"), "kept");
    std::optional<FolderHold> hold = FolderHold::try_hold(path("held"));
    ASSERT_TRUE(hold);
    const fs::path renamed = hold->rename_to_fresh_name("gone_");
    EXPECT_EQ(renamed.parent_path(), dir_);
    const std::string name = path_to_utf8(renamed.filename());
    EXPECT_EQ(name.size(), std::string("gone_").size() + kFreshNameDigits) << name;
    EXPECT_TRUE(name.starts_with("gone_")) << name;
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 5), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(path("held")));
    EXPECT_THROW(FolderHold::try_hold(path("held")), std::system_error);
    EXPECT_FALSE(FolderHold::try_hold(renamed));
    EXPECT_EQ(read_file(renamed / "member"), "kept");

    // the new name is the one removed
    hold.reset();
    fs::remove(renamed / "member");
    hold = FolderHold::try_hold(renamed);
    ASSERT_TRUE(hold);
    const fs::path again = hold->rename_to_fresh_name("gone_");
    EXPECT_NE(again, renamed);
    hold->remove_empty_folder();
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FileIoTest, SameFileSystemTellsVolumesApart) {
    write_file(path("file"), "x");
    fs::create_directories(path("folder"));
    EXPECT_TRUE(same_file_system(path("file"), path("folder")));
    EXPECT_TRUE(same_file_system(dir_, dir_));
    EXPECT_THROW(same_file_system(path("missing"), dir_), std::system_error);
#ifdef __linux__
    // the process table is a file system of its own on every Linux system
    EXPECT_FALSE(same_file_system("/proc", dir_));
#endif
}

TEST_F(FileIoTest, IdentityFollowsTheFileNotItsName) {
    write_file(path("file"), "x");
    write_file(path("other"), "x");
    fs::create_directories(path("folder"));
    fs::create_hard_link(path("file"), path("second name"));
    const auto identity = file_identity(path("file"));
    ASSERT_TRUE(identity);
    EXPECT_EQ(file_identity(path("second name")), identity);
    EXPECT_EQ(file_identity(path("folder") / ".." / "file"), identity);
    EXPECT_NE(file_identity(path("other")), identity);
    EXPECT_NE(file_identity(path("folder")), identity);
    EXPECT_EQ(file_identity(path("missing")), std::nullopt);
#ifdef _WIN32
    EXPECT_EQ(file_identity(path("FILE")), identity);  // the system ignores letter case
#endif
}

TEST_F(FileIoTest, CreatingEmptiesAnExistingFileAndReadStopsAtTheEnd) {
    write_file(path("file"), "previous content");
    File writer = File::create_for_writing(path("file"));
    EXPECT_EQ(writer.size(), 0u);
    writer.write(bytes_of("abc"));
    writer.close();
    File reader = File::open_for_reading(path("file"));
    std::string buffer(10, '\0');
    EXPECT_EQ(reader.read(std::as_writable_bytes(std::span(buffer))), 3u);
    EXPECT_EQ(buffer.substr(0, 3), "abc");
}

#ifdef __linux__
// What may never end, or waits for a writer before it even opens, is no file to read: a pipe or a
// device is refused at once, and only the reading that asks for anything opens them.
TEST_F(FileIoTest, ReadingRefusesPipesAndDevicesWithoutWaiting) {
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    for (const std::filesystem::path& other : {path("pipe"), std::filesystem::path("/dev/zero")}) {
        SCOPED_TRACE(other.string());
        try {
            File::open_for_reading(other);
            ADD_FAILURE() << "opened";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), FileIoError::not_a_file);
            EXPECT_NE(std::string(error.what()).find(other.string()), std::string::npos);
        }
    }
    std::array<std::byte, 4> zeros{};
    EXPECT_EQ(File::open_anything_for_reading("/dev/zero").read(zeros), zeros.size());
}

// Links and where they lead: the path a write would reach, and whether a name is a link itself.
TEST_F(FileIoTest, LinksAreToldAndResolved) {
    std::filesystem::create_directories(path("real/inner"));
    std::filesystem::create_directory_symlink(path("real"), path("link"));
    EXPECT_TRUE(is_link(path("link")));
    EXPECT_FALSE(is_link(path("link/inner")));
    EXPECT_FALSE(is_link(path("real")));
    EXPECT_EQ(resolved_path(path("link/inner")), std::filesystem::canonical(path("real/inner")));
    EXPECT_EQ(resolved_path(path("missing")), std::nullopt);
}
#endif

}  // namespace
}  // namespace patch_app
