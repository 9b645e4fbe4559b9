/*
 * Turns a patch plan into a ZIP through libarchive, reading from the modded folder as it goes. The
 * plan is walked twice: first to add up the uncompressed bytes, then to write, so that progress
 * can be given as a fraction. Copied files pass through a fixed-size buffer, while replaced
 * entries come piece by piece from the archive that holds them. Both end in the same write call,
 * which also counts the bytes. Failures surface as exceptions, and the ZIP is complete only after
 * the final close has succeeded.
 */
#include "tools/patch_zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dat_index.hpp"
#include "engine/file_io.hpp"
#include "run/output/output_plan.hpp"
#include "tools/maker_messages.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// 1,048,576 bytes: the most that one read takes from a copied file, and so the most between two
// progress reports for it.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;

// Freeing a writer that is still open also closes it, but the status is dropped here. That suits
// unwinding after an exception; the normal path needs ZipStream::close() to learn of a failure.
struct ArchiveWriterDeleter {
    void operator()(archive* writer) const { archive_write_free(writer); }
};
struct EntryDeleter {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};
using ArchiveWriterHandle = std::unique_ptr<archive, ArchiveWriterDeleter>;
using EntryHandle = std::unique_ptr<archive_entry, EntryDeleter>;

// The epoch of the file clock depends on the platform, so the time is moved to the system clock
// before its seconds are counted. Fractions of a second are cut off.
std::int64_t unix_time(fs::file_time_type time) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::file_clock::to_sys(time).time_since_epoch())
        .count();
}

// One ZIP being written. Members go in strictly one after another, write() is meant only for the
// fill callback of add_file(), and close() comes last. An exception leaves an unfinished ZIP file
// on disk.
class ZipStream {
  public:
    ZipStream(const fs::path& zip_path, std::uint64_t total_bytes,
              const ProgressCallback& progress_callback)
        : writer_(archive_write_new()),
          zip_path_(zip_path),
          total_bytes_(total_bytes),
          progress_callback_(progress_callback) {
        if (!writer_) {
            throw std::runtime_error(maker_text(MakerText::zip_start_no_memory));
        }
        // The format has to be chosen before its "zip:" options can be set, and both must be in
        // place before the file is opened.
        check(archive_write_set_format_zip(writer_.get()));
        check(archive_write_set_options(writer_.get(),
                                        "zip:compression=deflate,zip:hdrcharset=UTF-8"));
#ifdef _WIN32
        // The wide path keeps names that the current Windows code page cannot hold.
        check(archive_write_open_filename_w(writer_.get(), zip_path.c_str()));
#else
        check(archive_write_open_filename(writer_.get(), zip_path.c_str()));
#endif
    }

    void add_folder(const std::string& name, std::int64_t mtime) {
        // The trailing slash is how a ZIP marks a member as a folder.
        EntryHandle entry = new_entry(name + "/", mtime);
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        check(archive_write_header(writer_.get(), entry.get()));
    }

    // Adds a member of the given size whose data fill() hands over through write().
    template <typename Fill>
    void add_file(const std::string& name, std::uint64_t size, std::int64_t mtime, Fill fill) {
        EntryHandle entry = new_entry(name, mtime);
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The size is declared before any data, so fill() must deliver exactly that many bytes.
        // Data beyond it is not accepted, which write() notices as a short count.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
        check(archive_write_header(writer_.get(), entry.get()));
        fill();
        check(archive_write_finish_entry(writer_.get()));
    }

    void write(std::span<const std::byte> data) {
        const la_ssize_t written = archive_write_data(writer_.get(), data.data(), data.size());
        // A short count is as fatal as a negative status, because going on would leave a gap in
        // the member's data.
        if (written < 0 || static_cast<std::size_t>(written) != data.size()) {
            fail();
        }
        // Counts uncompressed bytes, the same measure as the total: after 1 MiB of 4 MiB the
        // callback gets 0.25. A total of zero, as when the files are all empty, gives no report
        // and no division by zero.
        done_bytes_ += data.size();
        if (progress_callback_ && total_bytes_ > 0) {
            progress_callback_(static_cast<double>(done_bytes_) /
                               static_cast<double>(total_bytes_));
        }
    }

    // Writes the ZIP's central directory, without which readers cannot list the members, and
    // reports errors that show up only at the end, such as a full disk.
    void close() {
        check(archive_write_close(writer_.get()));
    }

  private:
    EntryHandle new_entry(const std::string& name, std::int64_t mtime) {
        EntryHandle entry(archive_entry_new());
        if (!entry) {
            throw std::runtime_error(maker_text(MakerText::zip_add_no_memory));
        }
#ifdef _WIN32
        // On Windows the library goes from a UTF-8 name through the C library's locale, which
        // cannot hold Chinese, and then crashes on the missing name; from UTF-16 it goes
        // straight to the UTF-8 the header asks for.
        archive_entry_copy_pathname_w(entry.get(), path_from_utf8(name).c_str());
#else
        archive_entry_set_pathname_utf8(entry.get(), name.c_str());
#endif
        archive_entry_set_mtime(entry.get(), static_cast<time_t>(mtime), 0);
        return entry;
    }

    // Warnings from libarchive also differ from ARCHIVE_OK, so they stop the writing just as
    // errors do.
    void check(int status) {
        if (status != ARCHIVE_OK) {
            fail();
        }
    }

    [[noreturn]] void fail() {
        // The library returns null when it has recorded no error text, and a std::string must not
        // be built from null.
        const char* reason = archive_error_string(writer_.get());
        throw std::runtime_error(maker_text(
            MakerText::zip_write_failed,
            {{"file", path_to_utf8(zip_path_)},
             {"reason", reason ? std::string(reason) : maker_text(MakerText::zip_unknown_error)}}));
    }

    ArchiveWriterHandle writer_;
    fs::path zip_path_;
    std::uint64_t total_bytes_;
    std::uint64_t done_bytes_ = 0;
    // Held by reference, so the callback must outlive the stream. The default argument of
    // write_patch_zip does, as it lives until that call ends.
    const ProgressCallback& progress_callback_;
};

void copy_file_into(ZipStream& zip, const fs::path& source) {
    const File file = File::open_for_reading(source);
    std::vector<std::byte> chunk(kChunkSize);
    std::uint64_t offset = 0;
    // Reads by offset until nothing comes back, so an empty file writes no data. With full reads,
    // a 2.5 MiB file takes chunks of 1, 1 and 0.5 MiB and then one empty read.
    for (;;) {
        const std::size_t read = file.read_at(offset, chunk);
        if (read == 0) {
            return;
        }
        zip.write(std::span(chunk).first(read));
        offset += read;
    }
}

// Adds whole file sizes for copies and only the replaced entries' lengths for rebuilds: a 300-byte
// copy plus entries of 100 and 50 bytes gives 450.
std::uint64_t bytes_to_write(const PatchPlan& plan, const fs::path& modded_dir) {
    std::uint64_t total = 0;
    for (const PlannedFile& file : plan) {
        const fs::path path = modded_dir / path_from_utf8(file.relative_path);
        if (file.type == PlannedFile::Type::copy) {
            total += fs::file_size(path);
            continue;
        }
        const DatIndexResult read = read_dat_index(path);
        if (!read) {
            throw std::runtime_error(
                maker_text(MakerText::changed_while_making,
                           {{"file", file.relative_path}, {"reason", read.error}}));
        }
        for (const ReplacedEntry& replaced : file.replaced_entries) {
            // The plan holds only positions in the index, which is read afresh here; at() throws
            // if the archive now has fewer entries than that.
            total += static_cast<std::uint64_t>(read.index->entries.at(replaced.index).length);
        }
    }
    return total;
}

}  // namespace

void write_patch_zip(const fs::path& zip_path, const PatchPlan& plan, const fs::path& modded_dir,
                     const ProgressCallback& progress_callback) {
    // The total is worked out before the constructor runs, so a source that is missing or no
    // longer readable as an archive throws before the ZIP is created.
    ZipStream zip(zip_path, bytes_to_write(plan, modded_dir), progress_callback);
    for (const PlannedFile& file : plan) {
        const fs::path path = modded_dir / path_from_utf8(file.relative_path);
        const std::int64_t mtime = unix_time(fs::last_write_time(path));
        if (file.type == PlannedFile::Type::copy) {
            zip.add_file(file.name, fs::file_size(path), mtime, [&] { copy_file_into(zip, path); });
            continue;
        }
        // The folder itself tells the run to rebuild, even when no entry is replaced.
        const std::string folder = rebuild_folder_name(file.name);
        zip.add_folder(folder, mtime);
        // The index and the entry data are read through the same open file, so the offsets are not
        // applied to another file put under that path in the meantime.
        const File archive = File::open_for_reading(path);
        const DatIndexResult read = read_dat_index(archive);
        if (!read) {
            throw std::runtime_error(
                maker_text(MakerText::changed_while_making,
                           {{"file", file.relative_path}, {"reason", read.error}}));
        }
        for (const ReplacedEntry& replaced : file.replaced_entries) {
            const DatEntry& entry = read.index->entries.at(replaced.index);
            zip.add_file(folder + "/" + replaced.member_name,
                         static_cast<std::uint64_t>(entry.length), mtime, [&] {
                             read_dat_entry(archive, entry, [&](std::span<const std::byte> piece) {
                                 zip.write(piece);
                             });
                         });
        }
    }
    zip.close();
}

}  // namespace patch_app
