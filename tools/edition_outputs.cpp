/*
 * Checks that a patch made from the first original also suits another edition, and works out which
 * files that edition must end up with. The check goes through the plan file by file: copied files
 * are compared whole, and an archive is compared entry by entry only when its bytes differ from
 * the first original's. The replaced entries are then extracted from the modded archives into
 * folders, and an edition's differing archive is rebuilt with them. The extraction therefore has
 * to fill the replacements folder before the expected outputs are worked out from it, and the
 * check has to come before both.
 */
#include "tools/edition_outputs.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

#include "engine/dat_archive.hpp"
#include "engine/dat_index.hpp"
#include "engine/file_io.hpp"
#include "run/output/output_plan.hpp"
#include "tools/archive_comparison.hpp"
#include "tools/file_comparison.hpp"
#include "tools/maker_error.hpp"
#include "tools/maker_messages.hpp"
#include "tools/text_rules.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// Comparing sizes first spares reading files that cannot be equal. find_first_difference returns
// an empty optional for equal files, hence the negation. Both files must exist, since file_size
// throws otherwise.
bool same_bytes(const fs::path& left, const fs::path& right) {
    return fs::file_size(left) == fs::file_size(right) && !find_first_difference(left, right);
}

// Both lack the file, or both hold the same bytes there.
bool same_file_state(const fs::path& first, const fs::path& other) {
    const bool in_first = fs::exists(first);
    if (in_first != fs::exists(other)) {
        return false;
    }
    // Reached with both present or both absent. Absent on both sides is equal without touching the
    // disk further; a folder in the edition under that name counts as a different state instead of
    // reaching file_size.
    return !in_first || (fs::is_regular_file(other) && same_bytes(first, other));
}

// The replacement places an entry may look at, case-folded: Windows reads '\' as a separator and
// ignores letter case, so an entry found there only must not be missed.
std::set<std::string> lookup_places(const DatEntry& entry) {
    // A set, because the two syntaxes can lead to the same place, which must then count once.
    // Names that give no place or an empty one add nothing, so the result may be empty.
    std::set<std::string> places;
    for (const PathSyntax syntax : {PathSyntax::posix, PathSyntax::windows}) {
        const auto place = dat_lookup_place(entry.lookup_name, syntax);
        if (place && !place->empty()) {
            places.insert(ascii_lower(*place));
        }
    }
    return places;
}

// An archive's table. One that cannot be read is refused by the edition's name when it is an
// edition's; the author's own copies were read before, so theirs changed meanwhile.
DatIndex read_index(const File& archive, const std::string& file, const Edition* edition) {
    DatIndexResult read = read_dat_index(archive);
    if (!read) {
        throw PatchMakerError(
            edition
                ? maker_text(MakerText::edition_archive_unreadable,
                             {{"edition", edition->name}, {"file", file}, {"error", read.error}})
                : maker_text(MakerText::changed_while_making,
                             {{"file", file}, {"reason", read.error}}));
    }
    return std::move(*read.index);
}

// The cheap table fields are compared before any data is read. The offsets are only used to find
// the data and are not compared with each other, so an entry packed elsewhere in the other archive
// is still the same. Names must match exactly, letter case included, although the lookup folds
// case.
bool same_entry(const File& first, const DatEntry& first_entry, const File& other,
                const DatEntry& other_entry) {
    return first_entry.raw_name == other_entry.raw_name &&
           first_entry.length == other_entry.length &&
           ranges_equal(first, static_cast<std::uint64_t>(first_entry.offset), other,
                        static_cast<std::uint64_t>(other_entry.offset),
                        static_cast<std::uint64_t>(other_entry.length));
}

// An entry of the edition's archive that the rebuild may give new data must be, by name and
// bytes, an entry of the first original that it gives the same data: only then is the result the
// mod's on every system. Each changed entry must be there to be changed.
void require_archive_served(const PlannedFile& file, const fs::path& first_path,
                            const fs::path& edition_path, const Edition& edition) {
    // Both archives stay open for the whole function, because same_entry reads entry data from
    // them long after the tables were read.
    const File first_file = File::open_for_reading(first_path);
    const File edition_file = File::open_for_reading(edition_path);
    const DatIndex first = read_index(first_file, file.relative_path, nullptr);
    const DatIndex own = read_index(edition_file, file.relative_path, &edition);

    // case-folded member name → the first original's entries the rebuild gives its data
    std::map<std::string, std::vector<std::size_t>> givers;
    for (const ReplacedEntry& replaced : file.replaced_entries) {
        // The subscript alone creates an empty list for the place. A list still empty after the
        // next loop matches nothing, so an entry of the edition found at that place is refused.
        givers[ascii_lower(replaced.member_name)];
    }
    // One place may collect several entries, and one entry may be listed under two places when the
    // two syntaxes read its name differently.
    for (std::size_t i = 0; i < first.entries.size(); ++i) {
        for (const std::string& place : lookup_places(first.entries[i])) {
            if (const auto found = givers.find(place); found != givers.end()) {
                found->second.push_back(i);
            }
        }
    }
    for (std::size_t j = 0; j < own.entries.size(); ++j) {
        const DatEntry& entry = own.entries[j];
        for (const std::string& place : lookup_places(entry)) {
            const auto found = givers.find(place);
            // No replacement lies at this place, so the rebuild leaves the entry alone there and
            // it may hold anything.
            if (found == givers.end()) {
                continue;
            }
            // One match is enough, and positions do not matter: if entries 2 and 5 of the first
            // original share a place, the edition's entry 9 passes when it equals either of them.
            const bool same =
                std::any_of(found->second.begin(), found->second.end(), [&](std::size_t i) {
                    return same_entry(first_file, first.entries[i], edition_file, entry);
                });
            if (!same) {
                throw PatchMakerError(maker_text(MakerText::edition_entry_differs,
                                                 {{"edition", edition.name},
                                                  {"file", file.relative_path},
                                                  {"entry", entry_label(entry, j)}}));
            }
        }
    }
    // The loop above only sees entries that the edition has, so one that is lacking would slip
    // through it. This second pass goes the other way, from each changed entry to the edition's
    // table. The index belongs to the first original's table, and at() throws if it no longer
    // fits.
    for (const ReplacedEntry& replaced : file.replaced_entries) {
        const DatEntry& changed = first.entries.at(replaced.index);
        if (std::none_of(own.entries.begin(), own.entries.end(), [&](const DatEntry& entry) {
                return entry.raw_name == changed.raw_name;
            })) {
            throw PatchMakerError(maker_text(MakerText::edition_entry_missing,
                                             {{"edition", edition.name},
                                              {"file", file.relative_path},
                                              {"entry", entry_label(changed, replaced.index)}}));
        }
    }
}

}  // namespace

void require_edition_served(const PatchPlan& plan, const fs::path& first_dir,
                            const Edition& edition) {
    for (const PlannedFile& file : plan) {
        const fs::path first_path = first_dir / path_from_utf8(file.relative_path);
        const fs::path edition_path = edition.dir / path_from_utf8(file.relative_path);
        // A copy overwrites the whole file, so the edition must start from the same state as the
        // first original, including having no file where that has none. Everything below the
        // continue treats the file as an archive.
        if (file.type == PlannedFile::Type::copy) {
            if (!same_file_state(first_path, edition_path)) {
                throw PatchMakerError(
                    maker_text(MakerText::edition_file_differs,
                               {{"edition", edition.name}, {"file", file.relative_path}}));
            }
            continue;
        }
        // Tested before same_bytes, whose file_size would throw an error for a missing file that
        // does not name the edition.
        if (!fs::is_regular_file(edition_path)) {
            throw PatchMakerError(
                maker_text(MakerText::edition_archive_missing,
                           {{"edition", edition.name}, {"file", file.relative_path}}));
        }
        // Identical archives need no look at their tables; this is the quick way out for files
        // that did not change between editions.
        if (!same_bytes(first_path, edition_path)) {
            require_archive_served(file, first_path, edition_path, edition);
        }
    }
}

void write_replacements(const PatchPlan& plan, const fs::path& modded_dir,
                        const fs::path& replacements_dir) {
    for (const PlannedFile& file : plan) {
        if (file.type != PlannedFile::Type::rebuild) {
            continue;
        }
        const fs::path folder = replacements_dir / path_from_utf8(rebuild_folder_name(file.name));
        // Created before the entries are looked at, so the folder exists even when the list of
        // replaced entries is empty.
        fs::create_directories(folder);
        const File archive =
            File::open_for_reading(modded_dir / path_from_utf8(file.relative_path));
        const DatIndex index = read_index(archive, file.relative_path, nullptr);
        for (const ReplacedEntry& replaced : file.replaced_entries) {
            const fs::path target = folder / path_from_utf8(replaced.member_name);
            // A member name may contain folders of its own, so the parent is created for each
            // entry and not once per archive.
            fs::create_directories(target.parent_path());
            File out = File::create_for_writing(target);
            // The index recorded in the plan is used on the modded archive's table here and on the
            // first original's in require_archive_served, so both tables must list the entry at
            // the same position. The data is written piece by piece as it is read.
            read_dat_entry(archive, index.entries.at(replaced.index),
                           [&](std::span<const std::byte> piece) { out.write(piece); });
            out.close();
        }
    }
}

ExpectedOutputs edition_outputs(const PatchPlan& plan, const fs::path& first_dir,
                                const fs::path& modded_dir, const Edition& edition,
                                const fs::path& replacements_dir, const fs::path& work_dir) {
    // Starts from the modded folder's files for the whole plan; the loop then replaces only the
    // archives whose result differs for this edition.
    ExpectedOutputs expected = modded_outputs(plan, modded_dir);
    for (const PlannedFile& file : plan) {
        const fs::path edition_path = edition.dir / path_from_utf8(file.relative_path);
        // The type is tested first so that same_bytes is not run for copies, which may be missing
        // from both folders and would make file_size throw.
        if (file.type != PlannedFile::Type::rebuild ||
            same_bytes(first_dir / path_from_utf8(file.relative_path), edition_path)) {
            continue;
        }
        const fs::path rebuilt = work_dir / path_from_utf8(file.relative_path);
        fs::create_directories(rebuilt.parent_path());
        const RebuildResult result =
            rebuild_dat(edition_path, rebuilt,
                        replacements_dir / path_from_utf8(rebuild_folder_name(file.name)));
        if (!result.success) {
            throw PatchMakerError(
                maker_text(MakerText::edition_rebuild_failed, {{"edition", edition.name},
                                                               {"file", file.relative_path},
                                                               {"reason", result.message}}));
        }
        // The result now refers to a file below work_dir, so that folder has to stay until the
        // caller has finished with the returned outputs.
        expected[file.relative_path] = rebuilt;
    }
    return expected;
}

}  // namespace patch_app
