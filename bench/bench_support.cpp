/*
 * Measures programs by running them in forked children and builds the deterministic data they work
 * on. run_program and measure_in_child each fork, do their work in the child and hand its pid to
 * wait_for_child, which turns the kernel's resource usage into a ChildUsage. A child can be
 * started with a cold page cache and inside a MemoryCgroup, which exists as a folder for as long
 * as its object does. The per-round numbers then go to print_ratio_row, which compares them
 * pairwise. The data writers work in pieces of at most kBufferSize, with content fixed by a seed,
 * so equal arguments give equal noise. Failures mostly surface as exceptions, while cgroup set-up
 * reports them as text so that a caller can skip instead.
 */
#include "bench_support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "engine/dat_layout.hpp"
#include "engine/keyed_stream.hpp"
#include "sample_data/pseudo_random.hpp"

namespace patch_app::bench {

namespace {

// The largest piece held in memory by plain_copy, write_noise and ZipWriter::add_noise, so their
// memory use does not grow with the file.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

// Writes text to a control file such as a cgroup's; the error text when it cannot, else empty.
std::string write_control(const fs::path& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // The text goes out in a single write, because control files take one write as one value; a
    // short count is therefore a failure too.
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        // The message is built before close, which could change errno.
        const std::string error = "cannot write " + path.string() + ": " + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return error;
    }
    ::close(fd);
    return {};
}

// Empty parts between separators are kept, so "a,,b" gives three parts, but nothing follows a
// trailing separator and empty text gives no parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) {
        parts.push_back(part);
    }
    return parts;
}

bool contains(const std::vector<std::string>& words, std::string_view word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// This process's memory cgroup: the hierarchy's mount point joined with the path that
// /proc/self/cgroup gives, less the mount's own root. Prefers v1's memory controller.
std::optional<fs::path> own_memory_cgroup(bool& v2, std::string& why_not) {
    std::string v1_path, v2_path;
    bool has_v2 = false;
    std::ifstream cgroups("/proc/self/cgroup");
    for (std::string line; std::getline(cgroups, line);) {
        const std::size_t first = line.find(':');
        // When there is no first colon, first + 1 wraps round to 0 and this search finds nothing
        // either, so the check below catches both cases.
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        // In "4:memory:/a/b" the colons are at 1 and 8, so this takes 6 characters from 2,
        // "memory", and the path is the rest from 9, "/a/b".
        const std::string controllers = line.substr(first + 1, second - first - 1);
        if (contains(split(controllers, ','), "memory")) {
            v1_path = line.substr(second + 1);
        } else if (line.starts_with("0::")) {
            // v2's single line has hierarchy 0 and no controller names, so it is recognised by its
            // prefix.
            v2_path = line.substr(second + 1);
            has_v2 = true;
        }
    }
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const std::vector<std::string> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), "-");
        // A varying number of optional fields comes before the "-", so the type and the super
        // options are counted from the dash. This check covers dash[3], and also a line without a
        // dash, where the distance is 0.
        if (fields.size() < 5 || fields.end() - dash < 4) {
            continue;
        }
        const std::string& type = dash[1];
        const bool memory_v1 = type == "cgroup" && contains(split(dash[3], ','), "memory");
        // A v2 mount counts only when no v1 memory line was found; the cgroup list has been read
        // to its end by now, so the order of the mounts does not matter.
        const bool memory_v2 = type == "cgroup2" && v1_path.empty() && has_v2;
        if (!memory_v1 && !memory_v2) {
            continue;
        }
        const std::string& root = fields[3];
        std::string path = memory_v1 ? v1_path : v2_path;
        // A mount may show only a subtree. With root "/box" and path "/box/job", what lies below
        // the mount point is "/job".
        if (root != "/" && path.starts_with(root)) {
            path.erase(0, root.size());
        }
        v2 = memory_v2;
        // relative_path drops the leading slash; joining an absolute path would replace the mount
        // point instead of extending it.
        return fs::path(fields[4]) / fs::path(path).relative_path();
    }
    why_not = v1_path.empty() && !has_v2 ? "this process is in no memory cgroup"
                                         : "no memory cgroup hierarchy is mounted";
    return std::nullopt;
}

}  // namespace

bool read_command_line(int argc, char** argv, std::span<const Option> options, fs::path& work_dir,
                       const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const Option& each) { return each.name == arg; });
        // An option that needs a value but comes last fails this test and, starting with a dash,
        // ends at the usage text. A value is taken as it stands, even when it begins with a dash.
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
    // atoi gives 0 for text that is no number, so that and negative values become 1.
    return std::max(1, std::atoi(value));
}

int run_reporting_errors(const char* program, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", program, error.what());
        // Differs from the 1 that cold_read_bench returns when its targets are missed.
        return 2;
    }
}

WorkFolder choose_work_folder(fs::path given, std::string_view program) {
    if (!given.empty()) {
        return {std::move(given), false};
    }
    // The process id keeps benchmarks running at the same time apart. Only the name is chosen
    // here; no folder is created.
    return {fs::temp_directory_path() / (std::string(program) + "_" + std::to_string(::getpid())),
            true};
}

ChildUsage wait_for_child(pid_t child, Clock::time_point start) {
    int status = 0;
    struct rusage usage {};
    // wait4 reports this one child's usage, whereas getrusage's figures for children would mix in
    // those waited for earlier.
    if (::wait4(child, &status, 0, &usage) != child) {
        throw std::runtime_error("wait4 failed");
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    const auto cpu = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
    // A child killed by a signal has no exit status, so WIFEXITED is false and it counts as
    // failed. ru_inblock counts units of 512 bytes.
    return {elapsed.count(), cpu(usage.ru_utime) + cpu(usage.ru_stime),
            static_cast<double>(usage.ru_maxrss) / 1024.0,  // ru_maxrss: KiB
            WIFEXITED(status) && WEXITSTATUS(status) == 0,
            static_cast<std::uint64_t>(usage.ru_inblock) * 512};
}

ChildUsage measure_in_child(const char* program, const std::function<bool()>& work) {
    // Text still in the buffer would be copied into the child and appear twice if work flushed
    // stdout.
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
        // Leaves without returning into the caller's code or running exit handlers and
        // destructors, which belong to the parent: a copied MemoryCgroup, for instance, would try
        // to remove the parent's cgroup.
        std::_Exit(succeeded ? 0 : 1);
    }
    return wait_for_child(child, start);
}

ChildUsage run_program(const std::vector<std::string>& arguments, const Launch& launch) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        // The pointers borrow from arguments, which outlives the call to execvp; that function
        // takes non-const pointers but does not modify the text.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    const std::string procs =
        launch.cgroup.empty() ? std::string() : (launch.cgroup / "cgroup.procs").string();
    std::fflush(stdout);
    std::fflush(stderr);
    // Both branches sync, as drop_page_cache does so itself. The clock starts only afterwards, so
    // neither the write-back nor the dropping is counted in the program's time.
    if (launch.cold) {
        drop_page_cache();
    } else {
        ::sync();
    }
    const auto start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
    }
    if (child == 0) {
        // entered before anything runs, so that every page the program touches is charged there
        const auto fail = [&](const char* step) {
            // Runs only in the child. The parent sees status 127, the shell's customary one for a
            // command it cannot start, as a failed run and throws.
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], step, std::strerror(errno));
            std::_Exit(127);
        };
        if (!procs.empty()) {
            const int fd = ::open(procs.c_str(), O_WRONLY);
            if (fd < 0 || ::write(fd, "0", 1) != 1) {  // 0: the writing process itself
                fail("cannot enter the cgroup");
            }
            ::close(fd);
        }
        // Comes after entering the cgroup and before opening the output, so a relative cgroup path
        // is resolved in the parent's folder but a relative output path in working_dir.
        if (!launch.working_dir.empty() && ::chdir(launch.working_dir.c_str()) != 0) {
            fail("cannot change folder");
        }
        const int out = ::open(launch.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) {
            fail("cannot open its output");
        }
        ::close(out);
        ::execvp(argv[0], argv.data());
        // Reached only when execvp fails, since on success it does not return.
        fail("cannot start");
    }
    const ChildUsage usage = wait_for_child(child, start);
    if (!usage.succeeded) {
        throw std::runtime_error(arguments[0] + " failed");
    }
    return usage;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    // A file that cannot be opened gives empty text, not an error.
    return {std::istreambuf_iterator<char>(in), {}};
}

void drop_page_cache() {
    ::sync();
    // The value 3 asks for the page cache (1) and the cached directory entries and inodes (2)
    // together.
    const std::string error = write_control("/proc/sys/vm/drop_caches", "3");
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

std::optional<MemoryCgroup> MemoryCgroup::make(std::string_view name, std::uint64_t limit_bytes,
                                               std::string& why_not) {
    bool v2 = false;
    const std::optional<fs::path> own = own_memory_cgroup(v2, why_not);
    if (!own) {
        return std::nullopt;
    }
    const fs::path path = *own / name;
    std::error_code error;
    // A folder that already exists is no error here; it is taken over, given the new limit and
    // removed at the end like one made now.
    fs::create_directory(path, error);
    if (error) {
        why_not = "cannot make " + path.string() + ": " + error.message();
        return std::nullopt;
    }
    // Owns the folder from here on, so each failed return below also removes it.
    MemoryCgroup made(path, v2);
    const fs::path limit = path / (v2 ? "memory.max" : "memory.limit_in_bytes");
    if (!fs::exists(limit)) {
        why_not = "no memory controller in " + path.string();
        return std::nullopt;
    }
    why_not = write_control(limit, std::to_string(limit_bytes));
    if (!why_not.empty()) {
        return std::nullopt;
    }
    // The move into the optional empties this object's path, so its destructor leaves the folder
    // in place.
    return made;
}

MemoryCgroup::~MemoryCgroup() {
    // An empty path marks an object that was moved from and owns no folder.
    if (path_.empty()) {
        return;
    }
    // a cgroup goes only once its last process has gone, which the kernel may see a moment late
    for (int attempt = 0; ::rmdir(path_.c_str()) != 0; ++attempt) {
        // Only EBUSY is worth waiting for. Attempts 0 to 19 each sleep 100 ms and attempt 20 gives
        // up, about 2 s in all; the failure is printed because a destructor should not throw.
        if (errno != EBUSY || attempt == 20) {
            std::fprintf(stderr, "cannot remove the cgroup %s: %s\n", path_.c_str(),
                         std::strerror(errno));
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void plain_copy(const fs::path& from, const fs::path& to) {
    File in = File::open_for_reading(from);
    File out = File::create_for_writing(to);
    std::vector<std::byte> buffer(kBufferSize);
    for (std::size_t got; (got = in.read(buffer)) > 0;) {
        // A read may fill only part of the buffer, so just the bytes it got are written.
        out.write(std::span(buffer).first(got));
    }
    out.close();
}

// Takes a copy because it sorts. Needs at least one value; for an even count it averages the
// middle two, so 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void print_ratio_header(const char* first_column, const char* unit) {
    const std::string tool = std::string("tool ") + unit;
    const std::string base = std::string("base ") + unit;
    // The column widths must stay equal to those in print_ratio_row.
    std::printf("%-20s %9s  %-13s %9s %7s   %s\n", first_column, tool.c_str(), "baseline",
                base.c_str(), "ratio", "spread");
}

// Both vectors hold one value per round in the same order, with at least one round. The ratio
// shown is the median of the rounds' ratios, not the ratio of the medians: 1, 2, 9 against 1, 4, 3
// gives ratios 1, 0.5, 3 and so 1, where the medians alone would give 2 / 3. Pairing lets a
// disturbance that hits a whole round largely cancel out.
double print_ratio_row(const char* label, const std::vector<double>& measured,
                       const char* baseline_name, const std::vector<double>& baseline, int decimals,
                       int ratio_decimals) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < measured.size(); ++i) {
        ratios.push_back(measured[i] / baseline[i]);
    }
    std::printf("%-20s %9.*f  %-13s %9.*f %7.*f   %5.*f-%.*f\n", label, decimals, median(measured),
                baseline_name, decimals, median(baseline), ratio_decimals, median(ratios),
                ratio_decimals, *std::min_element(ratios.begin(), ratios.end()), ratio_decimals,
                *std::max_element(ratios.begin(), ratios.end()));
    return median(ratios);
}

void write_noise(File& file, std::uint64_t offset, std::uint64_t length, std::uint64_t seed) {
    PseudoRandom noise(seed);
    std::vector<std::byte> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize)));
    while (length > 0) {
        // A length of 2.5 MiB is written as 1, 1 and 0.5 MiB; a length of 0 writes nothing.
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(length, kBufferSize));
        const std::span<std::byte> piece = std::span(buffer).first(step);
        noise.fill(piece);
        file.write_at(offset, piece);
        offset += step;
        length -= step;
    }
}

// Writes the lowest byte first: 0x1234 with width 2 becomes 34 12. Bytes of value beyond width are
// dropped, and width may be at most 8, as a shift by 64 bits is undefined.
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
    // Header and table are collected here, zero-filled, while the entries are placed, and written
    // in one piece at offset 0 at the end.
    std::vector<std::byte> head(static_cast<std::size_t>(dat_table_end(count)));
    std::memcpy(head.data(), kDatSignature.data(), kDatSignature.size());
    put_le(head.data() + 8, entries.size(), 4);
    // Starts at the offset first_entry_offset gives callers, so what they plan with it matches the
    // file.
    DatLayout layout(count, static_cast<std::int64_t>(first_entry_offset(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto offset = static_cast<std::uint64_t>(
            layout.place(static_cast<std::int64_t>(entries[i].size)).value());
        std::byte* record = head.data() + dat_record_offset(static_cast<std::int64_t>(i));
        // The size follows at byte 48 of the record, so a name may take at most 48 bytes; a
        // shorter one is padded by the zeros already in head.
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
    // libarchive needs the format set before the output is opened.
    check(archive_write_set_format_zip(writer_));
    check(archive_write_open_filename(writer_, path.c_str()));
}

ZipWriter::~ZipWriter() {
    // Freeing also closes an archive still open, but the result is dropped here; call close first
    // to learn of a failure.
    archive_write_free(writer_);
}

void ZipWriter::begin_member(const std::string& name, std::uint64_t size, Compression compression) {
    // libarchive applies this setting to the entries that follow, so it has to come before the
    // header is written.
    check(compression == Compression::deflate ? archive_write_zip_set_compression_deflate(writer_)
                                              : archive_write_zip_set_compression_store(writer_));
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname_utf8(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    // A fixed time instead of the current one keeps it from varying between runs.
    archive_entry_set_mtime(entry, 1700000000, 0);
    const int header = archive_write_header(writer_, entry);
    // The entry is freed before the result is checked, so that a throw does not leak it.
    archive_entry_free(entry);
    check(header);
}

void ZipWriter::write(std::span<const std::byte> bytes) {
    // The call returns the number of bytes taken or a negative error, so anything but the full
    // count is turned into an exception.
    if (archive_write_data(writer_, bytes.data(), bytes.size()) !=
        static_cast<la_ssize_t>(bytes.size())) {
        check(ARCHIVE_FATAL);
    }
}

// Generates and writes the member piece by piece, so its size is not limited by memory; a size of
// 0 leaves an empty member.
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
    // Writes the ZIP's central directory, without which readers cannot list the members.
    check(archive_write_close(writer_));
}

void ZipWriter::check(int result) {
    // Warnings throw as well, since libarchive gives them a code other than ARCHIVE_OK.
    if (result != ARCHIVE_OK) {
        const char* text = archive_error_string(writer_);
        throw std::runtime_error(text != nullptr ? text : "ZIP writing failed");
    }
}

// Leaves succeeded untouched; only show_info sets it.
void OutcomeReporter::show_error(const std::string& title, const std::string& message) {
    std::fprintf(stderr, "%s: %s: %s\n", program_, title.c_str(), message.c_str());
}

}  // namespace patch_app::bench
