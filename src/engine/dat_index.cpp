/*
 * Turns an archive's header and entry table into a DatIndex in memory and streams single entries'
 * data out of the archive. Reading goes from the signature to the count, then through the table in
 * batches, with entry 0 checked after the first batch and the others once the table is in. Damage
 * comes back as a message in the result, while a file that ends sooner than its size promised
 * throws. The checks lean on each other's order: negative values are ruled out before any range
 * arithmetic. read_dat_entry does not consult the index, so it finds missing data only as it
 * reads.
 */
#include "engine/dat_index.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace patch_app {

namespace {

// Records are read this many at a time, so a large table costs few reads.
constexpr std::size_t kRecordsPerRead = 1024;

// Builds the value from the highest byte down, so the result does not depend on the machine's byte
// order. The bytes FE FF FF FF with width 4 give 0xFFFFFFFE; bit 31 is set, so the upper 32 bits
// are filled and the result is -2.
std::int64_t read_le(const std::byte* bytes, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | std::to_integer<std::uint64_t>(bytes[i]);
    }
    // Width 8 must skip this: its sign bit is already in place, and shifting a 64-bit value by 64
    // is undefined.
    if (width < 8 && (value >> (8 * width - 1)) != 0) {
        value |= ~std::uint64_t{0} << (8 * width);  // sign-extend
    }
    return static_cast<std::int64_t>(value);
}

std::string entry_label(const DatEntry& entry, std::size_t entry_index) {
    return "entry " + std::to_string(entry_index) + " \"" + printable_dat_name(entry.raw_name) +
           "\"";
}

DatIndexResult refuse(std::string message) {
    return {std::nullopt, std::move(message)};
}

}  // namespace

// The order matters: dropping high bytes first can expose NULs that then count as trailing. 'A',
// NUL, 0xFF gives "A", where trimming first would have left the NUL in.
std::string dat_lookup_name(std::span<const char, kDatNameSize> raw_name) {
    std::string name;
    for (const char c : raw_name) {
        if (static_cast<unsigned char>(c) < 0x80) {
            name += c;
        }
    }
    while (!name.empty() && name.back() == '\0') {
        name.pop_back();
    }
    return name;
}

std::string printable_dat_name(std::span<const char, kDatNameSize> raw_name) {
    std::size_t length = raw_name.size();
    while (length > 0 && raw_name[length - 1] == '\0') {
        --length;
    }
    std::string text;
    for (const char c : raw_name.first(length)) {
        const auto byte = static_cast<unsigned char>(c);
        // Backslash and the quote are escaped too, so that a name cannot be mistaken for an escape
        // or end the quotes that messages put around it.
        if (byte >= 0x20 && byte < 0x7f && c != '\\' && c != '"') {
            text += c;
        } else {
            // Room for the backslash, the x, two hex digits and the closing NUL. Two digits
            // suffice because byte is unsigned; a negative char would print as more.
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text;
}

// Expects an offset and length already known not to be negative, and throws std::out_of_range for
// an index past the entries. In a file of 1000 bytes, offset 900 with length 100 passes and length
// 101 does not; an empty entry at offset 1000 passes.
std::optional<std::string> find_entry_data_problem(const DatIndex& index, std::size_t entry_index) {
    const DatEntry& entry = index.entries.at(entry_index);
    // both are known not to be negative, so the subtraction cannot overflow
    if (entry.offset > index.file_size || entry.length > index.file_size - entry.offset) {
        return "Damaged DAT table: " + entry_label(entry, entry_index) + " claims " +
               std::to_string(entry.length) + " bytes at offset " + std::to_string(entry.offset) +
               ", beyond the end of the file (" + std::to_string(index.file_size) + " bytes)";
    }
    return std::nullopt;
}

DatIndexResult read_dat_index(const File& archive, DatDataCheck check) {
    DatIndex index{};
    index.file_size = static_cast<std::int64_t>(
        std::min<std::uint64_t>(archive.size(), static_cast<std::uint64_t>(INT64_MAX)));

    std::array<std::byte, kDatHeaderSize> header{};
    const std::size_t header_read = archive.read_at(0, header);
    if (header_read < kDatSignature.size() ||
        std::memcmp(header.data(), kDatSignature.data(), kDatSignature.size()) != 0) {
        return refuse(kDatBadSignatureMessage);
    }
    // 12 is the signature's 8 bytes plus the count's 4. The 4 unused bytes after them are not
    // needed to get past this check.
    if (header_read < 12) {
        return refuse("Damaged DAT file: it ends before the entry count");
    }
    // Kept as stored before the count is judged, so an index without entries still carries a zero
    // or negative count exactly.
    std::memcpy(index.count_bytes.data(), header.data() + 8, index.count_bytes.size());
    const std::int64_t count = read_le(header.data() + 8, 4);
    if (count <= 0) {
        return {std::move(index), {}};
    }

    // checked before anything is allocated, so a wild count fails at once
    const std::int64_t table_end = dat_table_end(count);
    if (table_end > index.file_size) {
        return refuse("Damaged DAT table: " + std::to_string(count) + " entries need " +
                      std::to_string(table_end) +
                      " bytes of header and table, but the file holds " +
                      std::to_string(index.file_size) + " bytes");
    }

    // The negative checks come first because find_entry_data_problem relies on them. Entry 0 must
    // also start between the table's end and the file's end, whichever check was asked for: with 3
    // entries the table ends at 16 + 3 * 64 = 208, so its offset must be at least 208.
    const auto problem_with = [&](std::size_t i) -> std::optional<std::string> {
        const DatEntry& entry = index.entries[i];
        if (entry.length < 0) {
            return "Damaged DAT table: " + entry_label(entry, i) + " has a negative length (" +
                   std::to_string(entry.length) + ")";
        }
        if (entry.offset < 0) {
            return "Damaged DAT table: " + entry_label(entry, i) + " has a negative data offset (" +
                   std::to_string(entry.offset) + ")";
        }
        if (i == 0 && entry.offset < table_end) {
            return "Damaged DAT table: " + entry_label(entry, i) + " starts its data at " +
                   std::to_string(entry.offset) +
                   ", inside the header and entry table (which end at " +
                   std::to_string(table_end) + ")";
        }
        if (i == 0 && entry.offset > index.file_size) {
            return "Damaged DAT table: " + entry_label(entry, i) + " starts its data at " +
                   std::to_string(entry.offset) + ", beyond the end of the file (" +
                   std::to_string(index.file_size) + " bytes)";
        }
        if (check == DatDataCheck::every_entry) {
            return find_entry_data_problem(index, i);
        }
        return std::nullopt;
    };

    // a table that only a sparse file can hold is refused by entry 0's place before it is read
    // whole, and memory grows with what is read rather than with what the count claims
    index.entries.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), kRecordsPerRead));
    // One buffer serves every batch: 2500 entries are read as 1024, 1024 and 452 records.
    std::vector<std::byte> records(
        std::min<std::size_t>(static_cast<std::size_t>(count), kRecordsPerRead) * kDatRecordSize);
    while (static_cast<std::int64_t>(index.entries.size()) < count) {
        const std::size_t first = index.entries.size();
        const std::size_t batch =
            std::min<std::size_t>(static_cast<std::size_t>(count) - first, kRecordsPerRead);
        const std::span<std::byte> wanted = std::span(records).first(batch * kDatRecordSize);
        const auto at =
            static_cast<std::uint64_t>(dat_record_offset(static_cast<std::int64_t>(first)));
        if (archive.read_at(at, wanted) < wanted.size()) {
            // the file shrank after its size was taken
            throw std::runtime_error("Unexpected end of '" + path_to_utf8(archive.path()) +
                                     "' in the entry table");
        }
        for (std::size_t i = 0; i < batch; ++i) {
            const std::byte* record = wanted.data() + i * kDatRecordSize;
            DatEntry entry;
            std::memcpy(entry.raw_name.data(), record, kDatNameSize);
            entry.lookup_name = dat_lookup_name(entry.raw_name);
            entry.length = read_le(record + kDatNameSize, 8);
            entry.offset = read_le(record + kDatNameSize + 8, 8);
            index.entries.push_back(std::move(entry));
        }
        if (first == 0) {
            if (auto problem = problem_with(0)) {
                return refuse(std::move(*problem));
            }
        }
    }

    // Starts at 1 because entry 0 passed in the first batch. Going upwards, the message names the
    // damaged entry with the lowest index.
    for (std::size_t i = 1; i < index.entries.size(); ++i) {
        if (auto problem = problem_with(i)) {
            return refuse(std::move(*problem));
        }
    }
    return {std::move(index), {}};
}

DatIndexResult read_dat_index(const std::filesystem::path& archive_path, DatDataCheck check) {
    return read_dat_index(File::open_for_reading(archive_path), check);
}

// Each piece is a view of one reused buffer, so consume must copy whatever it wants to keep. When
// the data ends early, the pieces before the short read have already been handed out.
void read_dat_entry(const File& archive, const DatEntry& entry,
                    const std::function<void(std::span<const std::byte>)>& consume,
                    std::size_t chunk_size) {
    if (entry.length < 0 || entry.offset < 0) {
        throw std::invalid_argument("read_dat_entry: negative length or offset");
    }
    // A zero chunk would make an empty buffer and steps of 0 bytes, and the loop would never end.
    if (chunk_size == 0) {
        throw std::invalid_argument("read_dat_entry: chunk_size must not be 0");
    }
    const auto length = static_cast<std::uint64_t>(entry.length);
    // An entry shorter than a chunk gets a buffer of just its size. An empty entry gets none and
    // skips the loop, so consume is not called for it.
    std::vector<std::byte> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, chunk_size)));
    std::uint64_t done = 0;
    while (done < length) {
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buffer.size()));
        const std::span<std::byte> piece = std::span(buffer).first(step);
        const std::uint64_t at = static_cast<std::uint64_t>(entry.offset) + done;
        if (archive.read_at(at, piece) < step) {
            throw std::runtime_error("Unexpected end of '" + path_to_utf8(archive.path()) +
                                     "' in the data of entry \"" +
                                     printable_dat_name(entry.raw_name) + "\"");
        }
        consume(piece);
        done += step;
    }
}

}  // namespace patch_app
