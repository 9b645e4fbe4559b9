/*
 * Compares and searches file data in blocks of 1 MiB, so that large files need not be loaded
 * whole. Reads are made at explicit offsets, and a read that returns less than was asked for is
 * taken as the end of the file. The range functions work on files the caller has opened, while the
 * others open their paths themselves and run to the end.
 */
#include "tools/file_comparison.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace patch_app {
namespace {

constexpr std::size_t kBlockSize = std::size_t{1} << 20;

}  // namespace

bool ranges_equal(const File& left, std::uint64_t left_offset, const File& right,
                  std::uint64_t right_offset, std::uint64_t length) {
    // The buffers are no larger than the range. With a length of 0 they are empty, the loop is
    // skipped and the ranges count as equal without a read.
    std::vector<std::byte> left_block(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kBlockSize)));
    std::vector<std::byte> right_block(left_block.size());
    std::uint64_t done = 0;
    while (done < length) {
        // The last step takes what is left: a length of 2,500,000 is read as 1,048,576, 1,048,576
        // and 402,848 bytes.
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, left_block.size()));
        const std::span<std::byte> left_piece = std::span(left_block).first(step);
        const std::span<std::byte> right_piece = std::span(right_block).first(step);
        // Short reads are ruled out before memcmp, which would otherwise compare bytes left in the
        // buffers from the previous round.
        if (left.read_at(left_offset + done, left_piece) < step ||
            right.read_at(right_offset + done, right_piece) < step ||
            std::memcmp(left_piece.data(), right_piece.data(), step) != 0) {
            return false;
        }
        done += step;
    }
    return true;
}

bool range_is_zero(const File& file, std::uint64_t offset, std::uint64_t length) {
    std::vector<std::byte> block(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kBlockSize)));
    std::uint64_t done = 0;
    while (done < length) {
        const auto step =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - done, block.size()));
        const std::span<std::byte> piece = std::span(block).first(step);
        // The short read is tested first here too, since the rest of the block could still hold
        // zeros that are not in the file.
        if (file.read_at(offset + done, piece) < step ||
            std::any_of(piece.begin(), piece.end(),
                        [](std::byte b) { return b != std::byte{0}; })) {
            return false;
        }
        done += step;
    }
    return true;
}

std::optional<std::uint64_t> find_first_difference(const std::filesystem::path& left,
                                                   const std::filesystem::path& right) {
    const File left_file = File::open_for_reading(left);
    const File right_file = File::open_for_reading(right);
    std::vector<std::byte> left_block(kBlockSize);
    std::vector<std::byte> right_block(kBlockSize);
    std::uint64_t offset = 0;
    for (;;) {
        const std::size_t left_read = left_file.read_at(offset, left_block);
        const std::size_t right_read = right_file.read_at(offset, right_block);
        const std::size_t common = std::min(left_read, right_read);
        // Only the bytes that both reads delivered are compared. For files of 3 and 5 bytes with
        // the same first 3, there is no mismatch within common = 3, the read sizes differ, and the
        // result is offset 3.
        const auto mismatch =
            std::mismatch(left_block.begin(), left_block.begin() + common, right_block.begin());
        if (mismatch.first != left_block.begin() + common) {
            return offset + static_cast<std::uint64_t>(mismatch.first - left_block.begin());
        }
        if (left_read != right_read) {
            return offset + common;
        }
        // Both reads were equally short, so both files end here. Files of exactly 1 MiB fill the
        // first block and need a second round, in which both reads return 0.
        if (left_read < kBlockSize) {
            return std::nullopt;
        }
        offset += left_read;
    }
}

bool file_contains(const std::filesystem::path& path, std::string_view needle) {
    if (needle.empty()) {
        throw std::invalid_argument("file_contains: empty needle");
    }
    const File file = File::open_for_reading(path);
    // Each block starts with the previous block's last needle.size() - 1 bytes, so that a match
    // across a block boundary is found.
    const std::size_t overlap = needle.size() - 1;
    std::vector<char> block(overlap + kBlockSize);
    // Prepared once and used for every block. It keeps iterators into needle, so the viewed text
    // must stay alive during the search.
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    std::size_t kept = 0;
    std::uint64_t offset = 0;
    for (;;) {
        const std::size_t read = file.read_at(
            offset, std::as_writable_bytes(std::span(block).subspan(kept, kBlockSize)));
        const auto end = block.begin() + static_cast<std::ptrdiff_t>(kept + read);
        if (std::search(block.begin(), end, searcher) != end) {
            return true;
        }
        // Tested after the search, so the last, partly filled block is searched as well.
        if (read < kBlockSize) {
            return false;
        }
        offset += read;
        // With a needle of 4 bytes the last 3 are kept and the next read lands behind them. Being
        // one byte short of the needle, the kept part cannot hold a whole match by itself.
        kept = std::min(overlap, kept + read);
        std::copy(end - static_cast<std::ptrdiff_t>(kept), end, block.begin());
    }
}

}  // namespace patch_app
