/*
 * Builds a new DAT archive from an existing one, with some entries taken from files in a folder. A
 * plan comes first: it gives each table entry its source, length and offset, and the header, the
 * table and the data are then written from that plan through a gathering writer. The one-go
 * rebuild runs through the entries in table order and takes each from the source or from its
 * replacement. The streaming rebuild instead writes the kept entries while it hands the source's
 * bytes to its caller, leaves room for the replaced ones, and fills those rooms in finish, which
 * therefore needs next to have been called until the kept entries are done. Both routes share the
 * plan, the table writer and the code that copies a replacement, so they place the entries alike.
 */
#include "engine/dat_archive.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "engine/dat_index.hpp"

namespace patch_app {

namespace {

namespace fs = std::filesystem;

// Where one entry of the new archive comes from and where it goes.
struct EntryPlan {
    bool replaced;  // otherwise the source's own bytes
    // Bytes the entry takes in the new archive: the replacement's size, or the length in the
    // source's table for a kept entry.
    std::int64_t length;
    // Counted from the start of the new archive; write_table records this value and the data must
    // land exactly there.
    std::int64_t target_offset;
};

struct RebuildPlan {
    // Parallel to DatIndex::entries: element i plans entry i, and the code below relies on it
    // whenever it indexes both with the same i.
    std::vector<EntryPlan> entries;
    int replaced_count = 0;
};

// Names an entry in messages by its zero-based table position as well as its name, so the first
// one reads: entry 0 "name".
std::string entry_label(const DatIndex& index, std::size_t i) {
    return "entry " + std::to_string(i) + " \"" + printable_dat_name(index.entries[i].raw_name) +
           "\"";
}

// What lies at a replacement path; not_found when nothing does.
fs::file_type replacement_type(const fs::path& candidate) {
    std::error_code error;
    const fs::file_status status = fs::status(candidate, error);
    // Tested before error, because a missing path may set error as well, and a missing replacement
    // is an ordinary answer here, not a failure.
    if (status.type() == fs::file_type::not_found) {
        return fs::file_type::not_found;
    }
    if (error) {
        throw std::system_error(error, "Cannot look up '" + path_to_utf8(candidate) + "'");
    }
    return status.type();
}

// Decides every entry's source and place before anything is written, so a damaged table is
// refused with an empty target.
std::optional<std::string> plan_rebuild(const DatIndex& index,
                                        const ReplacementSizes& replacement_sizes,
                                        RebuildPlan& plan) {
    plan.entries.reserve(index.entries.size());
    DatLayout layout = rebuild_layout(index);
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        const DatEntry& entry = index.entries[i];
        EntryPlan entry_plan{false, entry.length, 0};
        // Replaced entries skip the check of their source data, since those bytes are not read.
        // Damage in the source therefore stops a rebuild only when it lies in an entry that would
        // be kept.
        if (const std::optional<std::int64_t> size = replacement_sizes(entry)) {
            entry_plan.replaced = true;
            entry_plan.length = *size;
            ++plan.replaced_count;
        } else if (auto problem = find_entry_data_problem(index, i)) {
            return problem;
        }
        // Offsets are handed out in table order, so place must be called exactly once for each
        // entry, with its final length. rebuilt_dat_size repeats the same sequence and would
        // disagree if this one changed.
        const std::optional<std::int64_t> offset = layout.place(entry_plan.length);
        if (!offset) {
            return "The rebuilt archive would be too large at " + entry_label(index, i);
        }
        entry_plan.target_offset = *offset;
        plan.entries.push_back(entry_plan);
    }
    return std::nullopt;
}

// Why the files below patch_files_dir are not the replacements the plan laid out, if they are
// not.
std::optional<std::string> find_replacement_mismatch(const DatIndex& index, const RebuildPlan& plan,
                                                     const fs::path& patch_files_dir) {
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const EntryPlan& entry = plan.entries[i];
        const std::optional<fs::path> candidate =
            dat_replacement_path(patch_files_dir, index.entries[i].lookup_name);
        const fs::file_type type =
            candidate ? replacement_type(*candidate) : fs::file_type::not_found;
        const std::string where = candidate ? ": '" + path_to_utf8(*candidate) + "'" : "";
        // A kept entry must have nothing at its path. Its length and the offsets after it were
        // laid out for the source's bytes, so a file that turned up later could not be used.
        if (!entry.replaced) {
            if (type != fs::file_type::not_found) {
                return "Something replaces " + entry_label(index, i) +
                       ", laid out to keep its bytes" + where;
            }
            continue;
        }
        // An entry whose name gives no path also counts as not_found, so past this test candidate
        // holds a path and may be dereferenced.
        if (type == fs::file_type::not_found) {
            return "The replacement for " + entry_label(index, i) + " is missing" + where;
        }
        if (type != fs::file_type::regular) {
            return "The replacement for " + entry_label(index, i) + " is no file" + where;
        }
        const std::uintmax_t size = fs::file_size(*candidate);
        if (size != static_cast<std::uintmax_t>(entry.length)) {
            return "The replacement for " + entry_label(index, i) + " holds " +
                   std::to_string(size) + " bytes, not the " + std::to_string(entry.length) +
                   " laid out" + where;
        }
    }
    return std::nullopt;
}

// Stores the value lowest byte first, whatever the machine's own order: 258 is 0x102 and becomes
// 02 01 followed by six zero bytes. The shift is done on an unsigned copy, so that zeros come in
// from the top.
void put_le64(std::byte* out, std::int64_t value) {
    auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::byte>(bits & 0xff);
        bits >>= 8;
    }
}

// Writes the new archive front to back. Small entries and the zero gaps between them are
// gathered into one buffer, so that an archive of many small entries costs few writes; large
// entries go straight from file to file.
class ArchiveWriter {
  public:
    // Keeps a reference to target, which must outlive the writer and stay at the same address.
    ArchiveWriter(File& target, CopyMethod copy_method)
        : target_(target), copy_method_(copy_method), buffer_(kBufferSize) {}

    // The offset the next appended byte will have, gathered bytes included; callers subtract it
    // from a planned offset to get the size of a gap.
    std::uint64_t position() const { return position_ + pending_; }
    // What the file holds so far: the rooms left by seeking forward are no bytes yet.
    std::uint64_t bytes_written() const { return position() - skipped_; }

    void append(std::span<const std::byte> bytes) {
        if (bytes.size() >= kDirectCopySize) {
            // What is gathered belongs before these bytes and position_ must first move past it,
            // otherwise the direct write would land on the gathered bytes' place.
            flush();
            target_.write_at(position_, bytes);
            position_ += bytes.size();
            return;
        }
        while (!bytes.empty()) {
            // A piece may be split at the buffer's end. With 1,048,000 bytes gathered, 1,000 more
            // go in as 576, which fill the buffer, and then 424 after make_room has flushed it.
            const std::size_t step = std::min(bytes.size(), make_room());
            std::memcpy(buffer_.data() + pending_, bytes.data(), step);
            pending_ += step;
            bytes = bytes.subspan(step);
        }
    }

    void append_zeros(std::uint64_t count) {
        while (count > 0) {
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(count, make_room()));
            std::memset(buffer_.data() + pending_, 0, step);
            pending_ += step;
            count -= step;
        }
    }

    void append_from(const File& source, std::uint64_t offset, std::uint64_t length) {
        if (length >= kDirectCopySize) {
            flush();
            copy_range(source, offset, target_, position_, length, copy_method_);
            position_ += length;
            return;
        }
        while (length > 0) {
            const auto step =
                static_cast<std::size_t>(std::min<std::uint64_t>(length, make_room()));
            const std::span<std::byte> into = std::span(buffer_).subspan(pending_, step);
            // Reads straight into the free part of the buffer. pending_ grows only after a full
            // read, so a short one throws without its bytes ever counting as gathered.
            if (source.read_at(offset, into) < step) {
                throw std::runtime_error("Unexpected end of '" + path_to_utf8(source.path()) +
                                         "' before offset " + std::to_string(offset + step));
            }
            pending_ += step;
            offset += step;
            length -= step;
        }
    }

    // Later bytes go to position; whatever is between stays as it is.
    void seek(std::uint64_t position) {
        // The gathered bytes belong to the old position and must be out before it changes. Moving
        // back is allowed too, and the second pass of the streaming rebuild does so to reach the
        // first room.
        flush();
        if (position > position_) {
            skipped_ += position - position_;
        }
        position_ = position;
    }

    // Leaves room for length bytes that are written later: a small room as zeros, so that the
    // writes around it stay gathered.
    void leave_room(std::uint64_t length) {
        // Small rooms are thus written twice, which is cheaper than breaking up the gathered
        // writes: a room of 300 bytes costs 300 zeros in the buffer. A room of 5 MiB is skipped by
        // a flush and a jump instead.
        if (length < kDirectCopySize) {
            append_zeros(length);
        } else {
            seek(position() + length);
        }
    }

    // There is no destructor that does this, so the last gathered bytes reach the file only when
    // the user of the writer flushes at the end.
    void flush() {
        target_.write_at(position_, std::span(buffer_).first(pending_));
        position_ += pending_;
        pending_ = 0;
    }

  private:
    static constexpr std::size_t kBufferSize = std::size_t{1} << 20;
    static constexpr std::uint64_t kDirectCopySize = std::uint64_t{1} << 20;

    // Returns the free bytes at the buffer's end, at least one, so that the loops that call it
    // always advance. A full buffer is written out only when more is to come.
    std::size_t make_room() {
        if (pending_ == buffer_.size()) {
            flush();
        }
        return buffer_.size() - pending_;
    }

    File& target_;
    CopyMethod copy_method_;
    std::vector<std::byte> buffer_;
    std::size_t pending_ = 0;
    std::uint64_t position_ = 0;  // where the buffer's first byte goes
    std::uint64_t skipped_ = 0;
};

void write_table(ArchiveWriter& out, const DatIndex& index, const RebuildPlan& plan) {
    std::array<std::byte, kDatHeaderSize> header{};
    std::memcpy(header.data(), kDatSignature.data(), kDatSignature.size());
    // The count is copied as the source stores it, because a rebuild neither adds nor drops
    // entries. Header bytes that neither copy touches stay zero.
    std::memcpy(header.data() + 8, index.count_bytes.data(), index.count_bytes.size());
    out.append(header);

    const std::size_t count = index.entries.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Not initialised, so the writes below must cover the whole record: the raw name, then
        // eight bytes of length and eight of offset.
        std::array<std::byte, kDatRecordSize> record;
        std::memcpy(record.data(), index.entries[i].raw_name.data(), kDatNameSize);
        put_le64(record.data() + kDatNameSize, plan.entries[i].length);
        put_le64(record.data() + kDatNameSize + 8, plan.entries[i].target_offset);
        out.append(record);
    }
}

void write_replacement(ArchiveWriter& out, const fs::path& patch_files_dir, const DatEntry& entry,
                       const EntryPlan& planned) {
    // the plan was made from this look-up, so the name has a place
    const fs::path path = *dat_replacement_path(patch_files_dir, entry.lookup_name);
    const File replacement = File::open_for_reading(path);
    const auto length = static_cast<std::uint64_t>(planned.length);
    // The table with the planned length is already written and later entries have fixed offsets,
    // so a file that has grown or shrunk since the planning cannot be fitted in any more.
    if (replacement.size() != length) {
        throw std::runtime_error("Replacement file '" + path_to_utf8(path) +
                                 "' changed while the archive was being written");
    }
    out.append_from(replacement, 0, length);
}

void write_archive(const File& source, const DatIndex& index, const RebuildPlan& plan,
                   const fs::path& patch_files_dir, File& target,
                   const ProgressCallback& progress_callback, CopyMethod copy_method) {
    ArchiveWriter out(target, copy_method);
    write_table(out, index, plan);
    const std::size_t count = index.entries.size();
    for (std::size_t i = 0; i < count; ++i) {
        const EntryPlan& entry = plan.entries[i];
        const auto offset = static_cast<std::uint64_t>(entry.target_offset);
        const auto length = static_cast<std::uint64_t>(entry.length);
        // Fills the gap up to the entry's planned place. The subtraction is unsigned, so it relies
        // on target offsets that never lie before what is already written; a smaller one would
        // wrap to a huge count.
        out.append_zeros(offset - out.position());
        if (entry.replaced) {
            write_replacement(out, patch_files_dir, index.entries[i], entry);
        } else {
            out.append_from(source, static_cast<std::uint64_t>(index.entries[i].offset), length);
        }
        if (progress_callback) {
            progress_callback(rebuild_progress(i + 1, count));
        }
    }
    out.flush();
}

// Tells the user in Chinese that the update is complete and how many files were written. The
// number counts replaced entries, so a file that served two entries would count twice.
std::string done_message(int replaced_count) {
    return "更新完成，共写入" + std::to_string(replaced_count) + "个文件！";
}

// Everything after the files are open; format problems come back as a failure result,
// I/O problems as exceptions.
RebuildResult rebuild_into(const File& source, File& target, const fs::path& patch_files_dir,
                           const ProgressCallback& progress_callback, CopyMethod copy_method) {
    // Only the table is checked at this point; plan_rebuild then checks the data of the entries
    // that are kept.
    DatIndexResult read = read_dat_index(source, DatDataCheck::table_only);
    if (!read) {
        return {false, std::move(read.error)};
    }
    const DatIndex& index = *read.index;
    RebuildPlan plan;
    if (auto problem = plan_rebuild(index, replacement_sizes_in(patch_files_dir), plan)) {
        return {false, std::move(*problem)};
    }
    write_archive(source, index, plan, patch_files_dir, target, progress_callback, copy_method);
    return {true, done_message(plan.replaced_count)};
}

RebuildResult rebuild_or_throw(const fs::path& source_dat_path, const fs::path& target_dat_path,
                               const fs::path& patch_files_dir,
                               const ProgressCallback& progress_callback, CopyMethod copy_method) {
    std::error_code error;
    // Only a missing source gets this message. After another look-up error the code goes on, and
    // opening the file reports the problem.
    if (fs::status(source_dat_path, error).type() == fs::file_type::not_found) {
        return {false, "Source DAT not found: " + path_to_utf8(source_dat_path)};
    }
    File source = File::open_for_reading(source_dat_path);

    if (!same_file(source_dat_path, target_dat_path)) {
        File target = File::create_for_writing(target_dat_path);
        RebuildResult result =
            rebuild_into(source, target, patch_files_dir, progress_callback, copy_method);
        if (result.success) {
            target.close();
        }
        return result;
    }

    // Writing over the source while reading it would destroy it: the new archive is written
    // beside it and renamed into place only when complete.
    File temporary = File::create_unique_beside(target_dat_path);
    const fs::path temporary_path = temporary.path();
    // Closes the file before removing it, since Windows may refuse to remove an open one. A failed
    // removal is ignored, so that the failure which led here is the one reported.
    auto discard_temporary = [&] {
        temporary = File();
        std::error_code ignored;
        fs::remove(temporary_path, ignored);
    };
    try {
        RebuildResult result =
            rebuild_into(source, temporary, patch_files_dir, progress_callback, copy_method);
        // A format problem comes back as a result and not as an exception, so it needs its own
        // clean-up; the catch below does not see it.
        if (!result.success) {
            discard_temporary();
            return result;
        }
        temporary.close();
        // Windows will not replace a file that is still open
        source.close();
        replace_file(temporary_path, target_dat_path);
        return result;
    } catch (...) {
        discard_temporary();
        throw;
    }
}

// rebuild_dat's promise: every failure comes back as its message.
template <typename Rebuild>
RebuildResult never_throwing(Rebuild&& rebuild) noexcept {
    try {
        return rebuild();
    } catch (const std::exception& error) {
        // Copying the message into a string can itself run out of memory. Without this inner try
        // the exception would leave a noexcept function and end the program.
        try {
            return {false, error.what()};
        } catch (...) {
            return {false, "Out of memory"};  // short enough to need no allocation
        }
    } catch (...) {
        return {false, "Unknown error"};
    }
}

}  // namespace

struct StreamingRebuild::State {
    static constexpr std::size_t kChunkSize = std::size_t{1} << 20;

    // The writer in out refers to target, so a State must not move while out is set;
    // StreamingRebuild keeps it behind a pointer. Members are destroyed in reverse order, so out
    // goes before target.
    File source;
    File target;
    DatIndex index;
    RebuildPlan plan;
    std::optional<ArchiveWriter> out;  // nothing once the writing has ended
    // never filled with zeros first: it is read into
    std::unique_ptr<std::byte[]> chunk = std::make_unique_for_overwrite<std::byte[]>(kChunkSize);
    std::uint64_t cursor = 0;  // the source's bytes before it are handed out
    std::size_t entry = 0;     // the entry being written
    // Bytes of the current entry already written, which lets an entry span several pieces. Zero
    // also means that the gap before the entry may still have to be filled.
    std::uint64_t entry_done = 0;
    std::optional<std::string> failure;
    bool kept_written = false;  // the first pass is over and finish may follow
    bool finished = false;
    bool complete = false;

    // A step of the writing; its failure ends the writing, never the reading.
    template <typename Step>
    void write(Step&& step) {
        // After a failed step out is empty, so code that follows a call must test out before it
        // uses it again.
        try {
            step();
        } catch (const std::exception& error) {
            stop_writing(error.what());
        } catch (...) {
            stop_writing("Unknown error");
        }
    }

    void stop_writing(std::string message) {
        // The writer goes first because it refers to target. Bytes it has gathered are dropped,
        // not flushed, as the archive is given up anyway.
        out.reset();
        target = File();  // closed, so that whoever removes the file can
        failure = std::move(message);
    }

    std::span<const std::byte> read(std::uint64_t wanted) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kChunkSize));
        // The span returned looks into chunk and holds only until the next read. A failure here is
        // not caught as a failed write is: it reaches the caller of next.
        const std::size_t got = source.read_at(cursor, std::span(chunk.get(), size));
        cursor += got;
        return std::span<const std::byte>(chunk.get(), got);
    }

    void next_entry() {
        ++entry;
        entry_done = 0;
    }

    // Writes every kept entry that the source's bytes so far complete: bytes, those just read
    // from start on; an entry that lies before them (the table's order need not be the file's)
    // is read again. Stops at an entry that needs bytes not yet read, or at the end.
    void write_entries(std::uint64_t start, std::span<const std::byte> bytes) {
        const std::uint64_t end = start + bytes.size();
        while (out && entry < plan.entries.size()) {
            const EntryPlan& planned = plan.entries[entry];
            // May run again for the same entry when its bytes had not been read last time. The
            // writer then already stands at the entry's offset and the count is zero.
            if (entry_done == 0) {
                write([&] {
                    out->append_zeros(static_cast<std::uint64_t>(planned.target_offset) -
                                      out->position());
                });
                if (!out) {
                    return;
                }
            }
            const auto length = static_cast<std::uint64_t>(planned.length);
            if (planned.replaced) {
                // Nothing of the source is needed for a replaced entry: its room is left now and
                // write_replaced fills it.
                write([&] { out->leave_room(length); });
                next_entry();
                continue;
            }
            const auto from = static_cast<std::uint64_t>(index.entries[entry].offset) + entry_done;
            // Must come before the position tests, so that a finished or zero-length entry never
            // waits for further bytes.
            if (entry_done == length) {
                next_entry();
            } else if (from < start) {
                // Only the part before start is read again, and the rest comes from bytes on the
                // next round. With start at 2,097,152, an entry of 1,000 bytes at 2,097,000 takes
                // 152 bytes from the file and 848 from the piece in memory.
                const std::uint64_t again = std::min(length - entry_done, start - from);
                write([&] { out->append_from(source, from, again); });
                entry_done += again;
            } else if (from < end) {
                const std::uint64_t taken = std::min(length - entry_done, end - from);
                write([&] { out->append(bytes.subspan(from - start, taken)); });
                entry_done += taken;
            } else {
                // An empty piece means that the source has ended, so the bytes this entry waits
                // for will never come. With a piece that is not empty, the entry simply goes on at
                // the next call.
                if (bytes.empty()) {
                    stop_writing("Unexpected end of '" + path_to_utf8(source.path()) +
                                 "' before offset " + std::to_string(from + 1));
                }
                return;
            }
        }
        if (out && !kept_written) {
            // The flush is part of the first pass: kept_written becomes true only if it succeeds,
            // and without kept_written finish refuses to run.
            write([&] { out->flush(); });
            kept_written = out.has_value();
        }
    }

    // Whole pieces whatever the entries' sizes, so that the reader hashes them at full speed.
    std::span<const std::byte> next() {
        // Taken before read moves cursor on, because write_entries needs the source offset of the
        // piece's first byte.
        const std::uint64_t start = cursor;
        const std::span<const std::byte> bytes = read(kChunkSize);
        write_entries(start, bytes);
        return bytes;
    }

    // The second pass, into the places the first left; throws what rebuild_dat would fail with.
    void write_replaced(const fs::path& patch_files_dir,
                        const ProgressCallback& progress_callback) {
        const std::size_t count = plan.entries.size();
        for (std::size_t i = 0; i < count; ++i) {
            const EntryPlan& planned = plan.entries[i];
            if (planned.replaced) {
                const auto offset = static_cast<std::uint64_t>(planned.target_offset);
                // after a replaced entry only its zero gap lies before the next
                if (i > 0 && plan.entries[i - 1].replaced) {
                    // The first pass wrote this gap already, but writing its zeros again lets
                    // neighbouring small replacements go out in one write, where a seek would
                    // flush between them.
                    out->append_zeros(offset - out->position());
                } else {
                    // Everything between the last position and this entry, the gap's zeros
                    // included, was written in the first pass, so moving the position is enough.
                    out->seek(offset);
                }
                write_replacement(*out, patch_files_dir, index.entries[i], planned);
            }
            if (progress_callback) {
                progress_callback(rebuild_progress(i + 1, count));
            }
        }
        out->flush();
        target.close();
    }

    RebuildResult finish(const fs::path& patch_files_dir,
                         const ProgressCallback& progress_callback) {
        // Comes first so that an earlier failure is reported with its own message, also when
        // finish is called again after it has failed.
        if (failure) {
            return {false, *failure};
        }
        if (finished || !kept_written) {
            return {false, finished ? "The archive is written already"
                                    : "The source has not been read to its end"};
        }
        finished = true;
        // Kept outside the lambda because never_throwing turns every exception into a plain
        // result. The mismatch is thrown only after it has returned, so that callers can tell it
        // from other failures.
        std::optional<std::string> mismatch;
        RebuildResult result = never_throwing([&] {
            mismatch = find_replacement_mismatch(index, plan, patch_files_dir);
            if (mismatch) {
                return RebuildResult{false, *mismatch};
            }
            write_replaced(patch_files_dir, progress_callback);
            return RebuildResult{true, done_message(plan.replaced_count)};
        });
        if (!result.success) {
            // Closes the target before the result or the exception leaves, and records the
            // message, so that failure() and later calls of finish report it.
            stop_writing(result.message);
            if (mismatch) {
                throw ReplacementMismatchError(*mismatch);
            }
        }
        complete = result.success;
        return result;
    }
};

StreamingRebuild::StreamingRebuild(const fs::path& source_dat_path, File target,
                                   const ReplacementSizes& replacement_sizes)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    // Opening the source lies outside write: if it fails, the constructor throws. Problems with
    // the table, the plan or the target are only recorded in failure, and next still hands out the
    // source's bytes.
    state.source = File::open_for_reading(source_dat_path);
    state.target = std::move(target);
    state.write([&] {
        DatIndexResult read = read_dat_index(state.source, DatDataCheck::table_only);
        if (!read) {
            throw std::runtime_error(read.error);
        }
        // Stored before the planning, so that entry_count has the number of entries even when the
        // plan is refused.
        state.index = std::move(*read.index);
        if (auto problem = plan_rebuild(state.index, replacement_sizes, state.plan)) {
            throw std::runtime_error(*problem);
        }
        state.out.emplace(state.target, CopyMethod::automatic);
        write_table(*state.out, state.index, state.plan);
    });
}

// Defined here because destroying state_ needs the complete State, which only this source file
// has.
StreamingRebuild::~StreamingRebuild() = default;

std::span<const std::byte> StreamingRebuild::next() {
    return state_->next();
}

RebuildResult StreamingRebuild::finish(const fs::path& patch_files_dir,
                                       const ProgressCallback& progress_callback) {
    return state_->finish(patch_files_dir, progress_callback);
}

bool StreamingRebuild::complete() const noexcept {
    return state_->complete;
}

const std::optional<std::string>& StreamingRebuild::failure() const noexcept {
    return state_->failure;
}

std::size_t StreamingRebuild::entry_count() const noexcept {
    return state_->index.entries.size();
}

std::uint64_t StreamingRebuild::bytes_written() const noexcept {
    // Drops to 0 when the writing has been given up, since the writer that keeps the count is
    // gone.
    return state_->out ? state_->out->bytes_written() : 0;
}

std::optional<std::string> find_replacement_mismatch(const fs::path& source_dat_path,
                                                     const fs::path& patch_files_dir,
                                                     const ReplacementSizes& replacement_sizes) {
    try {
        const DatIndexResult read =
            read_dat_index(File::open_for_reading(source_dat_path), DatDataCheck::table_only);
        RebuildPlan plan;
        // A problem returned by plan_rebuild counts as true here. So nothing is returned both when
        // the files match the plan and when the source allows no plan; the result is no proof that
        // a rebuild will succeed.
        if (!read || plan_rebuild(*read.index, replacement_sizes, plan)) {
            return std::nullopt;
        }
        return find_replacement_mismatch(*read.index, plan, patch_files_dir);
    } catch (const std::exception&) {
        return std::nullopt;  // the rebuild meets it again and says why
    }
}

ReplacementSizes replacement_sizes_in(const fs::path& patch_files_dir) {
    // The folder's path is captured by value, as the function returned may outlive the argument.
    return [patch_files_dir](const DatEntry& entry) -> std::optional<std::int64_t> {
        const std::optional<fs::path> candidate =
            dat_replacement_path(patch_files_dir, entry.lookup_name);
        // anything at the path replaces the entry, and a folder there fails to open
        if (!candidate || replacement_type(*candidate) == fs::file_type::not_found) {
            return std::nullopt;
        }
        // Opens the file instead of only asking for its size, so a replacement that cannot be
        // opened fails during planning, before rebuild_into writes anything.
        return static_cast<std::int64_t>(File::open_for_reading(*candidate).size());
    };
}

// Joining a rooted name to a folder with the / operator of std::filesystem would discard the
// folder. Under Windows rules a drive prefix counts even without a slash, so "C:x" is rooted there
// but an ordinary name otherwise.
bool dat_lookup_is_rooted(std::string_view lookup_name, PathSyntax syntax) {
    if (lookup_name.starts_with('/')) {
        return true;
    }
    return syntax == PathSyntax::windows &&
           (lookup_name.starts_with('\\') || (lookup_name.size() >= 2 && lookup_name[1] == ':'));
}

// Resolves the name as text, without looking at the disk: "a/./b//../c" gives "a/c", while
// "a/../../x" gives nothing because the second ".." would climb above the start. With Windows
// syntax "a\b" gives "a/b"; otherwise the backslash is part of one component.
std::optional<std::string> dat_lookup_place(std::string_view lookup_name, PathSyntax syntax) {
    if (lookup_name.empty() || lookup_name.find('\0') != std::string_view::npos ||
        dat_lookup_is_rooted(lookup_name, syntax)) {
        return std::nullopt;
    }
    const std::string_view separators = syntax == PathSyntax::windows ? "/\\" : "/";
    std::vector<std::string_view> components;
    while (!lookup_name.empty()) {
        const std::size_t end = lookup_name.find_first_of(separators);
        const std::string_view component = lookup_name.substr(0, end);
        // The last component has no separator after it, so everything is removed and the loop
        // ends. The components stay valid, because only the view is shortened and not the text
        // behind it.
        lookup_name.remove_prefix(end == std::string_view::npos ? lookup_name.size() : end + 1);
        if (component.empty() || component == ".") {
            continue;
        }
        if (component != "..") {
            components.push_back(component);
        } else if (components.empty()) {
            return std::nullopt;
        } else {
            components.pop_back();
        }
    }
    std::string place;
    for (const std::string_view component : components) {
        if (!place.empty()) {
            place += '/';
        }
        place += component;
    }
    return place;
}

std::optional<fs::path> dat_replacement_path(const fs::path& patch_files_dir,
                                             std::string_view lookup_name) {
    // The place serves only as a test here. The path returned is built from the name as it stands,
    // with any "." or ".." still in it.
    if (!dat_lookup_place(lookup_name)) {
        return std::nullopt;
    }
    return patch_files_dir / path_from_utf8(lookup_name);
}

// Starts the data at the offset of the source's first table entry, or right after the table when
// there are no entries. plan_rebuild and rebuilt_dat_size both take their layout from here, so
// that they agree.
DatLayout rebuild_layout(const DatIndex& source) {
    return DatLayout(static_cast<std::int64_t>(source.entries.size()),
                     source.entries.empty() ? source.table_end() : source.entries.front().offset);
}

RebuildResult rebuild_dat(const fs::path& source_dat_path, const fs::path& target_dat_path,
                          const fs::path& patch_files_dir,
                          const ProgressCallback& progress_callback, CopyMethod copy_method) {
    return never_throwing([&] {
        return rebuild_or_throw(source_dat_path, target_dat_path, patch_files_dir,
                                progress_callback, copy_method);
    });
}

// Takes a target that is already open and makes no same_file test, so the caller must hand over a
// file other than the source. On failure the target may hold part of an archive, and removing it
// is left to the caller.
RebuildResult rebuild_dat(const fs::path& source_dat_path, File target,
                          const fs::path& patch_files_dir,
                          const ProgressCallback& progress_callback) {
    return never_throwing([&] {
        std::error_code error;
        if (fs::status(source_dat_path, error).type() == fs::file_type::not_found) {
            return RebuildResult{false, "Source DAT not found: " + path_to_utf8(source_dat_path)};
        }
        const File source = File::open_for_reading(source_dat_path);
        RebuildResult result =
            rebuild_into(source, target, patch_files_dir, progress_callback, CopyMethod::automatic);
        if (result.success) {
            target.close();
        }
        return result;
    });
}

// Runs the plan's layout without its checks of the entries' data, so a size returned here does not
// mean that the rebuild will accept the source. Nothing is returned when an entry cannot be
// placed.
std::optional<std::uint64_t> rebuilt_dat_size(const DatIndex& index,
                                              const ReplacementSizes& replacement_size) {
    DatLayout layout = rebuild_layout(index);
    for (const DatEntry& entry : index.entries) {
        if (!layout.place(replacement_size(entry).value_or(entry.length))) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint64_t>(layout.end());
}

RebuildResult rebuild_dat(const fs::path& source_dat_path, const fs::path& target_dat_path,
                          const fs::path& patch_files_dir,
                          const ProgressCallback& progress_callback) {
    return rebuild_dat(source_dat_path, target_dat_path, patch_files_dir, progress_callback,
                       CopyMethod::automatic);
}

}  // namespace patch_app
