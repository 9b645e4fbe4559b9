/*
 * Decides whether a changed archive can be rebuilt from the original plus replacement files, or
 * has to be copied whole. Both tables are read first, then the entry lists must match, and the
 * changed entries are marked by comparing lengths and bytes. The layout check, the name check and
 * the conflict check follow in that order, and each relies on what the earlier ones established.
 * Differences that a copy can carry are returned as a reason, while a differing entry list or an
 * unusable name ends in a PatchMakerError.
 */
#include "tools/archive_comparison.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>

#include "engine/dat_archive.hpp"
#include "engine/file_io.hpp"
#include "run/patch/member_path.hpp"
#include "tools/file_comparison.hpp"
#include "tools/maker_error.hpp"
#include "tools/maker_messages.hpp"
#include "tools/text_rules.hpp"

namespace patch_app {
namespace {

// Empty parts are kept: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// last part is cut with a count reaching past the end, which substr shortens to what is left.
std::vector<std::string> split(const std::string& text, const char* separators) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(separators, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// At least one dot is needed, so an empty component or one of spaces alone does not count, while
// "..", ". ." and "." do.
bool is_dots_and_spaces(const std::string& component) {
    return component.find('.') != std::string::npos &&
           std::all_of(component.begin(), component.end(),
                       [](char c) { return c == '.' || c == ' '; });
}

// The member name a usable replacement name is stored under.
std::string canonical_member_name(const std::string& lookup_name) {
    // The result is dereferenced unchecked, so this may be called only for names that
    // replacement_name_problem accepts. compare_archives checks the changed entries that way
    // before lookup_conflict runs.
    return *dat_lookup_place(lookup_name, PathSyntax::posix);
}

bool entries_hold_same_data(const File& archive, const DatEntry& left, const DatEntry& right) {
    return left.length == right.length &&
           ranges_equal(archive, static_cast<std::uint64_t>(left.offset), archive,
                        static_cast<std::uint64_t>(right.offset),
                        static_cast<std::uint64_t>(left.length));
}

// Why the modded archive is not byte for byte what a rebuild from the original writes.
std::optional<std::string> layout_problem(const File& modded, const DatIndex& modded_index,
                                          const DatIndex& original_index) {
    // The four bytes at offset 12 have to be present and zero; a file too short to hold them fails
    // here as well.
    std::array<std::byte, 4> unused_field{};
    if (modded.read_at(12, unused_field) < unused_field.size() ||
        std::any_of(unused_field.begin(), unused_field.end(),
                    [](std::byte b) { return b != std::byte{0}; })) {
        return maker_text(MakerText::layout_unused_field);
    }
    const auto& entries = modded_index.entries;
    // With no entries there is nothing to lay out, so the file has to end exactly where the header
    // does.
    if (entries.empty()) {
        return modded_index.file_size == kDatHeaderSize
                   ? std::nullopt
                   : std::optional<std::string>(maker_text(MakerText::layout_bytes_after_header));
    }
    // The layout starts from the original's index, since that is what a rebuild has at hand, and
    // is then fed the modded lengths in table order. An entry that grows therefore moves the
    // expected offsets of those behind it.
    DatLayout layout = rebuild_layout(original_index);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Taken before place() moves the end on, so that the gap in front of this entry can be
        // checked below.
        const std::int64_t gap_start = layout.end();
        const std::optional<std::int64_t> expected_offset = layout.place(entries[i].length);
        if (!expected_offset) {
            return maker_text(MakerText::layout_beyond_address,
                              {{"entry", entry_label(entries[i], i)}});
        }
        if (entries[i].offset != *expected_offset) {
            return maker_text(MakerText::layout_offset,
                              {{"entry", entry_label(entries[i], i)},
                               {"offset", std::to_string(entries[i].offset)},
                               {"expected", std::to_string(*expected_offset)}});
        }
        // A rebuild leaves zeros between entries. If the end so far is 1000 and the entry belongs
        // at 1024, the 24 bytes from 1000 to 1023 must be zero, or the rebuilt file would differ
        // there.
        if (!range_is_zero(modded, static_cast<std::uint64_t>(gap_start),
                           static_cast<std::uint64_t>(*expected_offset - gap_start))) {
            return maker_text(MakerText::layout_gap, {{"entry", entry_label(entries[i], i)}});
        }
    }
    // Catches bytes after the last entry, which the loop never looks at.
    if (modded_index.file_size != layout.end()) {
        return maker_text(MakerText::layout_end);
    }
    return std::nullopt;
}

// Why some entry would pick up a replacement meant for another, or a folder; fills replaced
// with the changed entries, one per member name.
std::optional<std::string> lookup_conflict(const File& modded, const DatIndex& index,
                                           const std::vector<bool>& changed,
                                           std::vector<ReplacedEntry>& replaced) {
    const auto& entries = index.entries;
    std::map<std::string, std::size_t> owners;  // case-folded member name -> entry
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!changed[i]) {
            continue;
        }
        const std::string member_name = canonical_member_name(entries[i].lookup_name);
        // The first changed entry with a given folded name becomes its owner; emplace leaves the
        // map alone for later ones and returns that owner.
        const auto [found, inserted] = owners.emplace(ascii_lower(member_name), i);
        if (inserted) {
            replaced.push_back({i, member_name});
            continue;
        }
        const DatEntry& owner = entries[found->second];
        // The names are equal when case is ignored but differ as written, such as "A.txt" and
        // "a.txt". Two such files cannot lie side by side in a folder that ignores case.
        if (canonical_member_name(owner.lookup_name) != member_name) {
            return maker_text(MakerText::conflict_case,
                              {{"first", entry_label(owner, found->second)},
                               {"second", entry_label(entries[i], i)}});
        }
        // Entries with the same name share one replacement file, which is possible only if their
        // data is equal. The later entry is then not added to replaced, as the owner's file serves
        // both.
        if (!entries_hold_same_data(modded, owner, entries[i])) {
            return maker_text(MakerText::conflict_data,
                              {{"first", entry_label(owner, found->second)},
                               {"second", entry_label(entries[i], i)}});
        }
    }
    std::set<std::string> folders;  // case-folded folders that the replacement files need
    for (const auto& [member_name, owner] : owners) {
        // Collects each parent folder: "a/b/c.txt" adds "a" and "a/b".
        for (std::size_t slash = member_name.find('/'); slash != std::string::npos;
             slash = member_name.find('/', slash + 1)) {
            folders.insert(member_name.substr(0, slash));
        }
    }
    // Unchanged entries are checked too, because the rebuild looks for replacements by name and
    // could pick up a file meant for another entry. Both path syntaxes are tried, since one stored
    // name can lead to different places under each.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (const PathSyntax syntax : {PathSyntax::posix, PathSyntax::windows}) {
            const auto place = dat_lookup_place(entries[i].lookup_name, syntax);
            if (!place) {
                continue;
            }
            const std::string key = ascii_lower(*place);
            // An empty place stands for the archive's own folder, and a place in folders is a
            // directory once the replacement files are laid out; neither can be read as a file.
            if (key.empty() || folders.count(key) != 0) {
                return maker_text(MakerText::conflict_folder,
                                  {{"entry", entry_label(entries[i], i)}});
            }
            // Finding another entry's replacement does no harm when the data is the same.
            // Otherwise this entry would receive the wrong bytes.
            const auto owner = owners.find(key);
            if (owner != owners.end() && owner->second != i &&
                !entries_hold_same_data(modded, entries[owner->second], entries[i])) {
                return maker_text(MakerText::conflict_new_data,
                                  {{"entry", entry_label(entries[i], i)},
                                   {"other", entry_label(entries[owner->second], owner->second)}});
            }
        }
    }
    return std::nullopt;
}

// On failure the returned index is empty and problem holds the message, so the caller has to test
// problem before using the index.
DatIndex read_index_or_explain(const File& archive, MakerText kind, std::string& problem) {
    DatIndexResult read = read_dat_index(archive);
    if (!read) {
        problem = maker_text(MakerText::archive_kind_table_unreadable,
                             {{"archive_kind", maker_text(kind)}, {"error", read.error}});
        return {};
    }
    return std::move(*read.index);
}

void require_same_entry_list(const DatIndex& original, const DatIndex& modded,
                             const std::string& display_name) {
    const std::string advice = maker_text(MakerText::entry_list_advice);
    // count_bytes is compared as well as the number of entries, so two tables of equal length can
    // still be refused.
    if (original.count_bytes != modded.count_bytes ||
        original.entries.size() != modded.entries.size()) {
        throw PatchMakerError(maker_text(MakerText::entry_count_differs,
                                         {{"file", display_name},
                                          {"count", std::to_string(modded.entries.size())},
                                          {"expected", std::to_string(original.entries.size())}}) +
                              advice);
    }
    // Entries are matched by position, so the same names in another order fail too. The stored
    // raw_name is compared, not the lookup name derived from it.
    for (std::size_t i = 0; i < original.entries.size(); ++i) {
        if (original.entries[i].raw_name != modded.entries[i].raw_name) {
            throw PatchMakerError(
                maker_text(MakerText::entry_name_differs,
                           {{"file", display_name},
                            {"index", std::to_string(i)},
                            {"original", printable_dat_name(original.entries[i].raw_name)},
                            {"modded", printable_dat_name(modded.entries[i].raw_name)}}) +
                advice);
        }
    }
}

}  // namespace

std::string entry_label(const DatEntry& entry, std::size_t index) {
    return maker_text(MakerText::entry_label, {{"index", std::to_string(index)},
                                               {"name", printable_dat_name(entry.raw_name)}});
}

bool has_dat_signature(const std::filesystem::path& path) {
    const File file = File::open_for_reading(path);
    std::array<char, kDatSignature.size()> head{};
    // A file shorter than the signature gives a short read and so counts as no archive, without an
    // error.
    return file.read_at(0, std::as_writable_bytes(std::span(head))) == head.size() &&
           std::string_view(head.data(), head.size()) == kDatSignature;
}

std::optional<std::string> replacement_name_problem(const DatEntry& entry) {
    const std::string& name = entry.lookup_name;
    if (name.empty()) {
        return maker_text(MakerText::name_none);
    }
    if (name.find('\0') != std::string::npos) {
        return maker_text(MakerText::name_nul);
    }
    if (name.find('\\') != std::string::npos) {
        return maker_text(MakerText::name_backslash);
    }
    // Tested by the Windows rules even though the place below is worked out by the posix ones,
    // because a name that is relative in one syntax may be rooted in the other.
    if (dat_lookup_is_rooted(name, PathSyntax::windows)) {
        return maker_text(MakerText::name_absolute);
    }
    for (const std::string& component : split(name, "/")) {
        // Windows drops trailing dots and spaces, so ". ." climbs as ".." does.
        if (component != "." && is_dots_and_spaces(component)) {
            return maker_text(MakerText::name_climbs);
        }
    }
    const auto place = dat_lookup_place(name, PathSyntax::posix);
    if (!place || place->empty()) {
        return maker_text(MakerText::name_no_file);
    }
    for (const std::string& component : split(*place, "/")) {
        // Each component must come back from the member path rules as exactly one unchanged part.
        // One that is refused, split or altered could not be found again under its own name.
        if (member_path_components(component, true) != std::vector<std::string>{component}) {
            return maker_text(MakerText::name_not_windows_file);
        }
    }
    return std::nullopt;
}

ArchiveComparison compare_archives(const std::filesystem::path& original_path,
                                   const std::filesystem::path& modded_path,
                                   const std::string& display_name) {
    using Outcome = ArchiveComparison::Outcome;
    if (!has_dat_signature(original_path) || !has_dat_signature(modded_path)) {
        return {Outcome::not_archives, {}, {}};
    }
    const File original_file = File::open_for_reading(original_path);
    const File modded_file = File::open_for_reading(modded_path);
    std::string problem;
    const DatIndex original =
        read_index_or_explain(original_file, MakerText::original_archive, problem);
    // Skipped when the original's table has already failed, so that problem keeps the first
    // message.
    const DatIndex modded =
        problem.empty() ? read_index_or_explain(modded_file, MakerText::modded_archive, problem)
                        : DatIndex{};
    if (!problem.empty()) {
        return {Outcome::copy_instead, {}, problem};
    }
    // From here on entry i of one index belongs to entry i of the other, which the loops below
    // rely on.
    require_same_entry_list(original, modded, display_name);

    // An entry counts as changed by its length or its bytes, not by its offset: one that merely
    // moved because an earlier entry grew needs no replacement. The length comes first, so
    // ranges_equal sees equal lengths only.
    std::vector<bool> changed(modded.entries.size());
    for (std::size_t i = 0; i < modded.entries.size(); ++i) {
        changed[i] =
            original.entries[i].length != modded.entries[i].length ||
            !ranges_equal(original_file, static_cast<std::uint64_t>(original.entries[i].offset),
                          modded_file, static_cast<std::uint64_t>(modded.entries[i].offset),
                          static_cast<std::uint64_t>(modded.entries[i].length));
    }
    // Comes before the name check because a copy needs no lookup names. An archive that must be
    // copied anyway is not refused for a name the rebuild could not use.
    if (auto layout = layout_problem(modded_file, modded, original)) {
        return {Outcome::copy_instead,
                {},
                maker_text(MakerText::layout_not_rebuilt, {{"layout", *layout}})};
    }
    for (std::size_t i = 0; i < modded.entries.size(); ++i) {
        if (!changed[i]) {
            continue;
        }
        if (auto name_problem = replacement_name_problem(modded.entries[i])) {
            throw PatchMakerError(maker_text(MakerText::changed_entry_unfindable,
                                             {{"file", display_name},
                                              {"entry", entry_label(modded.entries[i], i)},
                                              {"problem", *name_problem}}));
        }
    }
    ArchiveComparison result{Outcome::rebuild, {}, {}};
    // The list may be partly filled when a conflict turns up, so the conflict case returns a new
    // result with no entries.
    if (auto conflict = lookup_conflict(modded_file, modded, changed, result.replaced_entries)) {
        return {Outcome::copy_instead, {}, *conflict};
    }
    return result;
}

}  // namespace patch_app
