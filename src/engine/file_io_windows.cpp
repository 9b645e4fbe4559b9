// File access on Windows: handles opened with every sharing mode, positioned I/O through
// OVERLAPPED offsets, and names as UTF-16.
#include <windows.h>
// after windows.h, which it needs
#include <aclapi.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/file_io.hpp"
#include "engine/file_io_platform.hpp"

namespace patch_app {

using namespace file_io_detail;

namespace {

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

}  // namespace

File File::open_for_reading(const std::filesystem::path& path) {
    File file = open_anything_for_reading(path);
    // a console, a pipe or a device such as CON reads for ever or waits for its other end
    if (::GetFileType(file.native_handle()) != FILE_TYPE_DISK) {
        throw std::system_error(FileIoError::not_a_file,
                                "Cannot open " + quoted(path) + " for reading");
    }
    return file;
}

File File::open_for_reading_without_link(const std::filesystem::path& path) {
    // the reparse point itself is opened, and then refused, so that none is ever followed
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        throw_open_error(error, path, "Cannot open " + quoted(path) + " for reading");
    }
    File file(handle, path);
    BY_HANDLE_FILE_INFORMATION information{};
    if (::GetFileInformationByHandle(handle, &information) == 0) {
        throw_os_error(::GetLastError(), "Cannot open " + quoted(path) + " for reading");
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw std::system_error(ELOOP, std::generic_category(),
                                "Cannot open " + quoted(path) + " for reading");
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw std::system_error(EISDIR, std::generic_category(),
                                "Cannot open " + quoted(path) + " for reading");
    }
    if (::GetFileType(handle) != FILE_TYPE_DISK) {
        throw std::system_error(FileIoError::not_a_file,
                                "Cannot open " + quoted(path) + " for reading");
    }
    return file;
}

File File::open_anything_for_reading(const std::filesystem::path& path) {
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
        candidate += path_from_utf8("." + random_hex(12) + ".tmp");
        HANDLE handle = open_handle(candidate, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
        if (handle != nullptr) {
            return File(handle, candidate);
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS || attempt == kNameAttempts) {
            throw_os_error(error, "Cannot create a temporary file beside " + quoted(target));
        }
    }
}

File File::create_new(const std::filesystem::path& path) {
    // a new file takes its folder's access list: in the user's own profile, the user's alone
    HANDLE handle = open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (handle == nullptr) {
        throw_os_error(::GetLastError(), "Cannot create " + quoted(path));
    }
    return File(handle, path);
}

File File::create_exclusive(const std::filesystem::path& path) {
    // CREATE_NEW fails for anything at path, a link or junction too
    HANDLE handle = open_handle(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    if (handle == nullptr) {
        const DWORD error = ::GetLastError();
        throw_open_error(error, path, "Cannot create " + quoted(path));
    }
    return File(handle, path);
}

std::uint64_t File::size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_, &size)) {
        throw_os_error(::GetLastError(), "Cannot get the size of " + quoted(path_));
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

namespace {

// The one loop every read and write goes through: pieces of at most kMaxTransfer, at the file's
// own position or at offset, until everything is moved or, for a read, the file ends.
std::size_t transfer(HANDLE handle, const std::filesystem::path& path, bool writing, void* data,
                     std::size_t size, std::optional<std::uint64_t> offset) {
    std::size_t done = 0;
    while (done < size) {
        const auto step = static_cast<DWORD>(std::min(size - done, kMaxTransfer));
        OVERLAPPED at{};
        if (offset) {
            const std::uint64_t position = *offset + done;
            at.Offset = static_cast<DWORD>(position);
            at.OffsetHigh = static_cast<DWORD>(position >> 32);
        }
        OVERLAPPED* where = offset ? &at : nullptr;
        auto* piece = static_cast<std::byte*>(data) + done;
        DWORD moved = 0;
        const BOOL ok = writing ? ::WriteFile(handle, piece, step, &moved, where)
                                : ::ReadFile(handle, piece, step, &moved, where);
        if (!ok) {
            const DWORD error = ::GetLastError();
            if (!writing && error == ERROR_HANDLE_EOF) {
                break;
            }
            throw_os_error(error, (writing ? "Cannot write " : "Cannot read ") + quoted(path));
        }
        if (moved == 0) {
            if (writing) {
                throw_os_error(ERROR_WRITE_FAULT, "Cannot write " + quoted(path));
            }
            break;
        }
        done += moved;
    }
    return done;
}

}  // namespace

std::size_t File::read(std::span<std::byte> buffer) {
    return transfer(handle_, path_, false, buffer.data(), buffer.size(), std::nullopt);
}

void File::write(std::span<const std::byte> data) {
    transfer(handle_, path_, true, const_cast<std::byte*>(data.data()), data.size(), std::nullopt);
}

std::size_t File::read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
    return transfer(handle_, path_, false, buffer.data(), buffer.size(), offset);
}

void File::write_at(std::uint64_t offset, std::span<const std::byte> data) {
    transfer(handle_, path_, true, const_cast<std::byte*>(data.data()), data.size(), offset);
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

namespace {

// Windows flushes a file only through a handle that may write to it, and opens no such handle to
// a read-only file: the attribute is lifted for the opening and put back at once.
HANDLE open_for_flushing(const std::filesystem::path& path) {
    HANDLE handle = open_handle(path, GENERIC_WRITE, OPEN_EXISTING);
    if (handle != nullptr) {
        return handle;
    }
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        ::SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        handle = open_handle(path, GENERIC_WRITE, OPEN_EXISTING);
        const DWORD open_error = ::GetLastError();
        ::SetFileAttributesW(path.c_str(), attributes);
        if (handle != nullptr) {
            return handle;
        }
        throw_os_error(open_error, "Cannot flush " + quoted(path) + " to the disk");
    }
    throw_os_error(error, "Cannot flush " + quoted(path) + " to the disk");
}

}  // namespace

void File::sync() {
    if (::FlushFileBuffers(handle_)) {
        return;
    }
    const DWORD error = ::GetLastError();
    if (error != ERROR_ACCESS_DENIED) {
        throw_os_error(error, "Cannot flush " + quoted(path_) + " to the disk");
    }
    // opened for reading: the cache is the file's, not the handle's, so another handle flushes it
    sync_file(path_);
}

void sync_file(const std::filesystem::path& path) {
    HANDLE handle = open_for_flushing(path);
    const BOOL flushed = ::FlushFileBuffers(handle);
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    if (!flushed) {
        throw_os_error(error, "Cannot flush " + quoted(path) + " to the disk");
    }
}

// Windows has no request that starts the writing without waiting for it.
void start_flush(const std::filesystem::path&) noexcept {}

// replace_file moves with MOVEFILE_WRITE_THROUGH, which returns only once the new name is on the
// disk; only a folder that is not there fails, as on POSIX.
void sync_folder(const std::filesystem::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw_os_error(::GetLastError(), "Cannot flush " + quoted(folder) + " to the disk");
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw_os_error(ERROR_DIRECTORY, "Cannot flush " + quoted(folder) + " to the disk");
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

BY_HANDLE_FILE_INFORMATION file_information(const std::filesystem::path& path) {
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
    return information;
}

DWORD volume_serial_number(const std::filesystem::path& path) {
    return file_information(path).dwVolumeSerialNumber;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
    try {
        const BY_HANDLE_FILE_INFORMATION information = file_information(path);
        return FileIdentity{
            information.dwVolumeSerialNumber,
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
    } catch (...) {
        return std::nullopt;
    }
}

bool same_file_system(const std::filesystem::path& first, const std::filesystem::path& second) {
    return volume_serial_number(first) == volume_serial_number(second);
}

bool kernel_copy_available() noexcept {
    return false;
}

namespace file_io_detail {

std::uint64_t copy_by_system(const File&, std::uint64_t, File&, std::uint64_t, std::uint64_t,
                             bool) {
    return 0;
}

}  // namespace file_io_detail

// The right to delete the folder, shared with no one: whoever asks for that right again, in this
// process or another, is refused until the holder closes the handle or ends.
std::optional<FolderHold> FolderHold::try_hold(const std::filesystem::path& folder) {
    HANDLE handle = ::CreateFileW(
        folder.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            return std::nullopt;
        }
        throw_os_error(error, "Cannot open " + quoted(folder));
    }
    FolderHold hold(handle, folder);
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(handle, &information)) {
        throw_os_error(::GetLastError(), "Cannot look at " + quoted(folder));
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw_os_error(ERROR_DIRECTORY, "Cannot open " + quoted(folder));
    }
    return hold;
}

void FolderHold::release() noexcept {
    if (handle_ != File::kNoHandle) {
        ::CloseHandle(std::exchange(handle_, File::kNoHandle));
    }
}

// Through the held handle, whose right to delete is the right to rename: by its name the folder
// could not be renamed, since the hold shares that right with no one. It stays held under the new
// name.
std::filesystem::path FolderHold::rename_to_fresh_name(std::string_view name_prefix) {
    for (int attempt = 0;; ++attempt) {
        auto candidate =
            folder_.parent_path() / path_from_utf8(std::string(name_prefix) +
                                                   random_hex(static_cast<int>(kFreshNameDigits)));
        const std::wstring name = candidate.wstring();
        // the structure holds the name's first character and room for the others after it; whole
        // words keep it aligned
        std::vector<std::uint64_t> buffer(
            (sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t)) / sizeof(std::uint64_t) + 1);
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->ReplaceIfExists = FALSE;
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
        std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
        if (::SetFileInformationByHandle(
                handle_, FileRenameInfo, info,
                static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)))) {
            folder_ = std::move(candidate);
            return folder_;
        }
        const DWORD error = ::GetLastError();
        if ((error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) ||
            attempt == kNameAttempts) {
            throw_os_error(error, "Cannot rename " + quoted(folder_));
        }
    }
}

// A held folder cannot be removed by its name, and releasing it first would let another run take
// it in between: the held handle itself, which has the right to delete, marks the folder for
// removal, and the folder goes when that handle closes.
void FolderHold::remove_empty_folder() {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const BOOL marked = ::SetFileInformationByHandle(handle_, FileDispositionInfo, &disposition,
                                                     sizeof disposition);
    const DWORD error = ::GetLastError();
    release();
    if (!marked) {
        throw_os_error(error, "Cannot remove " + quoted(folder_));
    }
}

namespace {

// The user this process runs as, as the token names it; empty when it cannot be read.
std::vector<unsigned char> process_user() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return {};
    }
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    const BOOL got = size > 0 && ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    if (!got) {
        user.clear();
    }
    return user;
}

}  // namespace

// A folder in the temporary location may be anyone's where that location is shared (TMP set to
// C:\Temp, say): its owner tells.
bool owned_by_this_user(const std::filesystem::path& path) {
    const std::vector<unsigned char> user = process_user();
    if (user.empty()) {
        return false;
    }
    // the link itself, never what it names
    HANDLE handle = ::CreateFileW(
        path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                        nullptr, nullptr, nullptr, &descriptor);
    ::CloseHandle(handle);
    if (got != ERROR_SUCCESS) {
        return false;
    }
    const auto* token_user = reinterpret_cast<const TOKEN_USER*>(user.data());
    const bool mine = owner != nullptr && ::EqualSid(owner, token_user->User.Sid);
    ::LocalFree(descriptor);
    return mine;
}

std::filesystem::path create_private_folder(const std::filesystem::path& parent,
                                            std::string_view name_prefix) {
    // the temporary location on Windows lies in the user's own profile
    for (int attempt = 0;; ++attempt) {
        auto candidate = parent / path_from_utf8(std::string(name_prefix) +
                                                 random_hex(static_cast<int>(kFreshNameDigits)));
        if (::CreateDirectoryW(candidate.c_str(), nullptr)) {
            return candidate;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_ALREADY_EXISTS || attempt == kNameAttempts) {
            throw_os_error(error, "Cannot create a folder in " + quoted(parent));
        }
    }
}

std::filesystem::path create_private_file(const std::filesystem::path& parent,
                                          std::string_view name_prefix,
                                          std::string_view name_suffix) {
    for (int attempt = 0;; ++attempt) {
        auto candidate = parent / path_from_utf8(std::string(name_prefix) + random_hex(16) +
                                                 std::string(name_suffix));
        HANDLE handle = open_handle(candidate, GENERIC_WRITE, CREATE_NEW);
        if (handle != nullptr) {
            ::CloseHandle(handle);
            return candidate;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS || attempt == kNameAttempts) {
            throw_os_error(error, "Cannot create a file in " + quoted(parent));
        }
    }
}

void copy_time_and_permissions(const File& from, File& to) {
    FILE_BASIC_INFO source{};
    if (!::GetFileInformationByHandleEx(from.native_handle(), FileBasicInfo, &source,
                                        sizeof(source))) {
        throw_os_error(::GetLastError(), "Cannot read the time of " + quoted(from.path()));
    }
    FILE_BASIC_INFO target{};
    if (!::GetFileInformationByHandleEx(to.native_handle(), FileBasicInfo, &target,
                                        sizeof(target))) {
        throw_os_error(::GetLastError(), "Cannot read the time of " + quoted(to.path()));
    }
    FILE_BASIC_INFO changed{};  // zero leaves a time as it is
    changed.LastWriteTime = source.LastWriteTime;
    changed.FileAttributes = (target.FileAttributes & ~FILE_ATTRIBUTE_READONLY) |
                             (source.FileAttributes & FILE_ATTRIBUTE_READONLY);
    if (changed.FileAttributes == 0) {
        changed.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (!::SetFileInformationByHandle(to.native_handle(), FileBasicInfo, &changed,
                                      sizeof(changed))) {
        throw_os_error(::GetLastError(), "Cannot set the time of " + quoted(to.path()));
    }
}

bool is_link(const std::filesystem::path& path) noexcept {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& path) noexcept {
    try {
        // FILE_FLAG_BACKUP_SEMANTICS opens a folder; without FILE_FLAG_OPEN_REPARSE_POINT every
        // junction and link on the way is followed, as when the path is written to
        HANDLE handle =
            ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            return std::nullopt;
        }
        std::wstring name(MAX_PATH, L'\0');
        DWORD length = 0;
        for (;;) {
            length = ::GetFinalPathNameByHandleW(handle, name.data(),
                                                 static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
            if (length < name.size()) {
                break;
            }
            name.resize(length + 1);
        }
        ::CloseHandle(handle);
        if (length == 0) {
            return std::nullopt;
        }
        name.resize(length);
        // "\\?\C:\x" and "\\?\UNC\host\x" read as "C:\x" and "\\host\x"
        if (name.starts_with(L"\\\\?\\UNC\\")) {
            name.replace(0, 8, L"\\\\");
        } else if (name.starts_with(L"\\\\?\\")) {
            name.erase(0, 4);
        }
        return std::filesystem::path(name);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace patch_app

// ---- folders held open ----

namespace patch_app {

namespace {

// The native creation call, which alone opens a name relative to a folder handle. Taken from
// ntdll at run time: MinGW's import libraries need not carry it.
struct NtName {
    USHORT length;
    USHORT maximum_length;
    PWSTR buffer;
};
struct NtObjectAttributes {
    ULONG length;
    HANDLE root_directory;
    NtName* object_name;
    ULONG attributes;
    PVOID security_descriptor;
    PVOID security_quality_of_service;
};
struct NtIoStatus {
    union {
        LONG status;
        PVOID pointer;
    };
    ULONG_PTR information;
};
using NtCreateFileCall = LONG(WINAPI*)(PHANDLE, ACCESS_MASK, NtObjectAttributes*, NtIoStatus*,
                                       PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtStatusToErrorCall = ULONG(WINAPI*)(LONG);
using NtSetInformationFileCall = LONG(WINAPI*)(HANDLE, NtIoStatus*, PVOID, ULONG, ULONG);
using NtQueryDirectoryFileCall = LONG(WINAPI*)(HANDLE, HANDLE, PVOID, PVOID, NtIoStatus*, PVOID,
                                               ULONG, ULONG, BOOLEAN, NtName*, BOOLEAN);

constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpenIf = 3;
constexpr ULONG kFileDirectory = 0x1;
constexpr ULONG kFileSynchronousIo = 0x20;
constexpr ULONG kFileNonDirectory = 0x40;
constexpr ULONG kFileOpenReparsePoint = 0x00200000;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kFileDirectoryInformation = 1;
constexpr ULONG kFileRenameInformation = 10;
constexpr LONG kStatusNoMoreFiles = static_cast<LONG>(0x80000006);

template <typename Call>
Call ntdll_call(const char* name) {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return nullptr;
    }
    // through void (*)(), which any function pointer may be cast to and back
    return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, name)));
}

// Opens or creates name relative to folder, never following a reparse point at it; nothing and
// the Windows error when the system refuses.
HANDLE open_relative(HANDLE folder, const std::filesystem::path& name, ACCESS_MASK access,
                     ULONG share, ULONG disposition, ULONG options, ULONG attributes,
                     DWORD& error) {
    static const auto create = ntdll_call<NtCreateFileCall>("NtCreateFile");
    static const auto to_error = ntdll_call<NtStatusToErrorCall>("RtlNtStatusToDosError");
    if (create == nullptr || to_error == nullptr) {
        error = ERROR_CALL_NOT_IMPLEMENTED;
        return nullptr;
    }
    std::wstring text = name.wstring();
    NtName unicode{static_cast<USHORT>(text.size() * sizeof(wchar_t)),
                   static_cast<USHORT>(text.size() * sizeof(wchar_t)), text.data()};
    NtObjectAttributes object{sizeof(NtObjectAttributes), folder,  &unicode,
                              kObjCaseInsensitive,        nullptr, nullptr};
    NtIoStatus status{};
    HANDLE handle = nullptr;
    const LONG result =
        create(&handle, access | SYNCHRONIZE, &object, &status, nullptr, attributes, share,
               disposition, options | kFileSynchronousIo | kFileOpenReparsePoint, nullptr, 0);
    if (result < 0) {
        error = to_error(result);
        return nullptr;
    }
    return handle;
}

const wchar_t* checked_name(const std::filesystem::path& name) {
    const std::wstring& text = name.native();
    if (text.empty() || text == L"." || text == L".." ||
        text.find_first_of(L"\\/:") != std::wstring::npos) {
        throw std::system_error(EINVAL, std::generic_category(), "Not a name " + quoted(name));
    }
    return text.c_str();
}

BY_HANDLE_FILE_INFORMATION information_of(HANDLE handle, const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!::GetFileInformationByHandle(handle, &information)) {
        throw_os_error(::GetLastError(), "Cannot look at " + quoted(path));
    }
    return information;
}

FileIdentity identity_from(const BY_HANDLE_FILE_INFORMATION& information) {
    return {information.dwVolumeSerialNumber,
            (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow};
}

// A reparse point is a link, a junction or a mounted volume alike: each could lead anywhere.
void refuse_reparse_point(HANDLE handle, HANDLE parent, const std::filesystem::path& path) {
    const BY_HANDLE_FILE_INFORMATION information = information_of(handle, path);
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::CloseHandle(handle);
        throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                                "Cannot open " + quoted(path));
    }
    if (parent != nullptr &&
        information.dwVolumeSerialNumber != information_of(parent, path).dwVolumeSerialNumber) {
        ::CloseHandle(handle);
        throw std::system_error(std::make_error_code(std::errc::cross_device_link),
                                "Cannot open " + quoted(path));
    }
}

// Sets the read-only attribute of an open file, or takes it away.
bool set_read_only(HANDLE handle, bool read_only) {
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        return false;
    }
    const DWORD attributes = read_only ? basic.FileAttributes | FILE_ATTRIBUTE_READONLY
                                       : basic.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    return ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

// The native call, not SetFileInformationByHandle: that one may turn a name meant relative to
// RootDirectory into a full path from the working folder, which the system then refuses.
bool rename_by_handle(HANDLE file, HANDLE folder, const std::filesystem::path& to, bool replace) {
    static const auto set_information =
        ntdll_call<NtSetInformationFileCall>("NtSetInformationFile");
    static const auto to_error = ntdll_call<NtStatusToErrorCall>("RtlNtStatusToDosError");
    if (set_information == nullptr || to_error == nullptr) {
        ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    const std::wstring name = to.wstring();
    std::vector<std::uint64_t> buffer(
        (sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t)) / sizeof(std::uint64_t) + 1);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = folder;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    NtIoStatus status{};
    const LONG result = set_information(file, &status, info,
                                        static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)),
                                        kFileRenameInformation);
    if (result < 0) {
        ::SetLastError(to_error(result));
        return false;
    }
    return true;
}

}  // namespace

Folder Folder::open(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(
        path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw_os_error(::GetLastError(), "Cannot open " + quoted(path));
    }
    Folder folder(handle, path);
    if ((information_of(handle, path).dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw_os_error(ERROR_DIRECTORY, "Cannot open " + quoted(path));
    }
    return folder;
}

void Folder::close() noexcept {
    if (lock_ != File::kNoHandle) {
        ::CloseHandle(std::exchange(lock_, File::kNoHandle));
    }
    if (handle_ != File::kNoHandle) {
        ::CloseHandle(std::exchange(handle_, File::kNoHandle));
    }
}

Folder Folder::open_folder(const std::filesystem::path& relative, bool create) const {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), handle_, ::GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS)) {
        throw_os_error(::GetLastError(), "Cannot open " + quoted(path_));
    }
    Folder at(copy, path_);
    for (const std::filesystem::path& component : relative) {
        if (component.empty() || component == ".") {
            continue;
        }
        checked_name(component);
        const std::filesystem::path shown = at.path_ / component;
        DWORD error = 0;
        HANDLE handle = open_relative(at.handle_, component,
                                      FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                      kShareAll, create ? kFileOpenIf : kFileOpen, kFileDirectory,
                                      FILE_ATTRIBUTE_NORMAL, error);
        if (handle == nullptr) {
            throw_os_error(error, "Cannot open " + quoted(shown));
        }
        refuse_reparse_point(handle, at.handle_, shown);
        at = Folder(handle, shown);
    }
    return at;
}

EntryKind Folder::kind_of(const std::filesystem::path& name) const noexcept {
    DWORD error = 0;
    HANDLE handle = open_relative(handle_, name, FILE_READ_ATTRIBUTES, kShareAll, kFileOpen, 0,
                                  FILE_ATTRIBUTE_NORMAL, error);
    if (handle == nullptr) {
        return EntryKind::none;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL got = ::GetFileInformationByHandle(handle, &information);
    ::CloseHandle(handle);
    if (!got) {
        return EntryKind::other;
    }
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return EntryKind::link;
    }
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryKind::folder
                                                                          : EntryKind::file;
}

FileIdentity Folder::identity() const {
    return identity_from(information_of(handle_, path_));
}

std::optional<FileIdentity> Folder::identity_of(const std::filesystem::path& name) const noexcept {
    DWORD error = 0;
    HANDLE handle = open_relative(handle_, name, FILE_READ_ATTRIBUTES, kShareAll, kFileOpen, 0,
                                  FILE_ATTRIBUTE_NORMAL, error);
    if (handle == nullptr) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    const BOOL got = ::GetFileInformationByHandle(handle, &information);
    ::CloseHandle(handle);
    if (!got) {
        return std::nullopt;
    }
    return identity_from(information);
}

// The native listing call: the handle-based listing classes are not there on every system.
std::vector<std::filesystem::path> Folder::names() const {
    static const auto query = ntdll_call<NtQueryDirectoryFileCall>("NtQueryDirectoryFile");
    static const auto to_error = ntdll_call<NtStatusToErrorCall>("RtlNtStatusToDosError");
    if (query == nullptr || to_error == nullptr) {
        throw_os_error(ERROR_CALL_NOT_IMPLEMENTED, "Cannot list " + quoted(path_));
    }
    // FILE_DIRECTORY_INFORMATION, as the system lays it out
    struct Entry {
        ULONG next_entry_offset;
        ULONG file_index;
        LARGE_INTEGER times[4];
        LARGE_INTEGER end_of_file;
        LARGE_INTEGER allocation_size;
        ULONG file_attributes;
        ULONG file_name_length;
        WCHAR file_name[1];
    };
    std::vector<std::filesystem::path> names;
    std::vector<std::uint64_t> buffer(8192);
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        NtIoStatus status{};
        const LONG result = query(handle_, nullptr, nullptr, nullptr, &status, buffer.data(),
                                  static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)),
                                  kFileDirectoryInformation, FALSE, nullptr, restart);
        if (result == kStatusNoMoreFiles) {
            break;
        }
        if (result < 0) {
            throw_os_error(to_error(result), "Cannot list " + quoted(path_));
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto* entry = reinterpret_cast<const Entry*>(bytes);
            const std::wstring name(entry->file_name, entry->file_name_length / sizeof(wchar_t));
            if (name != L"." && name != L"..") {
                names.emplace_back(name);
            }
            if (entry->next_entry_offset == 0) {
                break;
            }
            bytes += entry->next_entry_offset;
        }
    }
    return names;
}

namespace {

File create_relative(HANDLE folder, const std::filesystem::path& folder_path,
                     const std::filesystem::path& name) {
    checked_name(name);
    DWORD error = 0;
    // no DELETE access: another opener without FILE_SHARE_DELETE (a reader of the finished
    // file) would meet a sharing violation while this handle is open
    HANDLE handle = open_relative(folder, name, GENERIC_READ | GENERIC_WRITE, kShareAll,
                                  kFileCreate, kFileNonDirectory, FILE_ATTRIBUTE_NORMAL, error);
    if (handle == nullptr) {
        throw_os_error(error, "Cannot create " + quoted(folder_path / name));
    }
    return File::from_handle(handle, folder_path / name);
}

}  // namespace

File Folder::create_file(const std::filesystem::path& name) const {
    return create_relative(handle_, path_, name);
}

// Owner-only comes from the folder's access list, which a private folder already is.
File Folder::create_private_file(const std::filesystem::path& name) const {
    return create_relative(handle_, path_, name);
}

File Folder::open_file(const std::filesystem::path& name) const {
    checked_name(name);
    DWORD error = 0;
    HANDLE handle = open_relative(handle_, name, GENERIC_READ, kShareAll, kFileOpen,
                                  kFileNonDirectory, FILE_ATTRIBUTE_NORMAL, error);
    if (handle == nullptr) {
        throw_os_error(error, "Cannot open " + quoted(path_ / name) + " for reading");
    }
    File file = File::from_handle(handle, path_ / name);
    refuse_reparse_point(handle, nullptr, path_ / name);
    return file;
}

// Through a handle to the name itself: a link goes, never what it names, and a read-only file
// loses its attribute through that same handle.
void Folder::remove_file(const std::filesystem::path& name) const {
    checked_name(name);
    DWORD error = 0;
    HANDLE handle =
        open_relative(handle_, name, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                      kShareAll, kFileOpen, kFileNonDirectory, FILE_ATTRIBUTE_NORMAL, error);
    if (handle == nullptr) {
        throw_os_error(error, "Cannot remove " + quoted(path_ / name));
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    BOOL marked =
        ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    if (!marked && ::GetLastError() == ERROR_ACCESS_DENIED && set_read_only(handle, false)) {
        marked = ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                              sizeof disposition);
    }
    error = ::GetLastError();
    ::CloseHandle(handle);
    if (!marked) {
        throw_os_error(error, "Cannot remove " + quoted(path_ / name));
    }
}

void Folder::remove_empty_folder(const std::filesystem::path& name) const {
    checked_name(name);
    DWORD error = 0;
    HANDLE handle = open_relative(handle_, name, DELETE, kShareAll, kFileOpen, kFileDirectory,
                                  FILE_ATTRIBUTE_NORMAL, error);
    if (handle == nullptr) {
        throw_os_error(error, "Cannot remove " + quoted(path_ / name));
    }
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const BOOL marked =
        ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
    error = ::GetLastError();
    ::CloseHandle(handle);
    if (!marked) {
        throw_os_error(error, "Cannot remove " + quoted(path_ / name));
    }
}

namespace {

void rename_in(HANDLE folder, const std::filesystem::path& folder_path,
               const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
    checked_name(from);
    checked_name(to);
    DWORD error = 0;
    HANDLE handle = open_relative(folder, from, DELETE | SYNCHRONIZE, kShareAll, kFileOpen, 0,
                                  FILE_ATTRIBUTE_NORMAL, error);
    if (handle == nullptr) {
        throw_os_error(error, "Cannot rename " + quoted(folder_path / from));
    }
    BOOL renamed = rename_by_handle(handle, folder, to, replace);
    error = ::GetLastError();
    if (!renamed && replace && error == ERROR_ACCESS_DENIED) {
        // Windows refuses to replace a read-only file; the attribute goes with the file replaced
        DWORD target_error = 0;
        HANDLE target =
            open_relative(folder, to, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                          kFileOpen, kFileNonDirectory, FILE_ATTRIBUTE_NORMAL, target_error);
        if (target != nullptr && set_read_only(target, false)) {
            renamed = rename_by_handle(handle, folder, to, replace);
            error = ::GetLastError();
            if (!renamed) {
                set_read_only(target, true);
            }
        }
        if (target != nullptr) {
            ::CloseHandle(target);
        }
    }
    ::CloseHandle(handle);
    if (!renamed) {
        if (!replace && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)) {
            throw std::system_error(std::make_error_code(std::errc::file_exists),
                                    "Cannot rename " + quoted(folder_path / from));
        }
        throw_os_error(error, "Cannot replace " + quoted(folder_path / to) + " with " +
                                  quoted(folder_path / from));
    }
}

}  // namespace

void Folder::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
    rename_in(handle_, path_, from, to, true);
}

void Folder::rename_new(const std::filesystem::path& from, const std::filesystem::path& to) const {
    rename_in(handle_, path_, from, to, false);
}

// A rename through a handle is on the disk once the handle's file is flushed; the folder keeps no
// record of its own to wait for.
void Folder::sync() const {}

// A named object of the session's, named by the folder's identity: every name a folder has leads
// to the same lock, nothing is left in the folder for the user to see, and the system takes it
// away with the last process that held it, however that process ended.
bool Folder::try_lock() {
    if (lock_ != File::kNoHandle) {
        return true;
    }
    const FileIdentity folder = identity();
    wchar_t name[80];
    std::swprintf(name, sizeof name / sizeof name[0], L"Local\\patch_app_output_%016llx_%016llx",
                  static_cast<unsigned long long>(folder.volume),
                  static_cast<unsigned long long>(folder.index));
    HANDLE handle = ::CreateMutexW(nullptr, FALSE, name);
    if (handle == nullptr) {
        throw_os_error(::GetLastError(), "Cannot lock " + quoted(path_));
    }
    if (::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(handle);
        return false;
    }
    lock_ = handle;
    return true;
}

File duplicate(const File& file) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), file.native_handle(), ::GetCurrentProcess(),
                           &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        throw_os_error(::GetLastError(), "Cannot open " + quoted(file.path()) + " again");
    }
    return File::from_handle(copy, file.path());
}

FileIdentity identity_of(const File& file) {
    return identity_from(information_of(file.native_handle(), file.path()));
}

void start_flush(const File&) noexcept {}

}  // namespace patch_app

namespace patch_app {

bool writable_by_others_unguarded(const std::filesystem::path&) noexcept {
    return false;
}

std::filesystem::path user_cache_folder() {
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    return local == nullptr || local[0] == L'\0' ? std::filesystem::path()
                                                 : std::filesystem::path(local);
}

}  // namespace patch_app
