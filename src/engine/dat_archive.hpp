#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/dat_index.hpp"
#include "engine/dat_layout.hpp"
#include "engine/file_io.hpp"
#include "engine/progress.hpp"

namespace patch_app {

struct RebuildResult {
    bool success;
    std::string message;  // UTF-8
};

// Writes a new "PS_FS_V1" archive from the source, taking each entry's bytes from a file of the
// same name in patch_files_dir when one exists. Never throws.
RebuildResult rebuild_dat(const std::filesystem::path& source_dat_path,
                          const std::filesystem::path& target_dat_path,
                          const std::filesystem::path& patch_files_dir,
                          const ProgressCallback& progress_callback = {});

// The same with the way entries are copied fixed, so that both ways can be compared.
RebuildResult rebuild_dat(const std::filesystem::path& source_dat_path,
                          const std::filesystem::path& target_dat_path,
                          const std::filesystem::path& patch_files_dir,
                          const ProgressCallback& progress_callback, CopyMethod copy_method);

// The same into target, a new empty file open for writing that is written through this handle
// alone and closed on success: no name is opened for writing, so no link there is followed.
RebuildResult rebuild_dat(const std::filesystem::path& source_dat_path, File target,
                          const std::filesystem::path& patch_files_dir,
                          const ProgressCallback& progress_callback = {});

// The fraction of a rebuild done once done of its count entries are written.
inline double rebuild_progress(std::size_t done, std::size_t count) {
    return static_cast<double>(done) / static_cast<double>(count);
}

// What a rebuild takes for an entry: the size of its replacement, or nothing when the entry keeps
// its own bytes.
using ReplacementSizes = std::function<std::optional<std::int64_t>(const DatEntry&)>;

// The replacements rebuild_dat finds below patch_files_dir as it stands: anything at an entry's
// replacement path replaces it. A look-up or an opening that fails (a folder there) throws with the
// system's reason, which rebuild_dat gives as its failure.
ReplacementSizes replacement_sizes_in(const std::filesystem::path& patch_files_dir);

// Why the files below patch_files_dir are not the replacements that replacement_sizes gives for
// the source's entries, as StreamingRebuild::finish would find; nothing when they are, or when
// the source or its table cannot be read, which the rebuild then says.
std::optional<std::string> find_replacement_mismatch(const std::filesystem::path& source_dat_path,
                                                     const std::filesystem::path& patch_files_dir,
                                                     const ReplacementSizes& replacement_sizes);

// The replacement files are not those a StreamingRebuild laid out: the patch that gave the sizes
// does not hold what it claimed. The message names the entry.
class ReplacementMismatchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The rebuild of rebuild_dat in two passes. The layout follows from the source's table and the
// replacements' sizes alone, so the first pass needs no replacement file: it is driven by whoever
// reads the whole source front to back for its own sake (its digest), and each call to next hands
// out the source's next bytes and writes whatever kept entries they complete, so the source is
// read once for both. The second, finish, writes the replaced entries from their files. A failure
// of the writing (a source it refuses, a full disk) ends the writing but not the reading:
// failure() then says what rebuild_dat would have said, and the reader still gets every byte.
// Errors reading the source are thrown, as the reader's own.
class StreamingRebuild {
  public:
    // Opens the source, which throws when it cannot be opened; target is the new archive's file,
    // empty, open for writing and written through this handle alone. Reads the source's table,
    // lays out the new archive with replacement_sizes and writes its table; what rebuild_dat
    // refuses, or a replacement_sizes that throws, is a failure().
    StreamingRebuild(const std::filesystem::path& source_dat_path, File target,
                     const ReplacementSizes& replacement_sizes);
    StreamingRebuild(const StreamingRebuild&) = delete;
    StreamingRebuild& operator=(const StreamingRebuild&) = delete;
    ~StreamingRebuild();

    // The source's next bytes, valid until the next call; empty at its end. Replaced entries'
    // places are left for finish.
    std::span<const std::byte> next();

    // Once next has come back empty: writes each replaced entry from its file below
    // patch_files_dir, reports every entry's progress as rebuild_dat does, closes the target and
    // returns what rebuild_dat would, failures included. Throws ReplacementMismatchError, having
    // written nothing more, when those files are not the ones laid out: a replaced entry's file
    // missing, no file or of another size, or something where an entry laid out as kept would
    // find a replacement. Throws nothing else.
    RebuildResult finish(const std::filesystem::path& patch_files_dir,
                         const ProgressCallback& progress_callback = {});

    // Whether finish has written the new archive whole and closed it.
    bool complete() const noexcept;
    // Why the writing ended early, if it did.
    const std::optional<std::string>& failure() const noexcept;
    // The entries written, which rebuild_dat's progress counts.
    std::size_t entry_count() const noexcept;
    // The bytes the target holds so far, rooms left for large replaced entries not counted;
    // nothing once the writing has ended.
    std::uint64_t bytes_written() const noexcept;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Whether a look-up name starts at a root in that syntax, so that joined to a folder it would
// name a place outside it.
bool dat_lookup_is_rooted(std::string_view lookup_name, PathSyntax syntax);

// Where rebuild_dat looks for an entry's replacement below the replacement folder: the look-up
// name with empty and "." components and each "x/.." pair taken out, '/' between components, ""
// for the folder itself. Nothing when the name names no place inside the folder: empty, holding
// a NUL, rooted, or climbing out with "..".
std::optional<std::string> dat_lookup_place(std::string_view lookup_name,
                                            PathSyntax syntax = kNativePathSyntax);

// The path rebuild_dat looks at for an entry's replacement: the look-up name joined to
// patch_files_dir as it stands, the system resolving any "..", or nothing as above.
std::optional<std::filesystem::path> dat_replacement_path(
    const std::filesystem::path& patch_files_dir, std::string_view lookup_name);

// The layout rebuild_dat gives the new archive: entry 0's data where the source has it.
DatLayout rebuild_layout(const DatIndex& source);

// The size of the archive that rebuild_dat writes from this index, where replacement_size gives
// the size of an entry's replacement, or nothing when the entry keeps its own bytes. Nothing when
// the archive would be too large to address.
std::optional<std::uint64_t> rebuilt_dat_size(const DatIndex& index,
                                              const ReplacementSizes& replacement_size);

}  // namespace patch_app
