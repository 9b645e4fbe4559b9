#include "run/patch/patch_archive.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/file_io.hpp"
#include "run/patch/member_path.hpp"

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

// The method's number, and its name where it is one that archivers write.
std::string method_text(std::uint16_t method) {
    std::string text = std::to_string(method);
    switch (method) {
        case 9:
            return text + " (Deflate64)";
        case 93:
            return text + " (Zstandard)";
        case 95:
            return text + " (XZ)";
        case 98:
            return text + " (PPMd)";
        default:
            return text;
    }
}

// Stored, Deflate, bzip2 and LZMA: what patch tools write and every build here decodes. The
// library's other decoders depend on how it was built (the Windows build has no Zstandard) or
// see little use (PPMd), so a member that needs one is refused alike on every system. An empty
// member needs no decoder at all.
bool method_is_readable(const ZipDirectoryRecord& member) {
    switch (member.method) {
        case kZipMethodStored:
        case kZipMethodDeflate:
        case kZipMethodBzip2:
        case kZipMethodLzma:
            return true;
        default:
            return member.uncompressed_size == 0;
    }
}

// Refused before anything is written.
void refuse_unreadable_members(const std::vector<ZipDirectoryRecord>& members) {
    for (const auto& member : members) {
        if ((member.flags & (kZipFlagEncrypted | kZipFlagStrongEncryption)) != 0) {
            throw UnsupportedMemberError("Encrypted ZIP members are not supported: " +
                                         member_name_utf8(member));
        }
        if (!method_is_readable(member)) {
            throw UnsupportedMemberError("Unsupported ZIP compression method " +
                                         method_text(member.method) + ": " +
                                         member_name_utf8(member));
        }
    }
}

// The bounds lie far beyond any real patch, whose files sit a few folders deep under short names,
// and well inside what every system takes: 255 bytes is the longest name that common file systems
// store, and a path of 1024 bytes below the workspace stays clear of every path limit. A member
// past them is damage: one nested 1500 folders deep once made the clean-up run out of open files,
// and its tree stayed in the temporary location for good.
void refuse_members_beyond_bounds(const std::vector<ZipDirectoryRecord>& members) {
    for (const auto& member : members) {
        const std::vector<std::string> components =
            member_path_components(member_name_utf8(member));
        std::size_t path_bytes = components.empty() ? 0 : components.size() - 1;
        for (const std::string& component : components) {
            path_bytes += component.size();
            if (component.size() > kMaxMemberComponentBytes) {
                throw UnreadableArchiveError("Damaged ZIP archive: a member name holds a part of " +
                                             std::to_string(component.size()) + " bytes");
            }
        }
        if (components.size() > kMaxMemberDepth || path_bytes > kMaxMemberPathBytes) {
            throw UnreadableArchiveError("Damaged ZIP archive: a member lands " +
                                         std::to_string(components.size()) + " levels and " +
                                         std::to_string(path_bytes) + " bytes deep");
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

// Guards the order-based matching: the reader's name must be one of the directory's names for
// the member. The reader judges a Unicode Path field by rules of its own (it takes one of any
// version) and converts names through the locale, so only all-ASCII names can be compared.
void check_same_member(archive_entry* entry, const ZipDirectoryRecord& member) {
    const char* reader_name = archive_entry_pathname(entry);
    std::vector<std::string_view> names = {member.raw_name};
    if (member.unicode_path) {
        names.push_back(member.unicode_path->name);
    }
    if (reader_name == nullptr || !std::all_of(names.begin(), names.end(), is_ascii)) {
        return;
    }
    const std::string reader_text = comparable_name(reader_name);
    if (std::none_of(names.begin(), names.end(),
                     [&](std::string_view name) { return comparable_name(name) == reader_text; })) {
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

// The folder at name in parent, made where missing; a file an earlier member left there is
// replaced.
Folder enter_folder(const Folder& parent, const std::filesystem::path& name) {
    const EntryKind kind = parent.kind_of(name);
    if (kind != EntryKind::none && kind != EntryKind::folder) {
        parent.remove_file(name);
    }
    return parent.open_folder(name, true);
}

// The folders the members are written into, each opened once while members keep to it. Only
// the folders on the way to the current member stay open, so a later member can replace any
// other.
class MemberFolders {
  public:
    explicit MemberFolders(const Folder& destination) : destination_(destination) {}

    // The folder of the first count components, made where missing.
    const Folder& open(const std::vector<std::string>& components, std::size_t count) {
        std::size_t same = 0;
        while (same < count && same < open_names_.size() && open_names_[same] == components[same]) {
            ++same;
        }
        open_names_.resize(same);
        open_.resize(same);
        for (std::size_t i = same; i < count; ++i) {
            const Folder& parent = i == 0 ? destination_ : open_.back();
            open_.push_back(enter_folder(parent, path_from_utf8(components[i])));
            open_names_.push_back(components[i]);
        }
        return count == 0 ? destination_ : open_.back();
    }

  private:
    const Folder& destination_;
    std::vector<Folder> open_;
    std::vector<std::string> open_names_;
};

// Creates the member's file, replacing a folder that an earlier member left there. Nearly always
// nothing is there: one look at the name, not two. Where names are matched regardless of case by
// reading the folder, each look at a missing name reads all of it.
File create_member_file(const Folder& folder, const std::filesystem::path& name) {
    try {
        return folder.create_file(name);
    } catch (const std::system_error&) {
        // something is there, or the system says why not below
    }
    switch (folder.kind_of(name)) {
        case EntryKind::none:
            break;
        case EntryKind::folder:
            if (!folder.remove_all(name)) {
                throw std::filesystem::filesystem_error(
                    "cannot remove the folder an earlier member made", folder.path() / name,
                    std::make_error_code(std::errc::directory_not_empty));
            }
            break;
        default:
            folder.remove_file(name);
    }
    return folder.create_file(name);
}

void stop_if_requested(const std::stop_token& stop) {
    if (stop.stop_requested()) {
        throw RunStopped{};
    }
}

// Writes no more than the directory record gives, the size the free-space check counted: data
// that inflates beyond it is damage, and must not fill the disk before the reader notices.
void write_member_data(archive* reader, const ZipDirectoryRecord& member, const Folder& folder,
                       const std::filesystem::path& name, const std::stop_token& stop) {
    File target = create_member_file(folder, name);
    std::uint64_t written = 0;
    for (;;) {
        stop_if_requested(stop);
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int result = archive_read_data_block(reader, &block, &size, &offset);
        if (result == ARCHIVE_EOF) {
            break;
        }
        // A warning comes with the member's last block, which may be the one that overruns.
        if ((result == ARCHIVE_OK || result == ARCHIVE_WARN) &&
            size > member.uncompressed_size - written) {
            throw UnreadableArchiveError("Damaged ZIP archive: member " + member_name_utf8(member) +
                                         " holds more than the " +
                                         std::to_string(member.uncompressed_size) +
                                         " bytes its directory record gives");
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
            throw std::runtime_error("Unexpected data offset in ZIP member " + path_to_utf8(name));
        }
        target.write(std::span(static_cast<const std::byte*>(block), size));
        written += size;
    }
    target.close();
}

// The archive as the library is shown it: cut right after the end record, whose comment length
// reads 0. The library looks for the end record only near the end and takes the last signature
// it finds, so a long comment, or a signature inside one, would lead it astray.
class ArchiveView {
  public:
    ArchiveView(const std::filesystem::path& zip_path, std::uint64_t end_record_offset)
        : file_(File::open_for_reading(zip_path)),
          size_(end_record_offset + kZipEndRecordSize),
          comment_length_at_(end_record_offset + kZipEndRecordSize - 2),
          // a small patch needs no full-sized block
          buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(kReadBlockSize, size_))) {}

    void open(archive* reader) {
        if (archive_read_support_format_zip_seekable(reader) != ARCHIVE_OK) {
            throw std::runtime_error(error_text(reader));
        }
        // Every member is a member of its own, including macOS metadata.
        archive_read_set_format_option(reader, "zip", "mac-ext", nullptr);
        archive_read_set_read_callback(reader, &ArchiveView::read);
        archive_read_set_seek_callback(reader, &ArchiveView::seek);
        archive_read_set_skip_callback(reader, &ArchiveView::skip);
        archive_read_set_callback_data(reader, this);
        if (archive_read_open1(reader) != ARCHIVE_OK) {
            throw_structure_failure(reader);
        }
    }

  private:
    static la_ssize_t read(archive* reader, void* data, const void** block) {
        auto& view = *static_cast<ArchiveView*>(data);
        if (view.position_ >= view.size_) {
            return 0;
        }
        try {
            const auto wanted = static_cast<std::size_t>(
                std::min<std::uint64_t>(view.buffer_.size(), view.size_ - view.position_));
            const std::size_t count =
                view.file_.read_at(view.position_, std::span(view.buffer_).first(wanted));
            for (std::uint64_t at = view.comment_length_at_; at < view.size_; ++at) {
                if (at >= view.position_ && at < view.position_ + count) {
                    view.buffer_[at - view.position_] = std::byte{0};
                }
            }
            view.position_ += count;
            *block = view.buffer_.data();
            return static_cast<la_ssize_t>(count);
        } catch (const std::exception& error) {
            // Not the archive's fault: the class of error must not say it is.
            archive_set_error(reader, EIO, "%s", error.what());
            return ARCHIVE_FATAL;
        }
    }

    static la_int64_t seek(archive* /*reader*/, void* data, la_int64_t offset, int whence) {
        auto& view = *static_cast<ArchiveView*>(data);
        la_int64_t base = 0;
        if (whence == SEEK_CUR) {
            base = static_cast<la_int64_t>(view.position_);
        } else if (whence == SEEK_END) {
            base = static_cast<la_int64_t>(view.size_);
        }
        if (offset < -base) {
            return ARCHIVE_FATAL;
        }
        view.position_ = static_cast<std::uint64_t>(base + offset);
        return static_cast<la_int64_t>(view.position_);
    }

    static la_int64_t skip(archive* /*reader*/, void* data, la_int64_t request) {
        auto& view = *static_cast<ArchiveView*>(data);
        if (request <= 0 || view.position_ >= view.size_) {
            return 0;
        }
        const auto step = std::min<std::uint64_t>(static_cast<std::uint64_t>(request),
                                                  view.size_ - view.position_);
        view.position_ += step;
        return static_cast<la_int64_t>(step);
    }

    File file_;
    std::uint64_t size_;
    std::uint64_t comment_length_at_;
    std::uint64_t position_ = 0;
    std::vector<std::byte> buffer_;
};

// The directory gives the member as empty: written without a decoder, which some methods cannot
// start on an empty stream, once the check value agrees.
void write_empty_member(const ZipDirectoryRecord& member, const Folder& folder,
                        const std::filesystem::path& name) {
    if (member.crc32 != 0) {
        throw UnreadableArchiveError("ZIP bad CRC: empty member " + member_name_utf8(member));
    }
    create_member_file(folder, name).close();
}

}  // namespace

void extract_patch_archive(const std::filesystem::path& zip_path,
                           const std::filesystem::path& destination_dir, std::stop_token stop) {
    extract_patch_archive(zip_path, Folder::open(destination_dir), std::move(stop));
}

void extract_patch_archive(const std::filesystem::path& zip_path, const Folder& destination,
                           std::stop_token stop) {
    const ZipDirectory directory = read_zip_central_directory(zip_path);
    const std::vector<ZipDirectoryRecord> members = members_in_reading_order(directory.records);
    refuse_unreadable_members(members);
    refuse_members_beyond_bounds(members);
    // The reader does not recognise an archive without members; there is nothing to unpack.
    if (members.empty()) {
        return;
    }

    ArchiveView view(zip_path, directory.end_record_offset);
    ArchiveReader reader(archive_read_new());
    if (!reader) {
        throw std::bad_alloc();
    }
    view.open(reader.get());
    MemberFolders folders(destination);

    for (std::size_t index = 0;; ++index) {
        stop_if_requested(stop);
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

        const std::vector<std::string> components =
            member_path_components(member_name_utf8(member));
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) {
            folders.open(components, components.size());
        } else if (type == AE_IFREG && !components.empty()) {
            const Folder& folder = folders.open(components, components.size() - 1);
            const std::filesystem::path name = path_from_utf8(components.back());
            if (member.uncompressed_size == 0) {
                write_empty_member(member, folder, name);
            } else {
                write_member_data(reader.get(), member, folder, name, stop);
            }
        }
        // Links, devices and the like are never written.
    }
}

}  // namespace patch_app
