#include "engine/file_io.hpp"

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace patch_app {

std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(reinterpret_cast<const char*>(utf8.data()), utf8.size());
}

namespace {

// One system call moves at most this much, which every platform accepts as a count.
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;
// The read-and-write copy never holds more than this in memory.
constexpr std::size_t kCopyBufferSize = std::size_t{4} << 20;

std::string quoted(const std::filesystem::path& path) {
    std::string text = path_to_utf8(path);
    text.insert(text.begin(), '\'');
    text.push_back('\'');
    return text;
}

std::string unique_suffix() {
    static const char kDigits[] = "0123456789abcdef";
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string suffix = ".";
    for (int i = 0; i < 12; ++i) {
        suffix += kDigits[digit(random)];
    }
    return suffix + ".tmp";
}

#ifdef _WIN32

[[noreturn]] void throw_os_error(DWORD error, const std::string& what) {
    throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// Shares everything, as POSIX does: a file being written can be read at the same time, and a
// reader does not lock the file against the program that wrote it.
HANDLE open_handle(const std::filesystem::path& path, DWORD access, DWORD disposition) {
    HANDLE handle =
        ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// Windows refuses to open a folder as a file with "Access denied"; the folder is the clearer
// reason, and the same one POSIX gives.
[[noreturn]] void throw_open_error(DWORD error, const std::filesystem::path& path,
                                   const std::string& what) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw std::system_error(EISDIR, std::generic_category(), what);
    }
    throw_os_error(error, what);
}

#else

[[noreturn]] void throw_os_error(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

int open_descriptor(const std::filesystem::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

#endif

}  // namespace

File::File(Handle handle, std::filesystem::path path) noexcept
    : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        try {
            close();
        } catch (...) {
            // the old file is being dropped; its late failure has no one to go to
        }
        handle_ = std::exchange(other.handle_, kNoHandle);
        path_ = std::move(other.path_);
    }
    return *this;
}

File::~File() {
    try {
        close();
    } catch (...) {
        // a destructor cannot report; writers close explicitly first
    }
}

bool File::is_open() const noexcept {
    return handle_ != kNoHandle;
}

#ifdef _WIN32

File File::open_for_reading(const std::filesystem::path& path) {
    HANDLE handle = open_handle(path, GENERIC_READ, OPEN_EXISTING);
    if (handle == nullptr) {
        const DWORD error = ::GetLastError();
        throw_open_error(error, path, "Cannot open " + quoted(path) + " for reading");
    }
    return File(handle, path);
}

File File::create_for_writing(const std::filesystem::path& path) {
    HANDLE handle = open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    if (handle == nullptr) {
        const DWORD error = ::GetLastError();
        throw_open_error(error, path, "Cannot create " + quoted(path));
    }
    return File(handle, path);
}

File File::create_unique_beside(const std::filesystem::path& target) {
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path candidate = target;
        candidate += path_from_utf8(unique_suffix());
        HANDLE handle = open_handle(candidate, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        if (handle != nullptr) {
            return File(handle, candidate);
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS || attempt == 100) {
            throw_os_error(error, "Cannot create a temporary file beside " + quoted(target));
        }
    }
}

std::uint64_t File::size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_, &size)) {
        throw_os_error(::GetLastError(), "Cannot get the size of " + quoted(path_));
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::size_t File::read(std::span<std::byte> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const auto step = static_cast<DWORD>(std::min(buffer.size() - done, kMaxTransfer));
        DWORD got = 0;
        if (!::ReadFile(handle_, buffer.data() + done, step, &got, nullptr)) {
            throw_os_error(::GetLastError(), "Cannot read " + quoted(path_));
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

void File::write(std::span<const std::byte> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto step = static_cast<DWORD>(std::min(data.size() - done, kMaxTransfer));
        DWORD put = 0;
        if (!::WriteFile(handle_, data.data() + done, step, &put, nullptr)) {
            throw_os_error(::GetLastError(), "Cannot write " + quoted(path_));
        }
        done += put;
    }
}

std::size_t File::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const auto step = static_cast<DWORD>(std::min(buffer.size() - done, kMaxTransfer));
        const std::uint64_t position = offset + done;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD got = 0;
        if (!::ReadFile(handle_, buffer.data() + done, step, &got, &at)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_HANDLE_EOF) {
                break;
            }
            throw_os_error(error, "Cannot read " + quoted(path_));
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

void File::write_at(std::uint64_t offset, std::span<const std::byte> data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto step = static_cast<DWORD>(std::min(data.size() - done, kMaxTransfer));
        const std::uint64_t position = offset + done;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        DWORD put = 0;
        if (!::WriteFile(handle_, data.data() + done, step, &put, &at)) {
            throw_os_error(::GetLastError(), "Cannot write " + quoted(path_));
        }
        done += put;
    }
}

void File::close() {
    if (handle_ == kNoHandle) {
        return;
    }
    HANDLE handle = std::exchange(handle_, kNoHandle);
    if (!::CloseHandle(handle)) {
        throw_os_error(::GetLastError(), "Cannot close " + quoted(path_));
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (::MoveFileExW(from.c_str(), to.c_str(), kFlags)) {
        return;
    }
    DWORD error = ::GetLastError();
    // Windows refuses to replace a read-only file; the attribute goes with the file replaced,
    // and comes back if the replacing fails after all
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        ::SetFileAttributesW(to.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (::MoveFileExW(from.c_str(), to.c_str(), kFlags)) {
            return;
        }
        error = ::GetLastError();
        ::SetFileAttributesW(to.c_str(), attributes);
    }
    throw_os_error(error, "Cannot replace " + quoted(to) + " with " + quoted(from));
}

namespace {

DWORD volume_serial_number(const std::filesystem::path& path) {
    // a folder opens only with backup semantics; nothing is read or written through the handle
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw_os_error(::GetLastError(), "Cannot look at " + quoted(path));
    }
    BY_HANDLE_FILE_INFORMATION information;
    const BOOL got = ::GetFileInformationByHandle(handle, &information);
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!got) {
        throw_os_error(error, "Cannot look at " + quoted(path));
    }
    return information.dwVolumeSerialNumber;
}

}  // namespace

bool same_file_system(const std::filesystem::path& first, const std::filesystem::path& second) {
    return volume_serial_number(first) == volume_serial_number(second);
}

#else

File File::open_for_reading(const std::filesystem::path& path) {
    const int fd = open_descriptor(path, O_RDONLY);
    if (fd < 0) {
        throw_os_error(errno, "Cannot open " + quoted(path) + " for reading");
    }
    File file(fd, path);
    struct stat status;
    if (::fstat(fd, &status) != 0) {
        throw_os_error(errno, "Cannot open " + quoted(path) + " for reading");
    }
    // opening a folder succeeds on POSIX; reading it would fail later and less clearly
    if (S_ISDIR(status.st_mode)) {
        throw_os_error(EISDIR, "Cannot open " + quoted(path) + " for reading");
    }
    return file;
}

File File::create_for_writing(const std::filesystem::path& path) {
    const int fd = open_descriptor(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        throw_os_error(errno, "Cannot create " + quoted(path));
    }
    return File(fd, path);
}

File File::create_unique_beside(const std::filesystem::path& target) {
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path candidate = target;
        candidate += unique_suffix();
        const int fd = open_descriptor(candidate, O_WRONLY | O_CREAT | O_EXCL);
        if (fd >= 0) {
            return File(fd, candidate);
        }
        if (errno != EEXIST || attempt == 100) {
            throw_os_error(errno, "Cannot create a temporary file beside " + quoted(target));
        }
    }
}

std::uint64_t File::size() const {
    struct stat status;
    if (::fstat(handle_, &status) != 0) {
        throw_os_error(errno, "Cannot get the size of " + quoted(path_));
    }
    return static_cast<std::uint64_t>(status.st_size);
}

namespace {

// Repeats a read call until the buffer is full or the file ends; interrupted calls are retried.
template <typename ReadCall>
std::size_t read_fully(std::span<std::byte> buffer, const std::filesystem::path& path,
                       ReadCall read_call) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got =
            read_call(buffer.data() + done, std::min(buffer.size() - done, kMaxTransfer), done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, "Cannot read " + quoted(path));
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// Repeats a write call until everything is written; short and interrupted writes go on.
template <typename WriteCall>
void write_fully(std::span<const std::byte> data, const std::filesystem::path& path,
                 WriteCall write_call) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t put =
            write_call(data.data() + done, std::min(data.size() - done, kMaxTransfer), done);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_os_error(errno, "Cannot write " + quoted(path));
        }
        if (put == 0) {
            throw_os_error(EIO, "Cannot write " + quoted(path));
        }
        done += static_cast<std::size_t>(put);
    }
}

}  // namespace

std::size_t File::read(std::span<std::byte> buffer) {
    return read_fully(buffer, path_, [this](std::byte* at, std::size_t count, std::size_t) {
        return ::read(handle_, at, count);
    });
}

void File::write(std::span<const std::byte> data) {
    write_fully(data, path_, [this](const std::byte* at, std::size_t count, std::size_t) {
        return ::write(handle_, at, count);
    });
}

std::size_t File::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
    return read_fully(buffer, path_, [&](std::byte* at, std::size_t count, std::size_t done) {
        return ::pread(handle_, at, count, static_cast<off_t>(offset + done));
    });
}

void File::write_at(std::uint64_t offset, std::span<const std::byte> data) {
    write_fully(data, path_, [&](const std::byte* at, std::size_t count, std::size_t done) {
        return ::pwrite(handle_, at, count, static_cast<off_t>(offset + done));
    });
}

void File::close() {
    if (handle_ == kNoHandle) {
        return;
    }
    const int fd = std::exchange(handle_, kNoHandle);
    // the descriptor is gone even when close reports EINTR, so it is never retried
    if (::close(fd) != 0 && errno != EINTR) {
        throw_os_error(errno, "Cannot close " + quoted(path_));
    }
}

void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw_os_error(errno, "Cannot replace " + quoted(to) + " with " + quoted(from));
    }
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
    return first_status.st_dev == second_status.st_dev;
}

#endif

namespace {

[[noreturn]] void throw_source_ended(const File& source, std::uint64_t offset) {
    throw std::runtime_error("Unexpected end of " + quoted(source.path()) + " at offset " +
                             std::to_string(offset));
}

void copy_by_reading(const File& source, std::uint64_t source_offset, File& target,
                     std::uint64_t target_offset, std::uint64_t length) {
    std::vector<std::byte> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBufferSize)));
    std::uint64_t done = 0;
    while (done < length) {
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
        const std::size_t got = source.read_at(source_offset + done, std::span(buffer).first(step));
        if (got < step) {
            throw_source_ended(source, source_offset + done + got);
        }
        target.write_at(target_offset + done, std::span(buffer).first(step));
        done += step;
    }
}

#ifdef __linux__

// Returns how much the kernel copied before it declined the pair of files; a decline is only
// accepted when a fallback may take over, any other failure throws.
std::uint64_t copy_by_kernel(const File& source, std::uint64_t source_offset, File& target,
                             std::uint64_t target_offset, std::uint64_t length, bool may_decline) {
    auto in = static_cast<off_t>(source_offset);
    auto out = static_cast<off_t>(target_offset);
    std::uint64_t done = 0;
    while (done < length) {
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, kMaxTransfer));
        const ssize_t copied =
            ::copy_file_range(source.native_handle(), &in, target.native_handle(), &out, step, 0);
        if (copied < 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            const bool declined =
                error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL;
            if (declined && may_decline) {
                return done;
            }
            throw_os_error(error, "Cannot copy from " + quoted(source.path()) + " to " +
                                      quoted(target.path()));
        }
        if (copied == 0) {
            throw_source_ended(source, source_offset + done);
        }
        done += static_cast<std::uint64_t>(copied);
    }
    return done;
}

#endif

}  // namespace

bool kernel_copy_available() noexcept {
#ifdef __linux__
    return true;
#else
    return false;
#endif
}

void copy_range(const File& source, std::uint64_t source_offset, File& target,
                std::uint64_t target_offset, std::uint64_t length, CopyMethod method) {
    std::uint64_t done = 0;
    if (method != CopyMethod::portable) {
#ifdef __linux__
        done = copy_by_kernel(source, source_offset, target, target_offset, length,
                              method == CopyMethod::automatic);
#else
        if (method == CopyMethod::kernel) {
            throw std::system_error(
                std::make_error_code(std::errc::function_not_supported),
                "Cannot copy from " + quoted(source.path()) + " to " + quoted(target.path()));
        }
#endif
    }
    if (done < length) {
        copy_by_reading(source, source_offset + done, target, target_offset + done, length - done);
    }
}

}  // namespace patch_app
