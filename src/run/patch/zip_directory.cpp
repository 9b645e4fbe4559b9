/*
 * Reads the central directory of a ZIP archive, either from a plain file or from one whose bytes
 * are decoded with a key as they are read, and gives member names as UTF-8. Both ways in wrap
 * their open file in ArchiveBytes and meet in read_directory, which has the end record searched
 * for from the file's tail and then walks the headers front to back. The offsets it hands out are
 * positions in the file, already shifted past data in front of the archive. Local headers and
 * member data are not looked at. Names stay raw in the records until member_name_utf8 is asked for
 * one.
 */
#include "run/patch/zip_directory.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <span>

#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"
#include "run/patch/member_path.hpp"

namespace patch_app {
namespace {

constexpr std::size_t kEndRecordSize = kZipEndRecordSize;
// The comment's length is a 16-bit field, which bounds how far from the file's end the end record
// can start.
constexpr std::size_t kLargestComment = 65535;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kDirectoryHeaderSize = 46;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;
// A 32-bit size or offset holding this value has its real value in the ZIP64 extra field.
constexpr std::uint32_t kZip64Marker32 = 0xFFFFFFFF;
constexpr std::uint16_t kZip64Marker16 = 0xFFFF;

// Multi-byte ZIP values are little-endian and may lie at odd addresses, so they are put together
// byte by byte: 0x34 0x12 gives 0x1234. The caller must have checked that the bytes are there.
std::uint16_t read_u16(const std::byte* bytes) {
    return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[0]) |
                                      (std::to_integer<unsigned>(bytes[1]) << 8));
}

std::uint32_t read_u32(const std::byte* bytes) {
    return static_cast<std::uint32_t>(read_u16(bytes)) |
           (static_cast<std::uint32_t>(read_u16(bytes + 2)) << 16);
}

std::uint64_t read_u64(const std::byte* bytes) {
    return static_cast<std::uint64_t>(read_u32(bytes)) |
           (static_cast<std::uint64_t>(read_u32(bytes + 4)) << 32);
}

// The last two signature bytes are small numbers, not digits: 5, 6 is the end record, 6, 6 and 6,
// 7 the ZIP64 record and its locator, 1, 2 a directory header.
bool has_signature(const std::byte* bytes, char third, char fourth) {
    return bytes[0] == std::byte{'P'} && bytes[1] == std::byte{'K'} &&
           bytes[2] == std::byte(third) && bytes[3] == std::byte(fourth);
}

[[noreturn]] void throw_damaged(const std::string& reason) {
    throw UnreadableArchiveError("Damaged ZIP central directory: " + reason);
}

// The archive's bytes: the file's own, or a patch's decoded through its key as they are read.
class ArchiveBytes {
  public:
    ArchiveBytes(const File& file, const KeyStream* key) : file_(file), key_(key) {}

    std::uint64_t size() const { return file_.size(); }
    // The key is applied at the same absolute offset as the read, so pieces can be read in any
    // order. After a short read only the bytes that really came are decoded.
    std::size_t read_at(std::uint64_t offset, std::span<std::byte> buffer) const {
        const std::size_t count = file_.read_at(offset, buffer);
        if (key_ != nullptr) {
            key_->apply(buffer.first(count), offset);
        }
        return count;
    }

  private:
    // Neither the file nor the key stream is owned; both must outlive this object.
    const File& file_;
    const KeyStream* key_;
};

struct DirectoryLocation {
    std::uint64_t entry_count = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;      // as recorded
    std::uint64_t end_record = 0;  // where the (ZIP64) end record really lies
    // Equal to end_record unless a ZIP64 end record was found, which then takes that field over.
    std::uint64_t classic_end_record = 0;
};

// A short read counts as damage. The buffer is allocated before reading, so callers pass only
// counts bounded by 16-bit length fields or fixed sizes.
std::vector<std::byte> read_exactly(const ArchiveBytes& file, std::uint64_t offset,
                                    std::size_t count, const char* what) {
    std::vector<std::byte> bytes(count);
    if (file.read_at(offset, bytes) != count) {
        throw_damaged(std::string(what) + " lies beyond the end of the file");
    }
    return bytes;
}

// An implausible record gives nullopt instead of throwing, since the signature may have turned up
// by chance and the search can still find another one further forward.
std::optional<DirectoryLocation> parse_end_record(const std::byte* record, std::uint64_t position) {
    const std::uint16_t this_disk = read_u16(record + 4);
    const std::uint16_t directory_disk = read_u16(record + 6);
    const std::uint16_t entries_here = read_u16(record + 8);
    DirectoryLocation location;
    location.entry_count = read_u16(record + 10);
    location.size = read_u32(record + 12);
    location.offset = read_u32(record + 16);
    location.end_record = position;
    // Only a single-disk archive is plausible; ZIP64 archives may mark the disks as 0xFFFF.
    const auto single_disk = [](std::uint16_t disk) { return disk == 0 || disk == kZip64Marker16; };
    if (!single_disk(this_disk) || !single_disk(directory_disk) ||
        entries_here != location.entry_count) {
        return std::nullopt;
    }
    return location;
}

// The locator, if there is one, lies directly in front of the classic end record. Without its
// signature the classic values stand; once it is recognized, a bad record behind it throws and
// does not fall back to them.
void apply_zip64_end_record(const ArchiveBytes& file, std::uint64_t end_record_position,
                            DirectoryLocation& location) {
    if (end_record_position < kZip64LocatorSize) {
        return;
    }
    const auto locator = read_exactly(file, end_record_position - kZip64LocatorSize,
                                      kZip64LocatorSize, "the ZIP64 locator");
    if (!has_signature(locator.data(), 6, 7)) {
        return;
    }
    const std::uint64_t record_position = read_u64(locator.data() + 8);
    // Cannot wrap: the position was found to be at least the locator's size above.
    if (record_position > end_record_position - kZip64LocatorSize) {
        throw_damaged("the ZIP64 end record lies after its locator");
    }
    const auto record =
        read_exactly(file, record_position, kZip64EndRecordSize, "the ZIP64 end record");
    if (!has_signature(record.data(), 6, 6)) {
        throw_damaged("wrong ZIP64 end record signature");
    }
    // All three values replace the classic ones, whether or not those held markers. The directory
    // now has to end before the ZIP64 record, so end_record moves there too.
    location.entry_count = read_u64(record.data() + 32);
    location.size = read_u64(record.data() + 40);
    location.offset = read_u64(record.data() + 48);
    location.end_record = record_position;
}

DirectoryLocation find_directory(const ArchiveBytes& file) {
    const std::uint64_t file_size = file.size();
    if (file_size < kEndRecordSize) {
        throw UnreadableArchiveError("Not a ZIP archive: no end-of-central-directory record");
    }
    // The size check above keeps the tail at least one end record long, so the loop's starting
    // index below cannot wrap.
    const std::size_t tail_size = static_cast<std::size_t>(
        std::min<std::uint64_t>(file_size, kEndRecordSize + kLargestComment));
    const std::uint64_t tail_start = file_size - tail_size;
    const auto tail = read_exactly(file, tail_start, tail_size, "the archive's end");

    // The record is the one whose comment reaches exactly to the end of the file; a signature
    // inside a comment does not, however long the comment is.
    for (std::size_t at = tail_size - kEndRecordSize + 1; at-- > 0;) {
        // Candidates are tried from the end of the file forwards. In a tail of 1000 bytes, a
        // record of 22 bytes with a 10-byte comment matches at 968, as 968 + 22 + 10 = 1000.
        if (!has_signature(tail.data() + at, 5, 6) ||
            at + kEndRecordSize + read_u16(tail.data() + at + 20) != tail_size) {
            continue;
        }
        auto location = parse_end_record(tail.data() + at, tail_start + at);
        if (!location) {
            continue;
        }
        apply_zip64_end_record(file, tail_start + at, *location);
        // The directory must end before its end record.
        if (location->offset <= location->end_record &&
            location->size <= location->end_record - location->offset) {
            // Having passed both bounds, offset + size neither wraps nor exceeds end_record;
            // read_directory's subtraction relies on that.
            location->classic_end_record = tail_start + at;
            return *location;
        }
    }
    // Also reached when signatures were found but every candidate was refused.
    throw UnreadableArchiveError("Not a ZIP archive: no end-of-central-directory record");
}

// Takes the 64-bit values that the fixed fields mark as stored in the ZIP64 extra field, and
// the Unicode Path field's name.
void apply_extra_fields(std::span<const std::byte> extra, ZipDirectoryRecord& record) {
    std::size_t at = 0;
    while (at + 4 <= extra.size()) {
        const std::uint16_t id = read_u16(extra.data() + at);
        const std::uint16_t length = read_u16(extra.data() + at + 2);
        at += 4;
        // A field running past the end stops the scan without an error; what earlier fields gave
        // is kept.
        if (at + length > extra.size()) {
            return;
        }
        const auto field = extra.subspan(at, length);
        if (id == kZip64ExtraId) {
            std::size_t next = 0;
            for (std::uint64_t* value : {&record.uncompressed_size, &record.compressed_size,
                                         &record.local_header_offset}) {
                // The field holds only the marked values, packed in this order. If just the
                // compressed size and the offset are marked, they are at bytes 0 and 8. When the
                // field is too short, the marker stays as the value.
                if (*value == kZip64Marker32 && next + 8 <= field.size()) {
                    *value = read_u64(field.data() + next);
                    next += 8;
                }
            }
        } else if (id == kUnicodePathExtraId && field.size() >= 5) {
            // Layout: a version byte, four bytes of CRC-32, then the name. It is stored unjudged;
            // member_name_utf8 decides whether it applies.
            record.unicode_path = ZipUnicodePath{
                std::to_integer<std::uint8_t>(field[0]), read_u32(field.data() + 1),
                std::string(reinterpret_cast<const char*>(field.data() + 5), field.size() - 5)};
        }
        at += length;
    }
}

ZipDirectory read_directory(const ArchiveBytes& file) {
    const DirectoryLocation location = find_directory(file);

    // Data in front of the archive (a self-extractor stub) shifts every recorded offset.
    const std::uint64_t correction = location.end_record - (location.offset + location.size);
    // With a 1000-byte stub before an archive that records offset 5000 and size 200, the end
    // record is found at 6200: the correction is 1000 and the first header is at 6000.
    std::uint64_t position = location.offset + correction;
    const std::uint64_t directory_end = location.end_record;

    ZipDirectory directory;
    directory.end_record_offset = location.classic_end_record;
    for (std::uint64_t index = 0; index < location.entry_count; ++index) {
        // position never passes directory_end, so the subtraction cannot wrap. Each entry uses up
        // at least a header's size, so an inflated entry count ends here once the directory is
        // used up; nothing is reserved from that count.
        if (directory_end - position < kDirectoryHeaderSize) {
            throw_damaged("fewer entries than the end record counts");
        }
        const auto header =
            read_exactly(file, position, kDirectoryHeaderSize, "a central directory header");
        if (!has_signature(header.data(), 1, 2)) {
            throw_damaged("wrong central directory header signature");
        }
        const std::size_t name_length = read_u16(header.data() + 28);
        const std::size_t extra_length = read_u16(header.data() + 30);
        const std::size_t comment_length = read_u16(header.data() + 32);
        const std::size_t variable_length = name_length + extra_length + comment_length;
        position += kDirectoryHeaderSize;
        if (directory_end - position < variable_length) {
            throw_damaged("a header runs past the directory's end");
        }
        // The entry's comment is skipped, not read, though it was counted in the bound above.
        const auto variable =
            read_exactly(file, position, name_length + extra_length, "a member name");
        position += variable_length;

        ZipDirectoryRecord record;
        record.flags = read_u16(header.data() + 8);
        record.method = read_u16(header.data() + 10);
        record.crc32 = read_u32(header.data() + 16);
        record.compressed_size = read_u32(header.data() + 20);
        record.uncompressed_size = read_u32(header.data() + 24);
        record.local_header_offset = read_u32(header.data() + 42);
        record.raw_name.assign(reinterpret_cast<const char*>(variable.data()), name_length);
        apply_extra_fields(std::span(variable).subspan(name_length), record);
        // Only after the extra fields: they compare the recorded offset with the marker and may
        // replace it, which would lose a correction added earlier.
        record.local_header_offset += correction;
        directory.records.push_back(std::move(record));
    }
    return directory;
}

}  // namespace

ZipDirectory read_zip_central_directory(const std::filesystem::path& zip_path) {
    const File file = File::open_for_reading(zip_path);
    return read_directory(ArchiveBytes(file, nullptr));
}

// Offset 0 of the key stream falls on the file's first byte, so the whole file must have been
// encoded as one stream.
ZipDirectory read_encoded_zip_central_directory(const std::filesystem::path& patch_path,
                                                std::span<const std::uint8_t> key) {
    const File file = File::open_for_reading(patch_path);
    const KeyStream key_stream(key);
    return read_directory(ArchiveBytes(file, &key_stream));
}

std::vector<ZipDirectoryRecord> read_zip_directory(const std::filesystem::path& zip_path) {
    return read_zip_central_directory(zip_path).records;
}

std::string member_name_utf8(const ZipDirectoryRecord& record) {
    constexpr std::uint8_t kUnicodePathVersion = 1;
    // A field whose CRC no longer matches was left behind when the name changed.
    const auto& field = record.unicode_path;
    // The field's CRC is taken over the raw name, tying the two together. A name that repair_utf8
    // would alter is refused as well, and the raw name is decoded instead.
    if (field && field->version == kUnicodePathVersion &&
        field->name_crc32 == zip_crc32(record.raw_name) && !field->name.empty() &&
        repair_utf8(field->name) == field->name) {
        return field->name;
    }
    return decode_member_name(record.raw_name, (record.flags & kZipFlagUtf8Name) != 0);
}

// The CRC-32 that ZIP uses, one table lookup per byte; empty input gives 0. The table is built on
// the first call and shared by later ones.
std::uint32_t zip_crc32(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> entries{};
        for (std::uint32_t i = 0; i < entries.size(); ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) {
                // Bits are handled lowest first, hence the right shifts and the bit-reversed form
                // of the polynomial.
                value = (value & 1) != 0 ? 0xEDB88320 ^ (value >> 1) : value >> 1;
            }
            entries[i] = value;
        }
        return entries;
    }();
    std::uint32_t crc = 0xFFFFFFFF;
    for (const char c : bytes) {
        crc = table[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFF;
}

}  // namespace patch_app
