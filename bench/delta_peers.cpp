// The same mod applied three ways, side by side: by this tool's terminal mode from a patch_maker
// distribution, and by the two delta tools players use without it, xdelta3 (VCDIFF) and
// zstd --patch-from, each patch made from the same original and modded folders. The peers patch
// each archive and copy the new files; this tool also checks every source's digest, decodes and
// unpacks its patch and flushes each output before its rename, and those checks stay in.
//
// The workload, written once from seeds: a script archive of 256 KiB entries with a tenth of
// them replaced (a third of --size), a texture archive of 4 MiB entries with one in sixteen
// replaced (the rest), and two new files, a 24 MiB font and a text. Replacements are a little
// larger than what they replace, so every entry after the first moves.
//
// Each round runs every tool once, in turn, into a fresh output folder; a warm-up round comes
// first and its outputs are compared byte for byte with the modded folder. --cold repeats the
// rounds with the page cache dropped before each run and each run in a 384 MiB memory cgroup
// (root only, else it says it skipped). --compare-with PATH adds another build's patch_app to
// every round, so that a change is judged against the program before it in the same run.
//
// usage: delta_peers_bench --patch-app PATH --patch-maker PATH [--size MiB] [--repeat N]
//                          [--cold] [--compare-with PATH] [--keep] [work folder]

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "engine/dat_archive.hpp"
#include "run_workload.hpp"

namespace {

namespace fs = std::filesystem;
namespace bench = patch_app::bench;
using bench::Blob;
using bench::Content;

constexpr const char* kProgram = "delta_peers_bench";
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kColdLimit = 384 * kMiB;
constexpr double kMaxRatio = 1.0;  // against the faster peer
constexpr const char* kPassword = "delta-bench-2024";

struct Archive {
    std::string filename;
    std::uint64_t entry_size;
    Content content;
    int replace_every;  // one entry in this many is replaced
    std::uint64_t share_thirds;
};

constexpr std::array<Archive, 2> kArchives = {{
    {"scripts.dat", 256 * kKiB, Content::text, 10, 1},
    {"textures.dat", 4 * kMiB, Content::noise, 16, 2},
}};

struct NewFile {
    const char* name;
    Blob blob;
};

const std::array<NewFile, 2> kNewFiles = {{
    {"fonts/font_cn.ttf", {501, 24 * kMiB, Content::noise}},
    {"text/strings_cn.txt", {502, 300 * kKiB, Content::text}},
}};

bench::ArchivePlan plan_for(const Archive& archive, std::uint64_t size) {
    bench::ArchivePlan plan{archive.filename, {}};
    const std::uint64_t count = std::max<std::uint64_t>(1, size / archive.entry_size);
    const std::uint64_t seed_base = archive.content == Content::text ? 10000 : 20000;
    for (std::uint64_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "e%05llu.bin", static_cast<unsigned long long>(i));
        bench::Entry entry{name, {seed_base + i, archive.entry_size, archive.content}, false, {}};
        entry.replaced = i % static_cast<std::uint64_t>(archive.replace_every) == 3;
        if (entry.replaced) {
            entry.replacement = {seed_base + 5000 + i, archive.entry_size + 4 * kKiB,
                                 archive.content};
        }
        plan.entries.push_back(entry);
    }
    return plan;
}

// The original folder, the modded folder (each archive rebuilt with its replacements, as a
// translation group's own tools would leave it) and the new files in both the modded folder and
// the peers' folder, from which they copy them.
void write_workload(const fs::path& work, std::uint64_t size) {
    fs::remove_all(work / "original");
    fs::remove_all(work / "modded");
    fs::remove_all(work / "replacements");
    fs::create_directories(work / "original");
    fs::create_directories(work / "modded");
    for (const Archive& archive : kArchives) {
        const bench::ArchivePlan plan = plan_for(archive, size / 3 * archive.share_thirds);
        bench::write_source_archive(work / "original" / archive.filename, plan);
        const fs::path replacements = work / "replacements" / archive.filename;
        fs::create_directories(replacements);
        for (const bench::Entry& entry : plan.entries) {
            if (entry.replaced) {
                bench::write_blob(replacements / entry.name, entry.replacement);
            }
        }
        const patch_app::RebuildResult result = patch_app::rebuild_dat(
            work / "original" / archive.filename, work / "modded" / archive.filename, replacements);
        if (!result.success) {
            throw std::runtime_error("cannot write the modded archive: " + result.message);
        }
    }
    fs::remove_all(work / "replacements");
    for (const NewFile& file : kNewFiles) {
        bench::write_blob(work / "modded" / file.name, file.blob);
    }
}

void run_quietly(const std::vector<std::string>& arguments, const fs::path& working_dir = {}) {
    bench::Launch launch;
    launch.working_dir = working_dir;
    bench::run_program(arguments, launch);
}

std::string shell_quote(const fs::path& path) {
    std::string quoted = "'";
    for (const char c : path.string()) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Each tool's patch from the same two folders; the peers' new files beside their patches.
void make_patches(const fs::path& work, const fs::path& patch_maker) {
    fs::remove_all(work / "app");
    fs::remove_all(work / "peers");
    std::ofstream(work / "password.txt") << kPassword << '\n';
    run_quietly({patch_maker.string(), "--original", (work / "original").string(), "--modded",
                 (work / "modded").string(), "--out", (work / "app").string(), "--password-file",
                 (work / "password.txt").string(), "--no-app"});
    fs::create_directories(work / "peers" / "new");
    for (const NewFile& file : kNewFiles) {
        fs::create_directories((work / "peers" / "new" / file.name).parent_path());
        fs::copy_file(work / "modded" / file.name, work / "peers" / "new" / file.name);
    }
    for (const Archive& archive : kArchives) {
        const std::string window =
            std::to_string(fs::file_size(work / "original" / archive.filename));
        run_quietly({"xdelta3", "-e", "-f", "-B", window, "-s",
                     (work / "original" / archive.filename).string(),
                     (work / "modded" / archive.filename).string(),
                     (work / "peers" / (archive.filename + ".vcdiff")).string()});
        run_quietly({"zstd", "-q", "-f", "--long=31",
                     "--patch-from=" + (work / "original" / archive.filename).string(),
                     (work / "modded" / archive.filename).string(), "-o",
                     (work / "peers" / (archive.filename + ".zst")).string()});
    }
}

struct Tool {
    std::string name;
    std::vector<std::string> arguments;
    fs::path working_dir;
};

// A peer's whole application as one shell command: each archive patched, the new files copied.
Tool peer(const std::string& name, const fs::path& work, const fs::path& out, bool xdelta) {
    std::string script = "set -e; mkdir -p " + shell_quote(out);
    for (const Archive& archive : kArchives) {
        const fs::path original = work / "original" / archive.filename;
        const fs::path target = out / archive.filename;
        if (xdelta) {
            script += "; xdelta3 -d -f -B " + std::to_string(fs::file_size(original)) + " -s " +
                      shell_quote(original) + " " +
                      shell_quote(work / "peers" / (archive.filename + ".vcdiff")) + " " +
                      shell_quote(target);
        } else {
            script += "; zstd -q -d -f --long=31 --patch-from=" + shell_quote(original) + " " +
                      shell_quote(work / "peers" / (archive.filename + ".zst")) + " -o " +
                      shell_quote(target);
        }
    }
    script += "; cp -r " + shell_quote(work / "peers" / "new") + "/. " + shell_quote(out);
    return {name, {"sh", "-c", script}, {}};
}

Tool ours(const std::string& name, const fs::path& patch_app, const fs::path& work,
          const fs::path& out) {
    return {name,
            {patch_app.string(), "--apply", "--password-file", (work / "password.txt").string(),
             "--source", (work / "original").string(), "--target", out.string()},
            work / "app"};
}

// Every file of the modded folder, byte for byte, and nothing else.
void check_output(const fs::path& modded, const fs::path& out, const std::string& tool) {
    std::size_t count = 0;
    for (const auto& item : fs::recursive_directory_iterator(out)) {
        count += item.is_regular_file() ? 1 : 0;
    }
    std::size_t expected = 0;
    for (const auto& item : fs::recursive_directory_iterator(modded)) {
        if (!item.is_regular_file()) {
            continue;
        }
        ++expected;
        const fs::path written = out / fs::relative(item.path(), modded);
        std::ifstream a(item.path(), std::ios::binary);
        std::ifstream b(written, std::ios::binary);
        std::vector<char> x(kMiB);
        std::vector<char> y(kMiB);
        bool same = b.good();
        while (same && a) {
            a.read(x.data(), static_cast<std::streamsize>(x.size()));
            b.read(y.data(), static_cast<std::streamsize>(y.size()));
            same = a.gcount() == b.gcount() &&
                   std::equal(x.begin(), x.begin() + a.gcount(), y.begin());
        }
        if (!same || b.peek() != std::char_traits<char>::eof()) {
            throw std::runtime_error(tool + " wrote " + written.string() + " wrong");
        }
    }
    if (count != expected) {
        throw std::runtime_error(tool + " wrote " + std::to_string(count) + " files, not " +
                                 std::to_string(expected));
    }
}

struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;
};

// Rounds of every tool in turn; the output folder is made afresh, untimed, before each run.
std::vector<Samples> measure(const std::vector<Tool>& tools, const fs::path& out, int rounds,
                             const std::optional<bench::MemoryCgroup>& cgroup) {
    std::vector<Samples> samples(tools.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t t = 0; t < tools.size(); ++t) {
            fs::remove_all(out);
            bench::Launch launch;
            launch.working_dir = tools[t].working_dir;
            launch.cold = cgroup.has_value();
            if (cgroup) {
                launch.cgroup = cgroup->path();
            }
            const bench::ChildUsage usage = bench::run_program(tools[t].arguments, launch);
            samples[t].wall.push_back(usage.seconds);
            samples[t].cpu.push_back(usage.cpu_seconds);
        }
    }
    return samples;
}

// Our ratio to each other tool: medians of wall and CPU, and the ratio of the medians per round.
bool print_table(const char* title, const std::vector<Tool>& tools,
                 const std::vector<Samples>& samples, std::size_t peers_from) {
    std::printf("\n%s\n%-22s %9s %9s %9s %9s\n", title, "tool", "wall s", "min", "max", "CPU s");
    for (std::size_t t = 0; t < tools.size(); ++t) {
        const auto [low, high] =
            std::minmax_element(samples[t].wall.begin(), samples[t].wall.end());
        std::printf("%-22s %9.3f %9.3f %9.3f %9.3f\n", tools[t].name.c_str(),
                    bench::median(samples[t].wall), *low, *high, bench::median(samples[t].cpu));
    }
    std::printf("\n");
    bench::print_ratio_header("wall, ours / other", "s");
    double fastest_peer = 0;
    double ratio_to_fastest = 0;
    for (std::size_t t = 1; t < tools.size(); ++t) {
        const double ratio = bench::print_ratio_row(tools[0].name.c_str(), samples[0].wall,
                                                    tools[t].name.c_str(), samples[t].wall);
        const double peer_wall = bench::median(samples[t].wall);
        if (t >= peers_from && (fastest_peer == 0 || peer_wall < fastest_peer)) {
            fastest_peer = peer_wall;
            ratio_to_fastest = ratio;
        }
    }
    bench::print_ratio_header("CPU, ours / other", "s");
    for (std::size_t t = 1; t < tools.size(); ++t) {
        bench::print_ratio_row(tools[0].name.c_str(), samples[0].cpu, tools[t].name.c_str(),
                               samples[t].cpu);
    }
    const bool met = ratio_to_fastest <= kMaxRatio;
    std::printf("against the faster peer: %.2f x (goal <= %.1f): %s\n", ratio_to_fastest, kMaxRatio,
                met ? "met" : "MISSED");
    return met;
}

}  // namespace

int main(int argc, char** argv) {
    return bench::run_reporting_errors(kProgram, [&] {
        std::uint64_t size_mib = 768;
        int rounds = 3;
        bool cold = false;
        bool keep = false;
        fs::path patch_app;
        fs::path patch_maker;
        fs::path compare_with;
        const bench::Option options[] = {
            {"--size", [&](const char* v) { size_mib = std::stoull(v); }},
            {"--repeat", [&](const char* v) { rounds = bench::repeat_count(v); }},
            {"--cold", [&](const char*) { cold = true; }, false},
            {"--keep", [&](const char*) { keep = true; }, false},
            {"--patch-app", [&](const char* v) { patch_app = fs::absolute(v); }},
            {"--patch-maker", [&](const char* v) { patch_maker = fs::absolute(v); }},
            {"--compare-with", [&](const char* v) { compare_with = fs::absolute(v); }},
        };
        fs::path given;
        if (!bench::read_command_line(
                argc, argv, options, given,
                "usage: delta_peers_bench --patch-app PATH --patch-maker PATH [--size MiB] "
                "[--repeat N] [--cold] [--compare-with PATH] [--keep] [work folder]") ||
            patch_app.empty() || patch_maker.empty()) {
            std::fprintf(stderr, "%s: --patch-app and --patch-maker are needed\n", kProgram);
            return 2;
        }
        const bench::WorkFolder folder = bench::choose_work_folder(given, kProgram);
        const fs::path work = bench::prepare_run_folder(folder);
        const std::string size_text = std::to_string(size_mib);
        if (!bench::kept_workload_fits(work, size_text)) {
            std::printf("writing a %llu MiB workload in %s\n",
                        static_cast<unsigned long long>(size_mib), work.c_str());
            write_workload(work, size_mib * kMiB);
            make_patches(work, patch_maker);
        }
        bench::kept_workload_made(work, size_text);

        const fs::path out = work / "out";
        std::vector<Tool> tools = {ours("patch_app", patch_app, work, out)};
        if (!compare_with.empty()) {
            tools.push_back(ours("other", compare_with, work, out));
        }
        const std::size_t peers_from = tools.size();
        tools.push_back(peer("xdelta3", work, out, true));
        tools.push_back(peer("zstd", work, out, false));

        // the warm-up round, whose outputs are checked
        for (const Tool& tool : tools) {
            fs::remove_all(out);
            bench::Launch launch;
            launch.working_dir = tool.working_dir;
            bench::run_program(tool.arguments, launch);
            check_output(work / "modded", out, tool.name);
        }
        std::printf("%s: %llu MiB of sources, %d rounds, tools taking turns\n", kProgram,
                    static_cast<unsigned long long>(size_mib), rounds);
        bool met =
            print_table("warm", tools, measure(tools, out, rounds, std::nullopt), peers_from);
        if (cold) {
            std::string why_not;
            auto cgroup = bench::MemoryCgroup::make(kProgram, kColdLimit, why_not);
            if (!cgroup) {
                std::printf("\ncold: skipped (%s)\n", why_not.c_str());
            } else {
                met = print_table("cold, 384 MiB memory cgroup", tools,
                                  measure(tools, out, rounds, cgroup), peers_from) &&
                      met;
            }
        }
        fs::remove_all(out);
        if (!keep) {
            bench::clean_run_folder(folder, work, false,
                                    {"original", "modded", "app", "peers", "password.txt", "out"});
        }
        return met ? 0 : 1;
    });
}
