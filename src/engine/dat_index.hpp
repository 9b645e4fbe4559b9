#pragma once

// The one reader of a "PS_FS_V1" archive's header and entry table (layout in dat_layout.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dat_layout.hpp"
#include "engine/file_io.hpp"

namespace patch_app {

inline constexpr const char* kDatBadSignatureMessage = "Not a valid PS_FS_V1 DAT file!";

struct DatEntry {
    std::array<char, kDatNameSize> raw_name;  // as stored, including anything after a NUL
    std::string lookup_name;                  // see dat_lookup_name
    std::int64_t length;
    std::int64_t offset;
};

struct DatIndex {
    std::array<char, 4> count_bytes;  // as stored; a count of zero or less means no entries
    std::int64_t file_size;
    std::vector<DatEntry> entries;

    // Where the entry table ends and entry data may begin.
    std::int64_t table_end() const {
        return dat_table_end(static_cast<std::int64_t>(entries.size()));
    }
};

// Either an index or the reason the archive was refused.
struct DatIndexResult {
    std::optional<DatIndex> index;
    std::string error;  // empty when index is set

    explicit operator bool() const noexcept { return index.has_value(); }
};

// What the reader demands of each entry's data range beyond the table's own soundness
// (non-negative lengths and offsets, a table that fits in the file, entry 0's data after the
// table and inside the file).
enum class DatDataCheck {
    every_entry,  // every entry's data lies inside the file
    table_only,   // the caller checks the entries it will actually read
};

// Reads and checks the header and the table. A bad signature gives kDatBadSignatureMessage;
// a damaged table gives a message naming the entry's index and name. Failing reads throw.
DatIndexResult read_dat_index(const File& archive, DatDataCheck check = DatDataCheck::every_entry);
DatIndexResult read_dat_index(const std::filesystem::path& archive_path,
                              DatDataCheck check = DatDataCheck::every_entry);

// Why entry entry_index's data does not lie inside the file, if it does not.
std::optional<std::string> find_entry_data_problem(const DatIndex& index, std::size_t entry_index);

// The name used to find a replacement file: bytes of value 0x80 and above dropped, then the
// trailing NULs removed (NULs inside the name remain).
std::string dat_lookup_name(std::span<const char, kDatNameSize> raw_name);

// The stored name for messages: trailing NULs dropped, anything unprintable as \xNN.
std::string printable_dat_name(std::span<const char, kDatNameSize> raw_name);

// Hands an entry's bytes to consume in pieces of at most chunk_size bytes, in order; memory
// stays bounded whatever the entry's size. Throws when the data is not all there.
void read_dat_entry(const File& archive, const DatEntry& entry,
                    const std::function<void(std::span<const std::byte>)>& consume,
                    std::size_t chunk_size = std::size_t{1} << 20);

}  // namespace patch_app
