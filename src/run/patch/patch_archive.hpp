#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <stop_token>

#include "engine/file_io.hpp"
#include "run/patch/zip_directory.hpp"
#include "run/run_outcome.hpp"

namespace patch_app {

// Unpacks every member of the ZIP archive into destination_dir, which must exist: folders are
// created as needed and later members replace earlier files of the same name. Member names are
// UTF-8 with the language-encoding flag and code page 437 without, and every member lands inside
// destination_dir (see member_path_components). Only regular files and folders are written;
// links and other special members are skipped. Data is streamed, never held whole.
// Throws UnreadableArchiveError when the file is not a readable ZIP archive (no end record, a
// damaged directory, a wrong header signature, a CRC-32 mismatch, a member with more data than
// its directory record gives, stopped before more than that is written, a member that would land
// beyond the bounds below, refused before anything is written); any other failure (a
// corrupt compressed stream, a write failure) throws another std::exception;
// UnsupportedMemberError refuses an encrypted member or a compression method the tool does not
// read, before anything is written.
// Once stop is requested, the unpacking ends before the next member or data block with
// RunStopped, leaving what it wrote so far.
// Where a member may land, as member_path_components gives it: at most this many components,
// each of at most this many UTF-8 bytes, and at most this many bytes with a '/' between them.
inline constexpr std::size_t kMaxMemberDepth = 64;
inline constexpr std::size_t kMaxMemberComponentBytes = 255;
inline constexpr std::size_t kMaxMemberPathBytes = 1024;

class UnsupportedMemberError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

void extract_patch_archive(const std::filesystem::path& zip_path,
                           const std::filesystem::path& destination_dir, std::stop_token stop = {});
// The same into a folder held open: every folder and file below it is made, replaced and written
// through it, one name at a time, never following a link.
void extract_patch_archive(const std::filesystem::path& zip_path, const Folder& destination,
                           std::stop_token stop = {});

}  // namespace patch_app
