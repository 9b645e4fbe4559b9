// File access on POSIX systems: descriptors, pread and pwrite, and on Linux the kernel's
// in-place copy.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "engine/file_io.hpp"
#include "engine/file_io_platform.hpp"

namespace patch_app {

using namespace file_io_detail;

namespace {

[[noreturn]] void throw_os_error(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Returns a negative value with errno set, which callers read at once. The mode 0666 matters only
// with O_CREAT and is narrowed by the umask; O_CLOEXEC keeps the descriptor out of programs this
// process starts.
int open_descriptor(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

#ifdef __linux__

[[noreturn]] void throw_source_ended(const File& source, std::uint64_t offset) {
    throw std::runtime_error("Unexpected end of " + quoted(source.path()) + " at offset " +
                             std::to_string(offset));
}

// Returns how much the kernel copied before it declined the pair of files; a decline is only
// accepted when a fallback may take over, any other failure throws.
std::uint64_t copy_by_kernel(const File& source, std::uint64_t source_offset, File& target,
                             std::uint64_t target_offset, std::uint64_t length, bool may_decline) {
    // copy_file_range advances these two offsets itself and leaves the files' own positions alone,
    // so the loop never adds to them.
    auto in = static_cast<off_t>(source_offset);
    auto out = static_cast<off_t>(target_offset);
    std::uint64_t done = 0;
    while (done < length) {
        // The kernel may copy less than asked, so done grows by what it reports and the next step
        // is worked out anew from what remains.
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kMaxTransfer));
        const ssize_t copied =
            ::copy_file_range(source.native_handle(), &in, target.native_handle(), &out, step, 0);
        if (copied < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            // These say that the kernel cannot serve this pair of files, for example because they
            // lie on different file systems; a full disk or a read error is not among them and
            // throws even when a fallback exists.
            const bool declined =
                error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
            if (declined && may_decline) {
                // What was copied so far stays valid, and copy_range continues from this count.
                return done;
            }
            throw_os_error(error, "Cannot copy from " + quoted(source.path()) + " to " +
                                      quoted(target.path()));
        }
        // Zero bytes while some are still wanted is taken as the end of the source; going on would
        // loop for ever.
        if (copied == 0) {
            throw_source_ended(source, source_offset + done);
        }
        done += static_cast<std::uint64_t>(copied);
    }
    return done;
}

#endif

}  // namespace

File File::open_for_reading(const std::filesystem::path& path) {
    return open_ordinary_for_reading(path, 0);
}

File File::open_for_reading_without_link(const std::filesystem::path& path) {
    // O_NOFOLLOW concerns only the last name of the path: links in the folders leading to it are
    // still followed.
    return open_ordinary_for_reading(path, O_NOFOLLOW);
}

File File::open_ordinary_for_reading(const std::filesystem::path& path, int extra_flags) {
    // without O_NONBLOCK, opening a pipe waits for a writer that may never come
    const int fd = open_descriptor(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | extra_flags);
    if (fd < 0) {
        throw_os_error(errno, "Cannot open " + quoted(path) + " for reading");
    }
    // The File owns the descriptor from here on, so each throw below closes it.
    File file(fd, path);
    struct stat status;
    // Asks about the open descriptor rather than the path, so the answer holds for what will be
    // read even if the name is given to something else meanwhile.
    if (::fstat(fd, &status) != 0) {
        throw_os_error(errno, "Cannot open " + quoted(path) + " for reading");
    }
    // opening a folder succeeds on POSIX; reading it would fail later and less clearly
    if (S_ISDIR(status.st_mode)) {
        throw_os_error(EISDIR, "Cannot open " + quoted(path) + " for reading");
    }
    if (!S_ISREG(status.st_mode)) {
        throw std::system_error(FileIoError::not_a_file,
                                "Cannot open " + quoted(path) + " for reading");
    }
    // O_NONBLOCK was needed only for the open itself; it is taken off again, with the other flags
    // kept, so that callers get an ordinary blocking descriptor.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw_os_error(errno, "Cannot open " + quoted(path) + " for reading");
    }
    return file;
}

File File::open_anything_for_reading(const std::filesystem::path& path) {
    // No O_NONBLOCK here: opening a pipe waits until a writer has it open too.
    const int fd = open_descriptor(path, O_RDONLY);
    if (fd < 0) {
        throw_os_error(errno, "Cannot open " + quoted(path) + " for reading");
    }
    return File(fd, path);
}

File File::create_for_writing(const std::filesystem::path& path) {
    // A link at path is followed and the file it names is emptied; create_exclusive is the one
    // that refuses links.
    const int fd = open_descriptor(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        throw_os_error(errno, "Cannot create " + quoted(path));
    }
    return File(fd, path);
}

// The random part goes after the full target name: "a.dat" may give "a.dat.0f3a92c1b7de.tmp".
// Staying in the same folder keeps the later rename within one file system, where it can replace
// the target in one step.
File File::create_unique_beside(const std::filesystem::path& target) {
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path candidate = target;
        candidate += "." + random_hex(12) + ".tmp";
        const int fd = open_descriptor(candidate, O_WRONLY | O_CREAT | O_EXCL);
        if (fd >= 0) {
            return File(fd, candidate);
        }
        // Only a taken name is worth another try; a missing folder or a denied permission would
        // fail the same way for each new name.
        if (errno != EEXIST || attempt == kNameAttempts) {
            throw_os_error(errno, "Cannot create a temporary file beside " + quoted(target));
        }
    }
}

File File::create_new(const std::filesystem::path& path) {
    int fd;
    do {
        // Calls open directly because open_descriptor always asks for 0666, while this file must
        // be owner-only from the moment it exists.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_os_error(errno, "Cannot create " + quoted(path));
    }
    return File(fd, path);
}

File File::create_exclusive(const std::filesystem::path& path) {
    // O_EXCL alone already refuses a link at path; O_NOFOLLOW says so where that is not enough
    const int fd = open_descriptor(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (fd < 0) {
        throw_os_error(errno, "Cannot create " + quoted(path));
    }
    return File(fd, path);
}

std::uint64_t File::size() const {
    // Read afresh from the open file at each call, so growth through another handle shows too.
    struct stat status;
    if (::fstat(handle_, &status) != 0) {
        throw_os_error(errno, "Cannot get the size of " + quoted(path_));
    }
    return static_cast<std::uint64_t>(status.st_size);
}

namespace {

// The one loop every read and write goes through: pieces of at most kMaxTransfer, until
// everything is moved or, for a read, the file ends; interrupted and short calls go on. call
// moves count bytes at done bytes in.
template <typename Call>
std::size_t transfer(const std::filesystem::path& path, bool writing, std::size_t size, Call call) {
    // Returns the bytes moved, which for a write is always the full size, since a write that
    // cannot finish throws. An empty span makes no system call at all.
    std::size_t done = 0;
    while (done < size) {
        // With kMaxTransfer at 1 GiB, 2.5 GiB goes out as 1, 1 and 0.5 GiB when no call comes back
        // short.
        const ssize_t moved = call(done, std::min(size - done, kMaxTransfer));
        if (moved < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, (writing ? "Cannot write " : "Cannot read ") + quoted(path));
        }
        // For a read this is the end of the file, and the caller sees a short count. A write that
        // moves nothing sets no errno, so EIO stands in for it; retrying could spin without end.
        if (moved == 0) {
            if (writing) {
                throw_os_error(EIO, "Cannot write " + quoted(path));
            }
            break;
        }
        done += static_cast<std::size_t>(moved);
    }
    return done;
}

}  // namespace

std::size_t File::read(std::span<std::byte> buffer) {
    // The call gets no offset from done because the system moves the file position itself; done
    // only shifts the place in the buffer.
    return transfer(path_, false, buffer.size(), [&](std::size_t done, std::size_t count) {
        return ::read(handle_, buffer.data() + done, count);
    });
}

void File::write(std::span<const std::byte> data) {
    transfer(path_, true, data.size(), [&](std::size_t done, std::size_t count) {
        return ::write(handle_, data.data() + done, count);
    });
}

std::size_t File::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
    // Both the buffer and the file offset move by done: after a short first call of 100 bytes at
    // offset 4096, the next one reads at 4196. pread leaves the file position alone, so calls at
    // different offsets do not disturb one another.
    return transfer(path_, false, buffer.size(), [&](std::size_t done, std::size_t count) {
        return ::pread(handle_, buffer.data() + done, count, static_cast<off_t>(offset + done));
    });
}

void File::write_at(std::uint64_t offset, std::span<const std::byte> data) {
    // pwrite takes its place in the file from offset and done, so it neither uses nor moves the
    // position that write works with.
    transfer(path_, true, data.size(), [&](std::size_t done, std::size_t count) {
        return ::pwrite(handle_, data.data() + done, count, static_cast<off_t>(offset + done));
    });
}

void File::close() {
    if (handle_ == kNoHandle) {
        return;
    }
    // The handle is given up before the system call, so when closing throws the object already
    // counts as closed, and the destructor does not close a number that may by then belong to
    // another file.
    const int fd = std::exchange(handle_, kNoHandle);
    // the descriptor is gone even when close reports EINTR, so it is never retried
    if (::close(fd) != 0 && errno != EINTR) {
        throw_os_error(errno, "Cannot close " + quoted(path_));
    }
}

namespace {

// Closes fd when owned, and reports a failure of the flush rather than of the close.
void flush_descriptor(int fd, const std::filesystem::path& path, bool owned) {
    int synced;
    // An interrupted flush has not promised anything yet, so it is asked for again.
    do {
        synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    // Saved before the close below, which may overwrite errno.
    const int error = errno;
    if (owned) {
        ::close(fd);
    }
    if (synced != 0) {
        throw_os_error(error, "Cannot flush " + quoted(path) + " to the disk");
    }
}

}  // namespace

void File::sync() {
    flush_descriptor(handle_, path_, false);
}

void sync_file(const std::filesystem::path& path) {
    // fsync needs any open descriptor, and reading is what permissions allow most often
    int fd = open_descriptor(path, O_RDONLY);
    // Write access serves fsync as well, so a write-only file needs no change of its permissions.
    if (fd < 0 && errno == EACCES) {
        fd = open_descriptor(path, O_WRONLY);
    }
    struct stat status;
    // Reached when neither open was allowed. A file with mode 0000, for example, becomes 0400 just
    // long enough to be opened and then gets 0000 back; the open descriptor stays usable because
    // permissions are checked at the open.
    if (fd < 0 && errno == EACCES && ::stat(path.c_str(), &status) == 0) {
        // a file its owner may neither read nor write, as a copy of someone else's can be
        if (::chmod(path.c_str(), (status.st_mode | S_IRUSR) & 07777) == 0) {
            fd = open_descriptor(path, O_RDONLY);
            // Keeps the reason of the failed open, since restoring the mode may change errno and
            // the check below reports it.
            const int error = errno;
            ::chmod(path.c_str(), status.st_mode & 07777);
            errno = error;
        }
    }
    if (fd < 0) {
        throw_os_error(errno, "Cannot flush " + quoted(path) + " to the disk");
    }
    // Hands over the descriptor, which is closed there whether or not the flush succeeds.
    flush_descriptor(fd, path, true);
}

void start_flush(const std::filesystem::path& path) noexcept {
#ifdef __linux__
    // Failures are dropped on purpose, as this is only a hint. In the call below, offset 0 with
    // length 0 means the whole file, and the WRITE flag starts the writing without waiting for it
    // to finish.
    const int fd = open_descriptor(path, O_RDONLY);
    if (fd >= 0) {
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        ::close(fd);
    }
#else
    (void)path;
#endif
}

void sync_folder(const std::filesystem::path& folder) {
    const int fd = open_descriptor(folder, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        throw_os_error(errno, "Cannot flush " + quoted(folder) + " to the disk");
    }
    try {
        // flush_descriptor owns fd and closes it before it throws, so the handler has nothing to
        // release.
        flush_descriptor(fd, folder, true);
    } catch (const std::system_error& failure) {
        // some file systems cannot flush a folder and say so: nothing to wait for there
        if (failure.code() != std::errc::invalid_argument) {
            throw;
        }
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The system swaps the name in one step: others see either the old file or the new one at to.
    // It works only within one file system; across two it fails, and no copy is made instead.
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw_os_error(errno, "Cannot replace " + quoted(to) + " with " + quoted(from));
    }
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
    struct stat status;
    // stat follows links, so a link and its target give the same identity; a dangling link gives
    // nothing.
    if (::stat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    // An inode number is unique only within its file system, hence the pair with the device
    // number.
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino)};
}

bool same_file_system(const std::filesystem::path& first, const std::filesystem::path& second) {
    struct stat first_status;
    struct stat second_status;
    if (::stat(first.c_str(), &first_status) != 0) {
        throw_os_error(errno, "Cannot look at " + quoted(first));
    }
    if (::stat(second.c_str(), &second_status) != 0) {
        throw_os_error(errno, "Cannot look at " + quoted(second));
    }
    // Free space belongs to the file system, and equal device numbers mean that both paths draw on
    // the same one.
    return first_status.st_dev == second_status.st_dev;
}

// An advisory lock on the folder itself: whoever asks for it again, in this process or another,
// is refused until the holder closes it or ends.
std::optional<FolderHold> FolderHold::try_hold(const std::filesystem::path& folder) {
    // O_NOFOLLOW with O_DIRECTORY makes a link to a folder fail here, so the hold is on the folder
    // that bears this name.
    const int fd = open_descriptor(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) {
        throw_os_error(errno, "Cannot open " + quoted(folder));
    }
    // Made before the lock is asked for, so that each way out below closes the descriptor.
    FolderHold hold(fd, folder);
    int locked;
    do {
        // The lock belongs to this opening of the folder, not to the process, which is why a
        // second try_hold within the same process is refused too. LOCK_NB turns waiting into
        // EWOULDBLOCK.
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        throw_os_error(errno, "Cannot lock " + quoted(folder));
    }
    return hold;
}

void FolderHold::release() noexcept {
    // Closing the descriptor is what drops the lock. The handle is reset on the way, so a second
    // release, or the destructor after one, does nothing.
    if (handle_ != File::kNoHandle) {
        ::close(std::exchange(handle_, File::kNoHandle));
    }
}

namespace {

// 0, or the reason the folder keeps its name: EEXIST when to is taken. Never replaces what is at
// to, where the system can refuse to; elsewhere it looks first, and the fresh name's randomness
// does the rest.
int rename_unless_taken(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    // Any other error, a taken name included, is a real answer and goes back to the caller; only
    // these two mean that the system cannot do a rename that refuses to replace.
    if (errno != EINVAL && errno != ENOSYS) {
        return errno;
    }
    // a file system that cannot refuse
#endif
    struct stat status;
    // lstat sees a link itself, so even a dangling link counts as a taken name.
    if (::lstat(to.c_str(), &status) == 0) {
        return EEXIST;
    }
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

// By the folder's name: in the temporary location only its owner may rename what is there, and a
// run renames only what it holds, so the name still leads to the held folder.
std::filesystem::path FolderHold::rename_to_fresh_name(std::string_view name_prefix) {
    for (int attempt = 0;; ++attempt) {
        // The new name stays in the same parent, so the rename never has to cross file systems on
        // its way.
        auto candidate = folder_.parent_path() / (std::string(name_prefix) +
                                                  random_hex(static_cast<int>(kFreshNameDigits)));
        const int error = rename_unless_taken(folder_, candidate);
        if (error == 0) {
            // Updated only after the rename has succeeded: remove_empty_folder works by folder_,
            // so a failed rename must leave the old path in it.
            folder_ = std::move(candidate);
            return folder_;
        }
        // A name that is taken, reported as either of these two errors, earns a new random name;
        // anything else would not improve with another one.
        if ((error != EEXIST && error != ENOTEMPTY) || attempt == kNameAttempts) {
            throw_os_error(error, "Cannot rename " + quoted(folder_));
        }
    }
}

// The lock stays until the folder is gone: a run that meanwhile opened it by its name gets its
// lock only on a folder without a name, and finds nothing in it.
void FolderHold::remove_empty_folder() {
    const int removed = ::rmdir(folder_.c_str());
    // Saved before release, whose close may change errno.
    const int error = errno;
    release();
    if (removed != 0) {
        throw_os_error(error, "Cannot remove " + quoted(folder_));
    }
}

bool owned_by_this_user(const std::filesystem::path& path) {
    struct stat status;
    // A path that cannot be looked at counts as not owned. The effective user is compared, since
    // that is the one the system gives to files this process creates.
    return ::lstat(path.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

bool kernel_copy_available() noexcept {
#ifdef __linux__
    // Tells only that the call exists on this system; whether it serves a given pair of files
    // shows in copy_by_kernel when the copy is tried.
    return true;
#else
    return false;
#endif
}

namespace file_io_detail {

std::uint64_t copy_by_system(const File& source, std::uint64_t source_offset, File& target,
                             std::uint64_t target_offset, std::uint64_t length, bool may_decline) {
#ifdef __linux__
    return copy_by_kernel(source, source_offset, target, target_offset, length, may_decline);
#else
    (void)source, (void)source_offset, (void)target, (void)target_offset, (void)length,
        (void)may_decline;
    // With 0 copied, copy_range reads and writes the whole length.
    return 0;
#endif
}

}  // namespace file_io_detail

std::filesystem::path create_private_folder(const std::filesystem::path& parent,
                                            std::string_view name_prefix) {
    // the same names as on Windows, so that one pattern tells this program's folders
    for (int attempt = 0;; ++attempt) {
        auto candidate =
            parent / (std::string(name_prefix) + random_hex(static_cast<int>(kFreshNameDigits)));
        // mkdir fails when anything bears the name, so creating is itself the check, with no gap
        // in which another process could take the name. Mode 0700 applies from the start.
        if (::mkdir(candidate.c_str(), 0700) == 0) {
            return candidate;
        }
        if (errno != EEXIST || attempt == kNameAttempts) {
            throw_os_error(errno, "Cannot create a folder in " + quoted(parent));
        }
    }
}

std::filesystem::path create_private_file(const std::filesystem::path& parent,
                                          std::string_view name_prefix,
                                          std::string_view name_suffix) {
    for (int attempt = 0;; ++attempt) {
        const auto candidate =
            parent / (std::string(name_prefix) + random_hex(16) + std::string(name_suffix));
        // O_EXCL makes taking the name and creating the file one step. The descriptor is closed
        // right away because callers get a path, not an open file.
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        if (errno != EEXIST || attempt == kNameAttempts) {
            throw_os_error(errno, "Cannot create a file in " + quoted(parent));
        }
    }
}

void copy_time_and_permissions(const File& from, File& to) {
    struct stat status;
    if (::fstat(from.native_handle(), &status) != 0) {
        throw_os_error(errno, "Cannot read the time of " + quoted(from.path()));
    }
    // The first entry is the access time, which UTIME_OMIT leaves as it is; the second is the time
    // of last change.
    const struct timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    if (::futimens(to.native_handle(), times) != 0) {
        throw_os_error(errno, "Cannot set the time of " + quoted(to.path()));
    }
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky:
    // 0100644 becomes 0644. Unlike the mode given at creation, this one is not narrowed by the
    // umask.
    if (::fchmod(to.native_handle(), status.st_mode & 07777) != 0) {
        throw_os_error(errno, "Cannot set the permissions of " + quoted(to.path()));
    }
}

bool is_link(const std::filesystem::path& path) noexcept {
    struct stat status;
    // lstat looks at the name itself; stat would describe the target and never show a link. A path
    // that cannot be looked at is reported as no link.
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) noexcept {
    try {
        std::error_code error;
        // canonical needs the whole path to exist, so a missing file or a dangling link ends as
        // nothing.
        std::filesystem::path resolved = std::filesystem::canonical(path, error);
        if (error) {
            return std::nullopt;
        }
        return resolved;
    } catch (...) {
        // Building a path may still throw, for instance when memory runs out, and leaving a
        // noexcept function that way would end the process.
        return std::nullopt;
    }
}

}  // namespace patch_app

// ---- folders held open ----

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif
#include <dirent.h>

#include <atomic>
#include <vector>

namespace patch_app {

namespace {

[[noreturn]] void throw_name_error(int error, const std::string& what,
                                   const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " " + quoted(path));
}

// One name only: anything that would walk elsewhere is no name in the folder.
const char* checked_name(const std::filesystem::path& name) {
    // Guards the calls that work relative to an open folder: ".." or "a/b" would let them reach
    // outside it. The returned pointer points into name, so name must outlive its use.
    const std::string& text = name.native();
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos) {
        throw std::system_error(EINVAL, std::generic_category(), "Not a name " + quoted(name));
    }
    return text.c_str();
}

// A link at name when the open failed: the link, not whatever else the system said.
int refined_open_error(int folder, const char* name, int error) {
    struct stat status;
    // With O_DIRECTORY in the flags, opening a link can fail as "not a directory", which would
    // hide the real reason. This second look affects only the error reported, since nothing was
    // opened.
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
        return ELOOP;
    }
    return error;
}

#ifdef SYS_openat2
// Shared by all threads. Relaxed order is enough because the flag guards no other data: a thread
// that misses the change just makes one more call that fails.
std::atomic<bool> openat2_missing{false};
#endif

// Opens the folder at name below folder without following a link or entering a mount.
int open_folder_below(int folder, const char* name) {
#ifdef SYS_openat2
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        // The kernel enforces these while it resolves the name, in one step with the open: nothing
        // outside folder, no link, no other mount.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
        long fd;
        // EAGAIN can come back when a rename or mount elsewhere disturbs the lookup, so it is
        // retried like an interruption.
        do {
            fd = ::syscall(SYS_openat2, folder, name, &how, sizeof how);
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        if (fd >= 0) {
            return static_cast<int>(fd);
        }
        // an older kernel, or a sandbox that forbids the call
        if (errno != ENOSYS && errno != EPERM) {
            // A real refusal, such as a link or a mount. Falling through to the weaker call below
            // would ask again what the kernel has already answered.
            return -1;
        }
        // Later calls skip straight to openat instead of failing here first each time.
        openat2_missing.store(true, std::memory_order_relaxed);
    }
#endif
    int fd;
    do {
        fd = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return -1;
    }
    // openat has no rule about mounts, so the devices of both folders are compared after the open.
    struct stat outer {};
    struct stat inner {};
    const bool looked = ::fstat(folder, &outer) == 0 && ::fstat(fd, &inner) == 0;
    if (!looked || outer.st_dev != inner.st_dev) {
        // EXDEV is also what openat2 reports for a mount, so callers see one code by either route.
        // It is kept in a local because the close below may change errno.
        const int error = looked ? EXDEV : errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

FileIdentity identity_from(const struct stat& status) {
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

Folder Folder::open(const std::filesystem::path& path) {
    // O_NOFOLLOW is left out here alone among the folder opens of this class: the user's own path
    // may lead through links, and later work starts from the descriptor rather than the path.
    const int fd = open_descriptor(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        throw_os_error(errno, "Cannot open " + quoted(path));
    }
    return Folder(fd, path);
}

void Folder::close() noexcept {
    // Closing also ends a lock taken by try_lock, which belongs to the open folder. Calling this
    // again is harmless because the handle has been reset.
    if (handle_ != File::kNoHandle) {
        ::close(std::exchange(handle_, File::kNoHandle));
    }
}

Folder Folder::open_folder(const std::filesystem::path& relative, bool create) const {
    // Starts from a duplicate, since at closes its handle when it moves on and this folder must
    // stay open. A failed duplication gives -1, which is kNoHandle, so is_open tells. An empty
    // relative returns this duplicate.
    Folder at(::fcntl(handle_, F_DUPFD_CLOEXEC, 0), path_);
    if (!at.is_open()) {
        throw_os_error(errno, "Cannot open " + quoted(path_));
    }
    for (const std::filesystem::path& component : relative) {
        // A trailing slash yields an empty component: "a/b/" is walked as "a", "b" and "".
        if (component.empty() || component == ".") {
            continue;
        }
        const char* name = checked_name(component);
        const std::filesystem::path shown = at.path_ / component;
        // EEXIST is accepted whether the folder was there before or another process just made it;
        // if the name holds something other than a folder, the open below refuses it.
        if (create && ::mkdirat(at.handle_, name, 0777) != 0 && errno != EEXIST) {
            throw_name_error(errno, "Cannot create", shown);
        }
        const int fd = open_folder_below(at.handle_, name);
        if (fd < 0) {
            throw_name_error(refined_open_error(at.handle_, name, errno), "Cannot open", shown);
        }
        // The assignment closes the level above only now, after the level below it is open: for
        // "a/b", b is opened through a, and then a is let go.
        at = Folder(fd, shown);
    }
    return at;
}

EntryKind Folder::kind_of(const std::filesystem::path& name) const noexcept {
    struct stat status;
    // Any failure to look, not just a missing name, reads as none.
    if (::fstatat(handle_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return EntryKind::none;
    }
    // Links can show here only because of AT_SYMLINK_NOFOLLOW; without it, a link to a folder
    // would be taken for a folder, and remove_all would try to enter it.
    if (S_ISLNK(status.st_mode)) {
        return EntryKind::link;
    }
    if (S_ISDIR(status.st_mode)) {
        return EntryKind::folder;
    }
    return S_ISREG(status.st_mode) ? EntryKind::file : EntryKind::other;
}

FileIdentity Folder::identity() const {
    struct stat status;
    if (::fstat(handle_, &status) != 0) {
        throw_os_error(errno, "Cannot look at " + quoted(path_));
    }
    return identity_from(status);
}

std::optional<FileIdentity> Folder::identity_of(const std::filesystem::path& name) const noexcept {
    struct stat status;
    // Does not follow a link, unlike file_identity, so for a link the two give different answers.
    if (::fstatat(handle_, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return identity_from(status);
}

std::vector<std::filesystem::path> Folder::names() const {
    // the listing takes a descriptor of its own, which closedir closes
    const int fd = ::openat(handle_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
    if (listing == nullptr) {
        // fdopendir takes the descriptor over only when it succeeds, so after a failure it is
        // closed here, with the reason saved first.
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        throw_os_error(error, "Cannot list " + quoted(path_));
    }
    std::vector<std::filesystem::path> names;
    while (const dirent* entry = ::readdir(listing)) {
        // Copied because the entry may be overwritten by the next readdir.
        const std::string name = entry->d_name;
        // remove_all descends into each name listed here, and "." would lead it back into the same
        // folder again and again.
        if (name != "." && name != "..") {
            names.emplace_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

namespace {

File create_relative(int folder, const std::filesystem::path& folder_path,
                     const std::filesystem::path& name, mode_t mode) {
    const char* text = checked_name(name);
    int fd;
    do {
        // O_EXCL makes creation fail when anything bears the name, a link included. The umask may
        // still take bits from mode, but never adds any.
        fd = ::openat(folder, text, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_os_error(errno, "Cannot create " + quoted(folder_path / name));
    }
    return File::from_handle(fd, folder_path / name);
}

}  // namespace

File Folder::create_file(const std::filesystem::path& name) const {
    return create_relative(handle_, path_, name, 0666);
}

File Folder::create_private_file(const std::filesystem::path& name) const {
    return create_relative(handle_, path_, name, 0600);
}

File Folder::open_file(const std::filesystem::path& name) const {
    int fd;
    do {
        // As in open_ordinary_for_reading, O_NONBLOCK keeps a pipe at this name from holding up
        // the open until a writer appears.
        fd = ::openat(handle_, checked_name(name), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_os_error(errno, "Cannot open " + quoted(path_ / name) + " for reading");
    }
    // Owns the descriptor before the checks, so the throws below close it.
    File file = File::from_handle(fd, path_ / name);
    struct stat status;
    // A folder can be opened for reading, so it gets this far and is refused here as not_a_file,
    // where File::open_for_reading reports EISDIR.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::system_error(FileIoError::not_a_file,
                                "Cannot open " + quoted(path_ / name) + " for reading");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw_os_error(errno, "Cannot open " + quoted(path_ / name) + " for reading");
    }
    return file;
}

// POSIX removes a read-only file as any other: no permission is changed on the way, so none
// reaches what a link names.
void Folder::remove_file(const std::filesystem::path& name) const {
    // Without AT_REMOVEDIR the call does not remove folders, which is why remove_all asks kind_of
    // first and sends folders to remove_empty_folder.
    if (::unlinkat(handle_, checked_name(name), 0) != 0) {
        throw_os_error(errno, "Cannot remove " + quoted(path_ / name));
    }
}

void Folder::remove_empty_folder(const std::filesystem::path& name) const {
    // The system refuses a folder that still has entries. remove_all relies on this: whatever
    // could not be removed inside keeps the folder, and the throw becomes its false.
    if (::unlinkat(handle_, checked_name(name), AT_REMOVEDIR) != 0) {
        throw_os_error(errno, "Cannot remove " + quoted(path_ / name));
    }
}

void Folder::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    // Both names are looked up in the open folder, so the rename stays within it even if the
    // folder itself has been moved or its path now leads elsewhere.
    if (::renameat(handle_, checked_name(from), handle_, checked_name(to)) != 0) {
        throw_os_error(errno,
                       "Cannot replace " + quoted(path_ / to) + " with " + quoted(path_ / from));
    }
}

void Folder::rename_new(const std::filesystem::path& from, const std::filesystem::path& to) const {
    // Both names are checked before anything is touched, so a bad one throws with the folder
    // unchanged.
    const char* from_name = checked_name(from);
    const char* to_name = checked_name(to);
#ifdef RENAME_NOREPLACE
    if (::renameat2(handle_, from_name, handle_, to_name, RENAME_NOREPLACE) == 0) {
        return;
    }
    // A name already taken arrives here as EEXIST and is thrown as std::errc::file_exists. The two
    // errors let through mean that the flag is not supported, and lead to the link-and-unlink way,
    // in which both names lead to the same file for a moment.
    if (errno != EINVAL && errno != ENOSYS) {
        throw_os_error(errno, "Cannot rename " + quoted(path_ / from));
    }
#endif
    // a file system that cannot refuse: a link makes the second name, which then fails if taken
    if (::linkat(handle_, from_name, handle_, to_name, 0) != 0) {
        throw_os_error(errno, "Cannot rename " + quoted(path_ / from));
    }
    ::unlinkat(handle_, from_name, 0);
}

void Folder::sync() const {
    int synced;
    do {
        // Works through the open folder, so it reaches the folder that was written to even when
        // its path has since changed, unlike sync_folder, which opens by path.
        synced = ::fsync(handle_);
    } while (synced != 0 && errno == EINTR);
    // some file systems cannot flush a folder and say so: nothing to wait for there
    if (synced != 0 && errno != EINVAL) {
        throw_os_error(errno, "Cannot flush " + quoted(path_) + " to the disk");
    }
}

bool Folder::try_lock() {
    int locked;
    do {
        // The lock belongs to this opening of the folder: another Folder opened on it separately
        // is refused, even in the same process. It needs no handle beyond handle_, so lock_ stays
        // empty here.
        locked = ::flock(handle_, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            return false;
        }
        throw_os_error(errno, "Cannot lock " + quoted(path_));
    }
    return true;
}

File duplicate(const File& file) {
    // Both descriptors share one file position, so a read or write through one moves the other;
    // read_at and write_at are not affected. F_DUPFD_CLOEXEC keeps the new one from started
    // programs, which a plain dup would not.
    const int fd = ::fcntl(file.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        throw_os_error(errno, "Cannot open " + quoted(file.path()) + " again");
    }
    return File::from_handle(fd, file.path());
}

FileIdentity identity_of(const File& file) {
    struct stat status;
    // Uses the open file, so the identity stays right after the file was renamed or its name was
    // given to another.
    if (::fstat(file.native_handle(), &status) != 0) {
        throw_os_error(errno, "Cannot look at " + quoted(file.path()));
    }
    return identity_from(status);
}

}  // namespace patch_app

namespace patch_app {

// The result is ignored, as with the overload taking a path: the data reaches the disk for certain
// only through a later sync.
void start_flush(const File& file) noexcept {
#ifdef __linux__
    ::sync_file_range(file.native_handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
#endif
}

}  // namespace patch_app

namespace patch_app {

bool writable_by_others_unguarded(const std::filesystem::path& folder) noexcept {
    struct stat status;
    if (::stat(folder.c_str(), &status) != 0) {
        return false;
    }
    // Write permission for the group counts as well as for everyone: 0775 and 0777 give true, 0755
    // gives false, and 01777, the usual mode of /tmp, gives false through the sticky bit.
    const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return others_write && (status.st_mode & S_ISVTX) == 0;
}

std::filesystem::path user_cache_folder() {
    // The first character decides: an empty value or a relative one such as "cache" is passed over
    // as if unset, so the result never depends on the current folder.
    if (const char* cache = ::getenv("XDG_CACHE_HOME"); cache != nullptr && cache[0] == '/') {
        return cache;
    }
    if (const char* home = ::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".cache";
    }
    // With neither variable usable the path is empty, and callers must check for that before
    // joining a name to it, which would give a relative path.
    return {};
}

}  // namespace patch_app
