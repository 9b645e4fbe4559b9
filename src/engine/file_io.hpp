#pragma once

// The engine's one platform helper: everything that differs between Windows and POSIX
// (opening files, positioned I/O, kernel copies, renaming over a file, private folders and
// files, holding a folder as in use, UTF-8 paths) lives behind this header, in
// file_io_posix.cpp or file_io_windows.cpp.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace patch_app {

// Paths travel as UTF-8 text in the configuration, the window and messages.
std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// How path text reads: POSIX separates with '/' only; Windows with '\' too, and reads a leading
// '\' or a drive ("C:", whatever the character before the colon, as the path library does) as a
// root.
enum class PathSyntax { posix, windows };
#ifdef _WIN32
inline constexpr PathSyntax kNativePathSyntax = PathSyntax::windows;
#else
inline constexpr PathSyntax kNativePathSyntax = PathSyntax::posix;
#endif

// Every failure below throws std::system_error whose text names the file and carries the
// operating system's own reason, e.g. "Cannot open 'a.dat' for reading: Is a directory".

// The engine's own reasons, beside the system's.
enum class FileIoError {
    not_a_file = 1,  // a pipe, a device, a socket: reading it may never end
};
const std::error_category& file_io_category() noexcept;
std::error_code make_error_code(FileIoError error) noexcept;

// An open file that closes itself. Offsets are 64-bit on every platform.
class File {
  public:
#ifdef _WIN32
    using Handle = void*;  // HANDLE
    static constexpr Handle kNoHandle = nullptr;
#else
    using Handle = int;  // file descriptor
    static constexpr Handle kNoHandle = -1;
#endif
    // Opens an ordinary file: a folder fails with the system's "is a directory", a pipe, device or
    // socket with FileIoError::not_a_file, without waiting for anyone at its other end.
    static File open_for_reading(const std::filesystem::path& path);
    // The same, and a link at path itself (on Windows any reparse point) is refused rather than
    // followed, with the system's "too many levels of symbolic links".
    static File open_for_reading_without_link(const std::filesystem::path& path);
    // Opens whatever is at path, a pipe or a device too, which may then be read for ever.
    static File open_anything_for_reading(const std::filesystem::path& path);
    // Creates the file or empties an existing one.
    static File create_for_writing(const std::filesystem::path& path);
    // Creates a file with a fresh name in the folder of target, so that it can later be
    // renamed over target; the new file's path() tells the name.
    static File create_unique_beside(const std::filesystem::path& target);
    // Creates a file where nothing is yet, owner-only where the system has permissions; fails
    // when anything is at path already, so no one else's file is ever opened.
    static File create_new(const std::filesystem::path& path);
    // Creates a file where nothing is yet, with the permissions an ordinary new file gets; fails
    // when anything is at path, a link too, so nothing is ever written through a link there.
    static File create_exclusive(const std::filesystem::path& path);

    // Takes an open handle, which the object then closes.
    static File from_handle(Handle handle, std::filesystem::path path) noexcept {
        return File(handle, std::move(path));
    }

    File() noexcept = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const noexcept;
    const std::filesystem::path& path() const noexcept {
        return path_;
    }
    std::uint64_t size() const;

    // Reads from the current position until the buffer is full or the file ends; returns the
    // number of bytes read, which is short only at the end of the file.
    std::size_t read(std::span<std::byte> buffer);
    // Writes everything at the current position.
    void write(std::span<const std::byte> data);

    // Like read and write, at an absolute offset; the current position is left alone on POSIX.
    std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const;
    void write_at(std::uint64_t offset, std::span<const std::byte> data);

    // Waits until what was written to the file, through this or any other handle, is on the
    // disk. A file opened for reading is flushed too.
    void sync();

    // Closing can report a late write failure, so a writer closes explicitly before it trusts
    // the file; the destructor closes silently.
    void close();

    Handle native_handle() const noexcept {
        return handle_;
    }

  private:
    File(Handle handle, std::filesystem::path path) noexcept;
#ifndef _WIN32
    static File open_ordinary_for_reading(const std::filesystem::path& path, int extra_flags);
#endif

    Handle handle_ = kNoHandle;
    std::filesystem::path path_;
};

// How copy_range moves bytes: automatic tries the kernel's in-place copy and falls back to
// reading and writing when the system or the file system cannot do it; the other two force one
// way (kernel fails where the system has no such copy).
enum class CopyMethod { automatic, kernel, portable };

// True where the system offers a kernel copy (Linux). Elsewhere CopyMethod::kernel fails and
// CopyMethod::automatic reads and writes.
bool kernel_copy_available() noexcept;

// Copies length bytes from source at source_offset to target at target_offset in bounded
// pieces. Fails if the source ends before length bytes were copied.
void copy_range(const File& source, std::uint64_t source_offset, File& target,
                std::uint64_t target_offset, std::uint64_t length,
                CopyMethod method = CopyMethod::automatic);

// Moves from over to, replacing whatever file is at to in one step where the system allows. A
// read-only file at to is replaced on Windows too, as POSIX does.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Waits until what was written to the file at path, by whatever handle, is on the disk; a
// read-only file too, whose permissions or attribute stay as they were.
void sync_file(const std::filesystem::path& path);

// Asks the system to start writing the file's data to the disk and returns at once, so that a
// later sync_file finds less to wait for. Does nothing where the system has no such request, or
// when the file cannot be opened: sync_file reports that.
void start_flush(const std::filesystem::path& path) noexcept;
// The same through an open file.
void start_flush(const File& file) noexcept;

// Waits until the folder's entries, such as a name that replace_file just moved there, are on the
// disk. Nothing to do on a file system that keeps no separate record of them.
void sync_folder(const std::filesystem::path& folder);

// How many random characters a fresh name from create_private_folder carries.
inline constexpr std::size_t kFreshNameDigits = 16;

// Creates a folder with a fresh name in parent: name_prefix and then kFreshNameDigits random
// lowercase hexadecimal digits. Where the system has permissions, only its owner may enter it.
std::filesystem::path create_private_folder(const std::filesystem::path& parent,
                                            std::string_view name_prefix);

// Creates an empty file with a fresh name (name_prefix, random characters, name_suffix) in
// parent, owner-only where the system has permissions. An existing file is never opened, so no
// one else's file is ever reused.
std::filesystem::path create_private_file(const std::filesystem::path& parent,
                                          std::string_view name_prefix,
                                          std::string_view name_suffix);

// Marks a folder as in use for as long as the object lives. The system drops the mark when the
// process ends, however it ends: a folder that nobody holds was left by a process that is gone.
class FolderHold {
  public:
    // Nothing when another holder has the folder. Throws when folder is no folder (a link to one
    // is none) or cannot be opened.
    static std::optional<FolderHold> try_hold(const std::filesystem::path& folder);

    FolderHold(FolderHold&& other) noexcept;
    FolderHold& operator=(FolderHold&& other) noexcept;
    FolderHold(const FolderHold&) = delete;
    FolderHold& operator=(const FolderHold&) = delete;
    ~FolderHold();

    // Drops the mark; a held folder cannot be removed by its name on Windows.
    void release() noexcept;

    // Whether what lies in a held folder can be removed while it is held. Not on Windows, where
    // the hold shares no delete right (Wine then refuses to remove the folder's files as well).
#ifdef _WIN32
    static constexpr bool kContentsRemovableWhileHeld = false;
#else
    static constexpr bool kContentsRemovableWhileHeld = true;
#endif

    // Gives the folder a fresh name in the same parent folder, name_prefix and then
    // kFreshNameDigits random lowercase hexadecimal digits, while it stays held: whoever asks for
    // it by its old name then finds nothing. Returns the new path, the one that
    // remove_empty_folder then removes. Throws, keeping the old name, when it cannot be renamed.
    std::filesystem::path rename_to_fresh_name(std::string_view name_prefix);

    // Removes the folder, which must be empty by now, and then drops the mark: whoever asks for
    // the folder meanwhile is refused, and then finds it gone. The mark is dropped on failure too.
    void remove_empty_folder();

  private:
    FolderHold(File::Handle handle, std::filesystem::path folder) noexcept
        : handle_(handle), folder_(std::move(folder)) {}

    File::Handle handle_ = File::kNoHandle;
    std::filesystem::path folder_;
};

// What tells one file or folder from every other on the machine, whatever names it has: links,
// ".." and letter case where the system ignores it lead to the same identity.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

// What stands at a name in a held folder: the name itself, never what a link there names.
enum class EntryKind { none, file, folder, link, other };

// A folder held open, and everything below it done relative to the open folder: a name on the way
// that is swapped for a link or a mount after it was looked at is never followed. A link on the
// way is refused with std::errc::too_many_symbolic_link_levels, a mount (on Windows any reparse
// point, another volume) with std::errc::cross_device_link. Names are single components.
class Folder {
  public:
    // Opens the folder at path as the user gave it: links on the way are followed, once.
    static Folder open(const std::filesystem::path& path);

    Folder() noexcept = default;
    Folder(Folder&& other) noexcept;
    Folder& operator=(Folder&& other) noexcept;
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder();

    bool is_open() const noexcept { return handle_ != File::kNoHandle; }
    // The path it was opened by, for messages only: nothing is done by it.
    const std::filesystem::path& path() const noexcept { return path_; }

    // Opens the folder below this one at relative (names only, no ".."), one name at a time,
    // making each missing one when create; never follows a link nor enters a mount.
    Folder open_folder(const std::filesystem::path& relative, bool create) const;

    EntryKind kind_of(const std::filesystem::path& name) const noexcept;
    // The identity of this folder, and of what stands at name (a link itself, not what it names).
    FileIdentity identity() const;
    std::optional<FileIdentity> identity_of(const std::filesystem::path& name) const noexcept;
    std::vector<std::filesystem::path> names() const;

    // Creates a file where nothing is, a link neither: ordinary permissions, or owner-only.
    File create_file(const std::filesystem::path& name) const;
    File create_private_file(const std::filesystem::path& name) const;
    // Opens the file at name for reading; a link there is refused.
    File open_file(const std::filesystem::path& name) const;

    // Removes the file or link at name, never what a link names; a read-only file too.
    void remove_file(const std::filesystem::path& name) const;
    void remove_empty_folder(const std::filesystem::path& name) const;
    // Removes name and everything below it without following a link; whether all of it went.
    bool remove_all(const std::filesystem::path& name) const noexcept;

    // Renames within this folder, replacing a file at to (a read-only one too).
    void rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // The same, but fails with std::errc::file_exists when anything is at to.
    void rename_new(const std::filesystem::path& from, const std::filesystem::path& to) const;
    // Waits until the folder's entries are on the disk.
    void sync() const;

    // Takes a lock on the folder that no other holder, in this process or another, can take
    // meanwhile; false when another holds it. It lasts until this object goes, or its process.
    bool try_lock();

    File::Handle native_handle() const noexcept { return handle_; }

  private:
    Folder(File::Handle handle, std::filesystem::path path) noexcept
        : handle_(handle), path_(std::move(path)) {}
    void close() noexcept;

    File::Handle handle_ = File::kNoHandle;
    File::Handle lock_ = File::kNoHandle;  // Windows: the named lock
    std::filesystem::path path_;
};

// The same open file under a second handle, which outlives the first's closing.
File duplicate(const File& file);

// The identity of an open file.
FileIdentity identity_of(const File& file);

// Gives to the time of last change and the permissions (on Windows, the read-only attribute) of
// from, through the open files, so that no link swapped in at either name is followed.
void copy_time_and_permissions(const File& from, File& to);

// Whether what is at path itself is a link: a symbolic link, or on Windows any reparse point (a
// junction, a mount point), which the path library does not always tell.
bool is_link(const std::filesystem::path& path) noexcept;

// The path of what path names once every link and junction on the way is followed, as the
// system resolves it when it opens the path; nothing when it cannot be looked at.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) noexcept;

// Whether what is at path itself, not what a link there names, belongs to the user this process
// runs as: on Windows, whether its owner is the process's user.
bool owned_by_this_user(const std::filesystem::path& path);

// Whether other users may create and rename entries in folder without the sticky bit that keeps
// them from renaming or removing what is not theirs. Never on Windows, whose temporary location is
// the user's own.
bool writable_by_others_unguarded(const std::filesystem::path& folder) noexcept;

// The user's own cache folder: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache; on
// Windows the local application data folder. Empty when there is none.
std::filesystem::path user_cache_folder();

// Whether second exists and is the very file first is, under whatever name: writing to it would
// empty what is being read. False when either cannot be looked at.
bool same_file(const std::filesystem::path& first, const std::filesystem::path& second);

// The identity of what path names (a link is followed); nothing when it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;

// Whether two existing files or folders lie on one file system (one volume on Windows), so that
// they draw on the same free space.
bool same_file_system(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace patch_app

template <>
struct std::is_error_code_enum<patch_app::FileIoError> : std::true_type {};
