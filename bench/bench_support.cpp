#include "bench_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "engine/dat_layout.hpp"
#include "engine/keyed_stream.hpp"
#include "sample_data/pseudo_random.hpp"

namespace patch_app::bench {

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

}  // namespace

bool read_command_line(int argc, char** argv, std::span<const Option> options, fs::path& work_dir,
                       const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const Option& each) { return each.name == arg; });
        if (option != options.end() && (!option->takes_value || i + 1 < argc)) {
            option->take(option->takes_value ? argv[++i] : nullptr);
        } else if (!arg.empty() && arg[0] != '-') {
            work_dir = arg;
        } else {
            std::fprintf(stderr, "%s\n", usage);
            return false;
        }
    }
    return true;
}

int repeat_count(const char* value) {
    return std::max(1, std::atoi(value));
}

int run_reporting_errors(const char* program, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program, error.what());
        return 2;
    }
}

WorkFolder choose_work_folder(fs::path given, std::string_view program) {
    if (!given.empty()) {
        return {std::move(given), false};
    }
    return {fs::temp_directory_path() / (std::string(program) + "_" + std::to_string(::getpid())),
            true};
}

ChildUsage wait_for_child(pid_t child, Clock::time_point start) {
    int status = 0;
    struct rusage usage {};
    if (::wait4(child, &status, 0, &usage) != child) {
        throw std::runtime_error("wait4 failed");
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    const auto cpu = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    return {elapsed.count(), cpu(usage.ru_utime) + cpu(usage.ru_stime),
            static_cast<double>(usage.ru_maxrss) / 1024.0,  // ru_maxrss: KiB
            WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

ChildUsage measure_in_child(const char* program, const std::function<bool()>& work) {
    std::fflush(stdout);
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error("fork failed");
    }
    if (child == 0) {
        bool succeeded = false;
        try {
            succeeded = work();
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s: %s\n", program, error.what());
        }
        std::_Exit(succeeded ? 0 : 1);
    }
    return wait_for_child(child, start);
}

void plain_copy(const fs::path& from, const fs::path& to) {
    File in = File::open_for_reading(from);
    File out = File::create_for_writing(to);
    std::vector<std::byte> buffer(kBufferSize);
    for (std::size_t got; (got = in.read(buffer)) > 0;) {
        out.write(std::span(buffer).first(got));
    }
    out.close();
}

void write_noise(File& file, std::uint64_t offset, std::uint64_t length, std::uint64_t seed) {
    PseudoRandom noise(seed);
    std::vector<std::byte> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize)));
    while (length > 0) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize));
        const std::span<std::byte> piece = std::span(buffer).first(step);
        noise.fill(piece);
        file.write_at(offset, piece);
        offset += step;
        length -= step;
    }
}

void put_le(std::byte* out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
        out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xff);
    }
}

std::uint64_t first_entry_offset(std::uint64_t entry_count) {
    return static_cast<std::uint64_t>(
        dat_align_up(dat_table_end(static_cast<std::int64_t>(entry_count))));
}

void write_dat_archive(
    const fs::path& path, const std::vector<ArchiveEntry>& entries,
    const std::function<void(File& file, std::size_t index, std::uint64_t offset)>& write_entry) {
    File file = File::create_for_writing(path);
    const auto count = static_cast<std::int64_t>(entries.size());
    std::vector<std::byte> head(static_cast<std::size_t>(dat_table_end(count)));
    std::memcpy(head.data(), kDatSignature.data(), kDatSignature.size());
    put_le(head.data() + 8, entries.size(), 4);
    DatLayout layout(count, static_cast<std::int64_t>(first_entry_offset(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto offset = static_cast<std::uint64_t>(
            layout.place(static_cast<std::int64_t>(entries[i].size)).value());
        std::byte* record = head.data() + dat_record_offset(static_cast<std::int64_t>(i));
        std::memcpy(record, entries[i].name.data(), entries[i].name.size());
        put_le(record + 48, entries[i].size, 8);
        put_le(record + 56, offset, 8);
        write_entry(file, i, offset);
    }
    file.write_at(0, head);
    file.close();
}

void encode_patch(const fs::path& zip_path, const fs::path& patch_path,
                  const std::string& password) {
    patch_app::xor_stream(
        zip_path, patch_path,
        std::span(reinterpret_cast<const std::uint8_t*>(password.data()), password.size()));
}

ZipWriter::ZipWriter(const fs::path& path) : writer_(archive_write_new()) {
    check(archive_write_set_format_zip(writer_));
    check(archive_write_open_filename(writer_, path.c_str()));
}

ZipWriter::~ZipWriter() {
    archive_write_free(writer_);
}

void ZipWriter::begin_member(const std::string& name, std::uint64_t size, Compression compression) {
    check(compression == Compression::deflate ? archive_write_zip_set_compression_deflate(writer_)
                                              : archive_write_zip_set_compression_store(writer_));
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_entry_set_mtime(entry, 1700000000, 0);
    const int header = archive_write_header(writer_, entry);
    archive_entry_free(entry);
    check(header);
}

void ZipWriter::write(std::span<const std::byte> bytes) {
    if (archive_write_data(writer_, bytes.data(), bytes.size()) !=
        static_cast<la_ssize_t>(bytes.size())) {
        check(ARCHIVE_FATAL);
    }
}

void ZipWriter::add_noise(const std::string& name, std::uint64_t size, std::uint64_t seed) {
    begin_member(name, size, Compression::store);
    PseudoRandom noise(seed);
    std::vector<std::byte> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, kBufferSize)));
    for (std::uint64_t left = size; left > 0;) {
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBufferSize));
        const std::span<std::byte> piece = std::span(buffer).first(step);
        noise.fill(piece);
        write(piece);
        left -= step;
    }
}

void ZipWriter::close() {
    check(archive_write_close(writer_));
}

void ZipWriter::check(int result) {
    if (result != ARCHIVE_OK) {
        const char* text = archive_error_string(writer_);
        throw std::runtime_error(text != nullptr ? text : "ZIP writing failed");
    }
}

void OutcomeReporter::show_error(const std::string& title, const std::string& message) {
    std::fprintf(stderr, "%s: %s: %s\n", program_, title.c_str(), message.c_str());
}

}  // namespace patch_app::bench
