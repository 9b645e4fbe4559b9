#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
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

// One member as the central directory describes it, its name exactly as stored.
struct ZipDirectoryRecord {
    std::string raw_name;
    std::uint16_t flags = 0;
    std::uint64_t local_header_offset = 0;  // corrected for data in front of the archive
};

// Reads the central directory, in directory order. The names are needed byte for byte, which the
// archive library only offers converted through the process locale. Throws
// UnreadableArchiveError for a missing end record or a damaged directory, std::system_error
// when the file cannot be read.
std::vector<ZipDirectoryRecord> read_zip_directory(const std::filesystem::path& zip_path);

}  // namespace patch_app
