/*
 * Writes and reads whole files in binary mode, so that no line ending is translated, and reports
 * stream failures as gtest failures.
 */
#include "engine/whole_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace patch_app::testing {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();  // a late write failure shows here
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // EXPECT is needed here: a failing ASSERT returns without a value, which compiles only in a
    // void function.
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace patch_app::testing
