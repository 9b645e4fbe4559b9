// The search for the game's data folder on a Steam library of 100,000 entries, against a plain
// walk of the same tree in the same run. The window and the terminal give the search 2 seconds;
// the target is that it looks through this library whole within them, with the game it finds at
// the library's end.
//
// usage: source_search_bench [--entries N] [--repeat N] [work folder]   (--size is ignored)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench_support.hpp"
#include "engine/file_io.hpp"
#include "run/config/source_search.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using bench::Clock;

constexpr const char* kProgram = "source_search_bench";
// Each game: 10 folders of 10 folders of 9 files, 1,010 entries below the game's folder.
constexpr int kFirstLevel = 10;
constexpr int kSecondLevel = 10;
constexpr int kFilesPerFolder = 9;
constexpr int kEntriesPerGame = 1 + kFirstLevel * (1 + kSecondLevel * (1 + kFilesPerFolder));

void touch(const fs::path& file) {
    patch_app::File::create_for_writing(file).close();
}

// A Steam library in home whose last game holds the sources two levels down; returns the folder
// that holds them and counts the entries made.
fs::path write_library(const fs::path& home, int entries, int& made) {
    const fs::path common = home / ".local/share/Steam/steamapps/common";
    const int games = std::max(1, (entries + kEntriesPerGame - 1) / kEntriesPerGame);
    fs::path sources;
    for (int game = 0; game < games; ++game) {
        const fs::path game_dir = common / ("game_" + std::to_string(1000 + game));
        for (int first = 0; first < kFirstLevel; ++first) {
            for (int second = 0; second < kSecondLevel; ++second) {
                const fs::path folder =
                    game_dir / ("dir_" + std::to_string(first)) / ("sub_" + std::to_string(second));
                fs::create_directories(folder);
                for (int file = 0; file < kFilesPerFolder; ++file) {
                    touch(folder / ("file_" + std::to_string(file) + ".bin"));
                }
                sources = folder;
            }
        }
        made += kEntriesPerGame;
    }
    return sources;
}

// What any program pays to look at every entry of the tree once.
double plain_walk(const fs::path& root) {
    const auto start = Clock::now();
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        count += it->is_directory() ? 1 : 2;
    }
    if (count == 0) {
        throw std::runtime_error("the library is empty");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int run(int entries, int repeat, const fs::path& given_work_dir) {
    const bench::WorkFolder folder = bench::choose_work_folder(given_work_dir, kProgram);
    const fs::path home = folder.path / "home";
    const fs::path distribution = folder.path / "downloads/patch";
    fs::create_directories(distribution);
    int made = 0;
    const fs::path sources = write_library(home, entries, made);
    // a name that only this tree holds: the search also walks up from the distribution
    const std::string name = "file_8.bin";
    const std::string unique =
        "source_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
        ".pak";
    touch(sources / unique);
    std::printf("source_search_bench: a Steam library of %d entries in %d games\n", made,
                made / kEntriesPerGame);

    const patch_app::SourceSearchRequest request{
        {unique, name}, {}, distribution / "../sour", distribution};
    const patch_app::SystemPlaces places{home};
    std::vector<double> searched, walked;
    bool found = true;
    bool complete = true;
    // untimed: the tree's folders in the cache, as they are after a first look
    plain_walk(home);
    for (int i = 0; i < repeat; ++i) {
        const auto start = Clock::now();
        const patch_app::SourceSearchResult result =
            patch_app::find_source_folders(request, places, {});
        searched.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        found = found && result.folders.size() == 1 &&
                result.folders.front() == sources.lexically_normal();
        complete = complete && result.complete;
        walked.push_back(plain_walk(home));
    }
    std::printf("%d rounds; seconds and ratio are medians over the rounds\n", repeat);
    bench::print_ratio_header("search", "s");
    bench::print_ratio_row("search", searched, "plain walk", walked);
    const double limit = std::chrono::duration<double>(patch_app::kSourceSearchTime).count();
    const bool met = found && complete && bench::median(searched) <= limit;
    std::printf("found the game's folder: %s; target (median <= %.1f s, the search's time): %s\n",
                found ? "yes" : "NO", limit, met ? "met" : "MISSED");

    if (folder.own) {
        fs::remove_all(folder.path);
    }
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int entries = 100000;
    int repeat = 3;
    fs::path work_dir;
    const bench::Option options[] = {
        {"--entries", [&](const char* value) { entries = std::max(1, std::atoi(value)); }},
        {"--repeat", [&](const char* value) { repeat = bench::repeat_count(value); }},
        // what scripts/bench hands every benchmark; the workload here is counted in entries
        {"--size", [](const char*) {}},
    };
    if (!bench::read_command_line(
            argc, argv, options, work_dir,
            "usage: source_search_bench [--entries N] [--repeat N] [work folder]")) {
        return 2;
    }
    return bench::run_reporting_errors(kProgram, [&] { return run(entries, repeat, work_dir); });
}
