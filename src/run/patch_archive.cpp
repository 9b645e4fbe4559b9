#include "run/patch_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/file_io.hpp"
#include "run/member_path.hpp"

namespace patch_app {
namespace {

constexpr std::size_t kReadBlockSize = 1048576;

// The error numbers the archive library gives its own format complaints (not in its public
// headers): EFTYPE where the system has it, else EILSEQ, and -1 for "miscellaneous".
#ifdef EFTYPE
constexpr int kArchiveFormatErrno = EFTYPE;
#else
constexpr int kArchiveFormatErrno = EILSEQ;
#endif
constexpr int kArchiveMiscErrno = -1;

struct ArchiveReaderDeleter {
    void operator()(archive* reader) const noexcept { archive_read_free(reader); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReaderDeleter>;

std::string error_text(archive* reader) {
    const char* text = archive_error_string(reader);
    return text != nullptr ? text : "unknown ZIP reading error";
}

// The archive's own bytes are at fault, as opposed to the system (I/O, memory).
bool is_format_error(archive* reader) {
    const int number = archive_errno(reader);
    return number == kArchiveFormatErrno || number == kArchiveMiscErrno;
}

// Opening and header reading only look at the archive's structure: no end record, a damaged
// directory or a wrong header signature.
[[noreturn]] void throw_structure_failure(archive* reader) {
    if (is_format_error(reader)) {
        throw UnreadableArchiveError(error_text(reader));
    }
    throw std::runtime_error(error_text(reader));
}

// The reader visits members in the order of their local headers, once per header; the
// directory's names are matched to them in that order.
std::vector<ZipDirectoryRecord> members_in_reading_order(std::vector<ZipDirectoryRecord> records) {
    std::stable_sort(records.begin(), records.end(), [](const auto& left, const auto& right) {
        return left.local_header_offset < right.local_header_offset;
    });
    const auto duplicates =
        std::unique(records.begin(), records.end(), [](const auto& left, const auto& right) {
            return left.local_header_offset == right.local_header_offset;
        });
    records.erase(duplicates, records.end());
    return records;
}

void refuse_encrypted_members(const std::vector<ZipDirectoryRecord>& members) {
    for (const auto& member : members) {
        if ((member.flags & (kZipFlagEncrypted | kZipFlagStrongEncryption)) != 0) {
            throw std::runtime_error(
                "Encrypted ZIP members are not supported: " +
                decode_member_name(member.raw_name, (member.flags & kZipFlagUtf8Name) != 0));
        }
    }
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string comparable_name(std::string_view name) {
    std::string text(name);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// Guards the order-based matching: where the reader's name can be compared without the
// locale's help (ASCII), it must be the directory's.
void check_same_member(archive_entry* entry, const ZipDirectoryRecord& member) {
    const char* reader_name = archive_entry_pathname(entry);
    if (reader_name == nullptr || !is_ascii(member.raw_name)) {
        return;
    }
    if (comparable_name(reader_name) != comparable_name(member.raw_name)) {
        throw UnreadableArchiveError("Damaged ZIP archive: local header names '" +
                                     std::string(reader_name) + "', the directory '" +
                                     member.raw_name + "'");
    }
}

bool is_name_conversion_warning(archive* reader) {
    const std::string text = error_text(reader);
    return text.starts_with("Pathname cannot be converted") ||
           text.starts_with("Linkname cannot be converted");
}

// Makes a folder at path, replacing a file that an earlier member left there.
void make_folder(const std::filesystem::path& path) {
    const auto status = std::filesystem::symlink_status(path);
    if (std::filesystem::is_directory(status)) {
        return;
    }
    if (std::filesystem::exists(status)) {
        std::filesystem::remove(path);
    }
    std::filesystem::create_directory(path);
}

std::filesystem::path make_parent_folders(const std::filesystem::path& destination_dir,
                                          const std::vector<std::string>& components,
                                          std::size_t count) {
    std::filesystem::path path = destination_dir;
    for (std::size_t i = 0; i < count; ++i) {
        path /= path_from_utf8(components[i]);
        make_folder(path);
    }
    return path;
}

void write_member_data(archive* reader, const std::filesystem::path& target_path) {
    if (std::filesystem::is_directory(std::filesystem::symlink_status(target_path))) {
        std::filesystem::remove_all(target_path);
    }
    File target = File::create_for_writing(target_path);
    std::uint64_t written = 0;
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int result = archive_read_data_block(reader, &block, &size, &offset);
        if (result == ARCHIVE_EOF) {
            break;
        }
        if (result != ARCHIVE_OK) {
            // The check value is verified after the last block; everything else that goes wrong
            // while reading data is the data's own damage.
            if (error_text(reader).starts_with("ZIP bad CRC")) {
                throw UnreadableArchiveError(error_text(reader));
            }
            throw std::runtime_error(error_text(reader));
        }
        if (offset < 0 || static_cast<std::uint64_t>(offset) != written) {
            throw std::runtime_error("Unexpected data offset in ZIP member " +
                                     path_to_utf8(target_path.filename()));
        }
        target.write(std::span(static_cast<const std::byte*>(block), size));
        written += size;
    }
    target.close();
}

void open_archive(archive* reader, const std::filesystem::path& zip_path) {
    if (archive_read_support_format_zip_seekable(reader) != ARCHIVE_OK) {
        throw std::runtime_error(error_text(reader));
    }
    // Every member is a member of its own, including macOS metadata.
    archive_read_set_format_option(reader, "zip", "mac-ext", nullptr);
#ifdef _WIN32
    const int result = archive_read_open_filename_w(reader, zip_path.c_str(), kReadBlockSize);
#else
    const int result = archive_read_open_filename(reader, zip_path.c_str(), kReadBlockSize);
#endif
    if (result != ARCHIVE_OK) {
        throw_structure_failure(reader);
    }
}

}  // namespace

void extract_patch_archive(const std::filesystem::path& zip_path,
                           const std::filesystem::path& destination_dir) {
    const std::vector<ZipDirectoryRecord> members =
        members_in_reading_order(read_zip_directory(zip_path));
    refuse_encrypted_members(members);
    // The reader does not recognise an archive without members; there is nothing to unpack.
    if (members.empty()) {
        return;
    }

    ArchiveReader reader(archive_read_new());
    if (!reader) {
        throw std::bad_alloc();
    }
    open_archive(reader.get(), zip_path);

    for (std::size_t index = 0;; ++index) {
        archive_entry* entry = nullptr;
        const int result = archive_read_next_header(reader.get(), &entry);
        if (result == ARCHIVE_EOF) {
            if (index != members.size()) {
                throw UnreadableArchiveError("Damaged ZIP archive: fewer members than listed");
            }
            break;
        }
        // Names come from the directory, so a name the locale cannot show does not matter.
        if (result != ARCHIVE_OK &&
            !(result == ARCHIVE_WARN && is_name_conversion_warning(reader.get()))) {
            throw_structure_failure(reader.get());
        }
        if (index >= members.size()) {
            throw UnreadableArchiveError("Damaged ZIP archive: more members than listed");
        }
        const ZipDirectoryRecord& member = members[index];
        check_same_member(entry, member);

        const std::vector<std::string> components = member_path_components(
            decode_member_name(member.raw_name, (member.flags & kZipFlagUtf8Name) != 0));
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            make_parent_folders(destination_dir, components, components.size());
        } else if (type == AE_IFREG && !components.empty()) {
            const auto folder =
                make_parent_folders(destination_dir, components, components.size() - 1);
            write_member_data(reader.get(), folder / path_from_utf8(components.back()));
        }
        // Links, devices and the like are never written.
    }
}

}  // namespace patch_app
