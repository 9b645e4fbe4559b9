#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace patch_app {

// The decoded patch is not a readable ZIP archive: no end-of-central-directory record, a
// damaged directory, a wrong header signature or a CRC-32 mismatch. A wrong password ends here.
class UnreadableArchiveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kZipFlagStrongEncryption = 0x0040;
inline constexpr std::uint16_t kZipFlagUtf8Name = 0x0800;

inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;
inline constexpr std::uint16_t kZipMethodBzip2 = 12;
inline constexpr std::uint16_t kZipMethodLzma = 14;

// The Info-ZIP Unicode Path extra field (0x7075) as stored. Archivers that write names in a
// legacy code page keep the real name here.
struct ZipUnicodePath {
    std::uint8_t version = 0;
    std::uint32_t name_crc32 = 0;  // of the header's own name, when the field was written
    std::string name;
};

// One member as the central directory describes it, its name exactly as stored.
struct ZipDirectoryRecord {
    std::string raw_name;
    std::optional<ZipUnicodePath> unicode_path;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;  // corrected for data in front of the archive
};

struct ZipDirectory {
    std::vector<ZipDirectoryRecord> records;  // in directory order
    // Where the end-of-central-directory record starts; it and its comment end the file.
    std::uint64_t end_record_offset = 0;
};

inline constexpr std::size_t kZipEndRecordSize = 22;

// Reads the central directory. The names are needed byte for byte, which the archive library
// only offers converted through the process locale. The end record is the one whose comment
// reaches exactly to the end of the file, so a comment may hold anything. Throws
// UnreadableArchiveError for a missing end record or a damaged directory, std::system_error
// when the file cannot be read.
ZipDirectory read_zip_central_directory(const std::filesystem::path& zip_path);

// The same read from a patch file as it is, every byte still combined with the key: the key
// stream can be entered anywhere, so nothing is decoded but the few places read.
ZipDirectory read_encoded_zip_central_directory(const std::filesystem::path& patch_path,
                                                std::span<const std::uint8_t> key);

// The records of read_zip_central_directory alone.
std::vector<ZipDirectoryRecord> read_zip_directory(const std::filesystem::path& zip_path);

// The member's name as UTF-8: the Unicode Path field's when the field is version 1, its CRC-32
// matches the stored name and its name is UTF-8; otherwise the stored name, UTF-8 with the
// language-encoding flag and code page 437 without.
std::string member_name_utf8(const ZipDirectoryRecord& record);

// CRC-32 as ZIP uses it (the polynomial of ISO 3309).
std::uint32_t zip_crc32(std::string_view bytes);

}  // namespace patch_app
