// The keyed stream against the byte rule itself: every output byte is the input byte combined with
// the key byte at its position, whatever the chunk size; progress follows the chunks; a second
// pass restores the input.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/keyed_stream.hpp"
#include "fuzz_support.hpp"

namespace patch_app::fuzz {
namespace {

// Input: key length (2 bytes), key, chunk size (2 bytes) and its shift (1 byte), how often the
// data repeats (1 byte), then the data.
struct KeyedCase {
    std::string key;
    std::size_t chunk_size;
    std::string data;
};

KeyedCase read_case(InputReader& input) {
    KeyedCase c;
    const std::size_t key_length = 1 + input.take_u16() % 4096;
    c.key = input.take_bytes(key_length);
    const std::size_t base = 1 + input.take_u16();
    c.chunk_size = base << (input.take_byte() % 6);
    const std::size_t repeats = 1 + input.take_byte() % 128;
    const std::string piece = input.take_rest();
    // a long input only costs time: a few hundred chunks over two lengths of the longest key show
    // every way a chunk can meet the key (the unit tests take the long inputs)
    const std::size_t largest = std::min<std::size_t>(c.chunk_size * 256, 8192);
    for (std::size_t i = 0; i < repeats && c.data.size() + piece.size() <= largest; ++i) {
        c.data += piece;
    }
    return c;
}

std::span<const std::uint8_t> as_key(const std::string& key) {
    return {reinterpret_cast<const std::uint8_t*>(key.data()), key.size()};
}

std::string naive_combination(const std::string& data, const std::string& key) {
    std::string out(data.size(), '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[i] = static_cast<char>(data[i] ^ key[i % key.size()]);
    }
    return out;
}

}  // namespace
}  // namespace patch_app::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace patch_app;
    using namespace patch_app::fuzz;
    InputReader input(bytes, size);
    const KeyedCase c = read_case(input);
    if (c.key.empty()) {
        return 0;
    }
    const fs::path work = fresh_work_folder();
    write_file(work / "in", c.data);

    std::vector<double> seen;
    xor_stream(work / "in", work / "out", as_key(c.key), c.chunk_size,
               [&](double fraction) { seen.push_back(fraction); });
    const std::string out = read_file(work / "out");
    FUZZ_CHECK(out == naive_combination(c.data, c.key));

    const std::size_t total = c.data.size();
    const std::size_t chunks = (total + c.chunk_size - 1) / c.chunk_size;
    FUZZ_CHECK(seen.size() == chunks);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const double done = static_cast<double>(std::min(total, (i + 1) * c.chunk_size));
        FUZZ_CHECK(seen[i] == done / static_cast<double>(total));
    }

    xor_stream(work / "in", work / "default", as_key(c.key));
    FUZZ_CHECK(read_file(work / "default") == out);

    // an odd size of its own, so the pieces fall elsewhere than in either pass above
    const std::size_t other_chunk = 4093 + c.chunk_size % 64;
    xor_stream(work / "out", work / "back", as_key(c.key), other_chunk);
    FUZZ_CHECK(read_file(work / "back") == c.data);
    return 0;
}
