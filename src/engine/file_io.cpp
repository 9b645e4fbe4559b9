/*
 * Holds the platform-neutral half of file handling: converting paths to and from UTF-8, owning and
 * moving open handles, copying ranges and removing folder trees. File, Folder and FolderHold share
 * one scheme: kNoHandle means nothing is owned, and a move leaves that value behind, so a handle
 * is closed by one object. A copy enters through copy_range, which, unless told otherwise, lets
 * the system copy what it will and gives the rest to a read-and-write loop. Failures travel as
 * exceptions, which File's destructor, its move assignment and remove_all stop at their own edge.
 */
#include "engine/file_io.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/file_io_platform.hpp"

namespace patch_app {

// The char8_t view picks the path constructor that reads the bytes as UTF-8; plain char would be
// read in the system's narrow encoding, which on Windows need not be UTF-8.
std::filesystem::path path_from_utf8(std::string_view utf8) {
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string utf8 = path.u8string();
    return std::string(reinterpret_cast<const char*>(utf8.data()), utf8.size());
}

namespace {

class FileIoCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "patch_app.file_io"; }
    std::string message(int value) const override {
        switch (static_cast<FileIoError>(value)) {
            case FileIoError::not_a_file:
                return "Not a regular file";
        }
        return "Unknown file error";
    }
};

}  // namespace

const std::error_category& file_io_category() noexcept {
    // Error categories compare by address, so the one static object is what makes two of these
    // codes equal.
    static const FileIoCategory category;
    return category;
}

// Found through the is_error_code_enum specialization in the header, which lets a FileIoError be
// passed straight to std::system_error.
std::error_code make_error_code(FileIoError error) noexcept {
    return {static_cast<int>(error), file_io_category()};
}

namespace file_io_detail {

std::string quoted(const std::filesystem::path& path) {
    std::string text = path_to_utf8(path);
    text.insert(text.begin(), '\'');
    text.push_back('\'');
    return text;
}

std::string random_hex(int count) {
    static const char kDigits[] = "0123456789abcdef";
    std::random_device random;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += kDigits[digit(random)];
    }
    return text;
}

}  // namespace file_io_detail

using namespace file_io_detail;

namespace {

// The read-and-write copy never holds more than this in memory.
constexpr std::size_t kCopyBufferSize = std::size_t{4} << 20;

}  // namespace

File::File(Handle handle, std::filesystem::path path) noexcept
    : handle_(handle), path_(std::move(path)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoHandle)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the very handle it is meant to keep.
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

Folder::Folder(Folder&& other) noexcept
    : handle_(std::exchange(other.handle_, File::kNoHandle)),
      lock_(std::exchange(other.lock_, File::kNoHandle)),
      path_(std::move(other.path_)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
    if (this != &other) {
        // Closes the old folder before its handle is overwritten; afterwards nothing would know
        // the handle to close it.
        close();
        handle_ = std::exchange(other.handle_, File::kNoHandle);
        lock_ = std::exchange(other.lock_, File::kNoHandle);
        path_ = std::move(other.path_);
    }
    return *this;
}

Folder::~Folder() {
    close();
}

FolderHold::FolderHold(FolderHold&& other) noexcept
    : handle_(std::exchange(other.handle_, File::kNoHandle)), folder_(std::move(other.folder_)) {}

FolderHold& FolderHold::operator=(FolderHold&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, File::kNoHandle);
        folder_ = std::move(other.folder_);
    }
    return *this;
}

FolderHold::~FolderHold() {
    release();
}

namespace {

// The portable copy, and the fallback where the system declines its own.
void copy_by_reading(const File& source, std::uint64_t source_offset, File& target,
                     std::uint64_t target_offset, std::uint64_t length) {
    // Sized by the smaller of length and the limit: a 10 MiB copy moves 4, 4 and 2 MiB, a 100-byte
    // copy allocates 100 bytes.
    std::vector<std::byte> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kCopyBufferSize)));
    std::uint64_t done = 0;
    while (done < length) {
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
        const std::size_t got = source.read_at(source_offset + done, std::span(buffer).first(step));
        // read_at comes back short only at the end of the file, so a short piece means the source
        // is smaller than the caller said; that piece is not written.
        if (got < step) {
            throw std::runtime_error("Unexpected end of " + quoted(source.path()) + " at offset " +
                                     std::to_string(source_offset + done + got));
        }
        target.write_at(target_offset + done, std::span(buffer).first(step));
        done += step;
    }
}

}  // namespace

bool same_file(const std::filesystem::path& first, const std::filesystem::path& second) {
    std::error_code error;
    // A target that does not exist yet is an ordinary answer of false, settled before equivalent
    // has to look at both names.
    if (!std::filesystem::exists(second, error)) {
        return false;
    }
    const bool same = std::filesystem::equivalent(first, second, error);
    return same && !error;
}

void copy_range(const File& source, std::uint64_t source_offset, File& target,
                std::uint64_t target_offset, std::uint64_t length, CopyMethod method) {
    // Refused before any byte moves, so the target is untouched when the forced method does not
    // exist here.
    if (method == CopyMethod::kernel && !kernel_copy_available()) {
        throw std::system_error(
            std::make_error_code(std::errc::function_not_supported),
            "Cannot copy from " + quoted(source.path()) + " to " + quoted(target.path()));
    }
    std::uint64_t done = 0;
    if (method != CopyMethod::portable) {
        done = copy_by_system(source, source_offset, target, target_offset, length,
                              method == CopyMethod::automatic);
    }
    // Resumes where the system stopped: if it copied 3 of 10 MiB, both offsets move on by 3 MiB
    // and 7 MiB are read and written.
    if (done < length) {
        copy_by_reading(source, source_offset + done, target, target_offset + done, length - done);
    }
}

// The same on every system: each level through the folder held above it, never by a path.
bool Folder::remove_all(const std::filesystem::path& name) const noexcept {
    try {
        // A link counts as no folder, so the link itself is removed and its target is never
        // entered. A name where nothing stands makes remove_file throw, which ends as false.
        if (kind_of(name) != EntryKind::folder) {
            remove_file(name);
            return true;
        }
        bool all_gone = true;
        {
            // The block ends the life of inner, so its handle is closed before the folder itself
            // is removed.
            const Folder inner = open_folder(name, false);
            for (const std::filesystem::path& item : inner.names()) {
                // The recursive call stands left of &&, so the remaining items are still tried
                // after one has failed.
                all_gone = inner.remove_all(item) && all_gone;
            }
        }
        remove_empty_folder(name);
        return all_gone;
    } catch (...) {
        return false;
    }
}

}  // namespace patch_app
