#pragma once

// What the engine tests share: a private folder per test, whole-file reads and writes,
// and a writer for tiny "PS_FS_V1" archives laid out exactly as a test asks. Entry data comes
// from pseudo_random_bytes, different for every seed, so a misplaced copy shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/dat_layout.hpp"
#include "engine/whole_files.hpp"
#include "sample_data/pseudo_random.hpp"

namespace patch_app::testing {

namespace fs = std::filesystem;

// A folder of its own for each test, removed afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        char name[32];
        std::snprintf(name, sizeof name, "engine_%08x%08x", random(), random());
        dir_ = fs::temp_directory_path() / name;
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path path(const std::string& name) const { return dir_ / name; }

    fs::path dir_;
};

inline void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

inline std::int64_t get_le64(const std::string& bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value =
            (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    }
    return static_cast<std::int64_t>(value);
}

struct FixtureEntry {
    FixtureEntry(std::string name, std::string data, std::int64_t offset,
                 std::optional<std::int64_t> stored_length = std::nullopt)
        : name(std::move(name)),
          data(std::move(data)),
          offset(offset),
          stored_length(stored_length) {}

    std::string name;  // up to 48 raw bytes; NUL-filled
    std::string data;
    std::int64_t offset;                        // where data is stored
    std::optional<std::int64_t> stored_length;  // what the table claims, if not data.size()
};

struct FixtureArchive {
    FixtureArchive() = default;
    FixtureArchive(std::vector<FixtureEntry> entries) : entries(std::move(entries)) {}

    std::vector<FixtureEntry> entries;
    std::optional<std::int32_t> stored_count;  // what the header claims, if not entries.size()
    std::uint32_t unused_field = 0xA5A5A5A5;   // bytes 12-15; a rebuild must zero them
    std::int64_t size = -1;                    // file size; -1: end of the last stored data
};

inline std::string make_dat(const FixtureArchive& archive) {
    std::int64_t end = dat_table_end(static_cast<std::int64_t>(archive.entries.size()));
    for (const FixtureEntry& entry : archive.entries) {
        end = std::max<std::int64_t>(end,
                                     entry.offset + static_cast<std::int64_t>(entry.data.size()));
    }
    std::string bytes(static_cast<std::size_t>(archive.size >= 0 ? archive.size : end), '\0');
    std::memcpy(bytes.data(), "PS_FS_V1", 8);
    put_le(bytes, 8,
           static_cast<std::uint32_t>(
               archive.stored_count.value_or(static_cast<std::int32_t>(archive.entries.size()))),
           4);
    put_le(bytes, 12, archive.unused_field, 4);
    for (std::size_t i = 0; i < archive.entries.size(); ++i) {
        const FixtureEntry& entry = archive.entries[i];
        const auto record =
            static_cast<std::size_t>(dat_record_offset(static_cast<std::int64_t>(i)));
        std::memcpy(bytes.data() + record, entry.name.data(),
                    std::min<std::size_t>(entry.name.size(), 48));
        put_le(bytes, record + 48,
               static_cast<std::uint64_t>(
                   entry.stored_length.value_or(static_cast<std::int64_t>(entry.data.size()))),
               8);
        put_le(bytes, record + 56, static_cast<std::uint64_t>(entry.offset), 8);
        if (entry.offset >= 0 && static_cast<std::size_t>(entry.offset) < bytes.size()) {
            const std::size_t room = bytes.size() - static_cast<std::size_t>(entry.offset);
            std::memcpy(bytes.data() + entry.offset, entry.data.data(),
                        std::min(room, entry.data.size()));
        }
    }
    return bytes;
}

// Entries placed the way a rebuild lays them out: the first at first_offset, every later one
// at the previous end rounded up to 512.
inline FixtureArchive aligned_archive(
    const std::vector<std::pair<std::string, std::string>>& entries, std::int64_t first_offset) {
    FixtureArchive archive;
    DatLayout layout(static_cast<std::int64_t>(entries.size()), first_offset);
    for (const auto& [name, data] : entries) {
        archive.entries.push_back(
            {name, data, layout.place(static_cast<std::int64_t>(data.size())).value()});
    }
    return archive;
}

}  // namespace patch_app::testing
