#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/dat_index.hpp"

namespace patch_app {

// An entry of a changed archive whose new bytes the patch carries.
struct ReplacedEntry {
    std::size_t index;  // in the modded archive's table
    std::string
        member_name;  // the file name the rebuild looks for, relative to the archive's folder
};

// How a changed file that is a "PS_FS_V1" archive in both folders reaches the patch.
struct ArchiveComparison {
    enum class Outcome {
        not_archives,  // one of the two is no archive at all: an ordinary copy
        rebuild,       // the rebuild turns the original into exactly the modded archive
        copy_instead,  // both are archives, but only a copy reproduces the modded one: see reason
    };
    Outcome outcome = Outcome::not_archives;
    std::vector<ReplacedEntry> replaced_entries;  // rebuild only
    std::string reason;                           // copy_instead only
};

// Compares two archives that differ, entry by entry, streaming. Throws PatchMakerError when the
// entry lists differ (names, order or count) or when a changed entry has a name under which the
// rebuild could not find its replacement; display_name names the file in those messages.
ArchiveComparison compare_archives(const std::filesystem::path& original_path,
                                   const std::filesystem::path& modded_path,
                                   const std::string& display_name);

// Why the rebuild could not find a replacement file for this entry, or nothing when it can. A
// usable name is a relative path of plain components ('/' between them) that Windows can hold;
// bytes of 0x80 and above are not part of it, as the rebuild drops them when it looks.
std::optional<std::string> replacement_name_problem(const DatEntry& entry);

// Whether the file starts with the "PS_FS_V1" signature.
bool has_dat_signature(const std::filesystem::path& path);

// An entry as the messages name it: its place in the table and its stored name.
std::string entry_label(const DatEntry& entry, std::size_t index);

}  // namespace patch_app
