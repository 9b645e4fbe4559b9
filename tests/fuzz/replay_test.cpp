// Runs a fuzz target's entry point over the committed seed corpus and crash reproducers, so that
// every build checks them without the fuzzer. A failing input stops the process; the name printed
// just before it tells which one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Both entry points are defined outside this file, by whichever target is linked with it; the
// suite's name, the target's name and the data folder come in as macros, so one source serves
// every target.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace patch_app::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> inputs_in(const fs::path& folder) {
    std::vector<fs::path> files;
    // A missing folder gives an empty list instead of an exception, which lets CrashReproducers
    // skip.
    if (fs::is_directory(folder)) {
        for (const auto& item : fs::directory_iterator(folder)) {
            if (item.is_regular_file()) {
                files.push_back(item.path());
            }
        }
    }
    // The order of a directory listing is unspecified; sorting makes every run replay alike.
    std::sort(files.begin(), files.end());
    return files;
}

void replay(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // Leaves only this call: the test is marked failed and the caller's loop goes on.
    ASSERT_TRUE(in.good()) << file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "replaying %s\n", file.string().c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

class FUZZ_REPLAY_SUITE : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The target gets an empty command line, once, before the first test.
        int argc = 0;
        char** argv = nullptr;
        LLVMFuzzerInitialize(&argc, &argv);
    }
    static fs::path data_folder(const char* kind) {
        return fs::path(FUZZ_DATA_DIR) / kind / FUZZ_TARGET_NAME;
    }
};

TEST_F(FUZZ_REPLAY_SUITE, SeedCorpus) {
    const auto files = inputs_in(data_folder("corpus"));
    // No seeds is a failure, since the test would otherwise pass without running anything; no
    // reproducers is an ordinary state.
    ASSERT_FALSE(files.empty()) << "no seed corpus in " << data_folder("corpus");
    for (const fs::path& file : files) {
        replay(file);
    }
}

TEST_F(FUZZ_REPLAY_SUITE, EmptyInput) {
    // A null pointer with size zero: the target must not read through it.
    LLVMFuzzerTestOneInput(nullptr, 0);
}

TEST_F(FUZZ_REPLAY_SUITE, CrashReproducers) {
    const auto files = inputs_in(data_folder("regressions"));
    if (files.empty()) {
        GTEST_SKIP() << "no crash reproducers for " << FUZZ_TARGET_NAME;
    }
    for (const fs::path& file : files) {
        replay(file);
    }
}

}  // namespace
}  // namespace patch_app::fuzz
