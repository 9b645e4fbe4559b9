#pragma once

// The layout of a "PS_FS_V1" archive (little-endian): 8 signature bytes, a signed 32-bit entry
// count, 4 unused bytes, then one 64-byte record per entry: 48 name bytes (ASCII, NUL-filled), a
// signed 64-bit data length and a signed 64-bit absolute data offset. Entry data lies after the
// table, where the records say.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace patch_app {

inline constexpr std::string_view kDatSignature = "PS_FS_V1";
inline constexpr std::int64_t kDatHeaderSize = 16;
inline constexpr std::int64_t kDatRecordSize = 64;
inline constexpr std::size_t kDatNameSize = 48;
inline constexpr std::int64_t kDatAlignment = 512;

// Where record index of the entry table starts.
constexpr std::int64_t dat_record_offset(std::int64_t index) {
    return kDatHeaderSize + kDatRecordSize * index;
}

// Where the entry table of entry_count entries ends and entry data may begin.
constexpr std::int64_t dat_table_end(std::int64_t entry_count) {
    return dat_record_offset(entry_count);
}

// The offset raised to the next multiple of kDatAlignment; one that is a multiple already stays.
constexpr std::int64_t dat_align_up(std::int64_t offset) {
    const std::int64_t remainder = offset % kDatAlignment;
    return remainder == 0 ? offset : offset + (kDatAlignment - remainder);
}

// Places entry data the way a rebuild writes it: the first entry at first_offset, every later
// one at the end of the one before raised to kDatAlignment, zero bytes in every gap (from the
// table's end on), and nothing after the last entry's data.
class DatLayout {
  public:
    constexpr DatLayout(std::int64_t entry_count, std::int64_t first_offset)
        : next_(first_offset), end_(dat_table_end(entry_count)) {}

    // Where the next entry, of length bytes, begins; nothing for a negative length or when the
    // archive would grow beyond what its offsets can address.
    constexpr std::optional<std::int64_t> place(std::int64_t length) {
        if (length < 0 || length > kLargestOffset - next_) {
            return std::nullopt;
        }
        const std::int64_t offset = next_;
        end_ = offset + length;
        next_ = dat_align_up(end_);
        return offset;
    }

    // Where the zero gap before the next entry starts: the table's end until an entry is placed,
    // then the end of the last entry's data, which is where the file ends.
    constexpr std::int64_t end() const { return end_; }

  private:
    static constexpr std::int64_t kLargestOffset =
        std::numeric_limits<std::int64_t>::max() - kDatAlignment;

    std::int64_t next_;
    std::int64_t end_;
};

}  // namespace patch_app
