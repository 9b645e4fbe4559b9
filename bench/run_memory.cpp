// Peak memory of one whole headless run over a large distribution: a source data archive of
// --size MiB (1 GiB by default) made of 1 MiB entries, and a patch that replaces every 64th entry
// and carries one large plain file. The run and a baseline (a plain copy of the source archive
// with a 1 MiB buffer) each run in a child process of their own, so each peak is its own.
//
// usage: run_memory_bench [--size MiB] [work folder]

#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"
#include "run/apply_patch.hpp"
#include "run/md5.hpp"

namespace {

namespace fs = std::filesystem;
using patch_app::File;

constexpr double kMaxPeakMiB = 100.0;
constexpr std::uint64_t kEntrySize = std::uint64_t{1} << 20;
constexpr std::uint64_t kReplaceEvery = 64;
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr const char* kPassword = "bench password";

struct Measurement {
    double seconds;
    double peak_mib;
    bool succeeded;
};

// Runs work in a child process; returns its wall time, peak resident memory and outcome.
Measurement measure(const std::function<bool()>& work) {
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        bool succeeded = false;
        try {
            succeeded = work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "run_memory_bench: %s\n", error.what());
        }
        std::_Exit(succeeded ? 0 : 1);
    }
    int status = 0;
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child) {
        throw std::runtime_error("wait4 failed");
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const bool succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return {elapsed.count(), static_cast<double>(usage.ru_maxrss) / 1024.0, succeeded};
}

// Data that neither compresses nor repeats; seed tells entries apart.
class Noise {
  public:
    explicit Noise(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    std::span<const std::byte> next(std::size_t length) {
        words_.resize((length + 7) / 8);
        for (std::uint64_t& word : words_) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            word = state_;
        }
        return std::as_bytes(std::span(words_)).first(length);
    }

  private:
    std::uint64_t state_;
    std::vector<std::uint64_t> words_;
};

void put_le(std::byte* out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
    }
}

std::string entry_name(std::uint64_t index) {
    return "entry_" + std::to_string(index) + ".bin";
}

void write_source_archive(const fs::path& path, std::uint64_t entry_count) {
    File file = File::create_for_writing(path);
    std::vector<std::byte> head(16 + 64 * entry_count);
    std::memcpy(head.data(), "PS_FS_V1", 8);
    put_le(head.data() + 8, entry_count, 4);
    std::uint64_t offset = (head.size() + 511) / 512 * 512;
    for (std::uint64_t i = 0; i < entry_count; ++i) {
        std::byte* record = head.data() + 16 + 64 * i;
        const std::string name = entry_name(i);
        std::memcpy(record, name.data(), name.size());
        put_le(record + 48, kEntrySize, 8);
        put_le(record + 56, offset, 8);
        Noise noise(i + 1);
        file.write_at(offset, noise.next(kEntrySize));
        offset += kEntrySize;
    }
    file.write_at(0, head);
    file.close();
}

class ZipWriter {
  public:
    explicit ZipWriter(const fs::path& path) : writer_(archive_write_new()) {
        check(archive_write_set_format_zip(writer_));
        check(archive_write_set_options(writer_, "zip:compression=store"));
        check(archive_write_open_filename(writer_, path.c_str()));
    }
    ~ZipWriter() { archive_write_free(writer_); }

    void add_noise(const std::string& name, std::uint64_t size, std::uint64_t seed) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        const int header = archive_write_header(writer_, entry);
        archive_entry_free(entry);
        check(header);
        Noise noise(seed);
        for (std::uint64_t left = size; left > 0;) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferSize));
            const auto bytes = noise.next(step);
            if (archive_write_data(writer_, bytes.data(), bytes.size()) !=
                static_cast<la_ssize_t>(step)) {
                check(ARCHIVE_FATAL);
            }
            left -= step;
        }
    }
    void close() { check(archive_write_close(writer_)); }

  private:
    void check(int result) {
        if (result != ARCHIVE_OK) {
            const char* text = archive_error_string(writer_);
            throw std::runtime_error(text != nullptr ? text : "ZIP writing failed");
        }
    }
    archive* writer_;
};

// Swallows everything but remembers whether the run ended in success.
class OutcomeReporter : public patch_app::RunReporter {
  public:
    void update_status(const std::string&) override {}
    void update_progress(double) override {}
    void show_error(const std::string& title, const std::string& message) override {
        std::fprintf(stderr, "run_memory_bench: %s: %s\n", title.c_str(), message.c_str());
    }
    void show_info(const std::string&, const std::string&) override { succeeded = true; }
    void finish_run() override {}
    bool succeeded = false;
};

void plain_copy(const fs::path& from, const fs::path& to) {
    File in = File::open_for_reading(from);
    File out = File::create_for_writing(to);
    std::vector<std::byte> buffer(kBufferSize);
    for (std::size_t got; (got = in.read(buffer)) > 0;) {
        out.write(std::span(buffer).first(got));
    }
    out.close();
}

int run(std::uint64_t size_mib, fs::path work_dir) {
    const bool own_dir = work_dir.empty();
    if (own_dir) {
        work_dir = fs::temp_directory_path() / ("run_memory_bench_" + std::to_string(::getpid()));
    }
    const fs::path source_dir = work_dir / "sour";
    const fs::path target_dir = work_dir / "chinese";
    const fs::path patch_path = work_dir / "patch.dat";
    fs::create_directories(source_dir);
    fs::remove_all(target_dir);

    const std::uint64_t entry_count = size_mib;  // 1 MiB each
    const std::uint64_t large_file_size = (size_mib << 20) / 4;
    std::printf("run_memory_bench: preparing a %llu MiB source archive and its patch in %s\n",
                static_cast<unsigned long long>(size_mib), work_dir.c_str());
    write_source_archive(source_dir / "data.dat", entry_count);
    {
        ZipWriter zip(work_dir / "patch.zip");
        std::uint64_t replaced = 0;
        for (std::uint64_t i = 0; i < entry_count; i += kReplaceEvery, ++replaced) {
            zip.add_noise("data/" + entry_name(i), kEntrySize, 1000000 + i);
        }
        zip.add_noise("intro.bik", large_file_size, 7);
        zip.close();
        std::printf("run_memory_bench: %llu entries replaced, a %llu MiB plain file\n",
                    static_cast<unsigned long long>(replaced),
                    static_cast<unsigned long long>(large_file_size >> 20));
    }
    const std::string key_text = kPassword;
    patch_app::xor_stream(
        work_dir / "patch.zip", patch_path,
        std::span(reinterpret_cast<const std::uint8_t*>(key_text.data()), key_text.size()));
    fs::remove(work_dir / "patch.zip");

    patch_app::Config config;
    config["checksums"]["data.dat"] = patch_app::calculate_md5(source_dir / "data.dat").value();
    config["output_structure"]["data.dat"] = "";
    config["output_structure"]["intro.bik"] = "movies";
    const patch_app::RunInputs inputs{patch_app::path_to_utf8(patch_path),
                                      patch_app::path_to_utf8(source_dir),
                                      patch_app::path_to_utf8(target_dir), kPassword};

    const Measurement baseline = measure([&] {
        plain_copy(source_dir / "data.dat", work_dir / "copy.bin");
        return true;
    });
    fs::remove(work_dir / "copy.bin");
    const Measurement measured = measure([&] {
        OutcomeReporter reporter;
        patch_app::apply_patch_process(inputs, config, reporter);
        return reporter.succeeded;
    });
    const bool complete =
        measured.succeeded &&
        fs::file_size(target_dir / "data.dat") == fs::file_size(source_dir / "data.dat") &&
        fs::file_size(target_dir / "movies" / "intro.bik") == large_file_size;

    std::printf("%-34s %10s %10s\n", "operation", "seconds", "peak MiB");
    std::printf("%-34s %10.3f %10.1f\n", "baseline: copy of the source", baseline.seconds,
                baseline.peak_mib);
    std::printf("%-34s %10.3f %10.1f\n", "whole run (apply_patch_process)", measured.seconds,
                measured.peak_mib);
    std::printf("ru_maxrss of the run: %.1f MiB (%.2f x the baseline)\n", measured.peak_mib,
                measured.peak_mib / baseline.peak_mib);
    const bool met = complete && measured.peak_mib < kMaxPeakMiB;
    std::printf("target (run completes, peak < %.0f MiB): %s\n", kMaxPeakMiB,
                met ? "met" : "MISSED");

    if (own_dir) {
        fs::remove_all(work_dir);
    } else {
        fs::remove_all(target_dir);
    }
    return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 1024;
    fs::path work_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--size" && i + 1 < argc) {
            size_mib = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--repeat" && i + 1 < argc) {
            ++i;  // one run is enough for a peak; accepted so one command line serves every bench
        } else if (!arg.empty() && arg[0] != '-') {
            work_dir = arg;
        } else {
            std::fprintf(stderr, "usage: run_memory_bench [--size MiB] [work folder]\n");
            return 2;
        }
    }
    if (size_mib == 0) {
        std::fprintf(stderr, "run_memory_bench: --size must be at least 1\n");
        return 2;
    }
    try {
        return run(size_mib, work_dir);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "run_memory_bench: %s\n", error.what());
        return 2;
    }
}
