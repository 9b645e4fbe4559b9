/*
 * Compares an original folder with a modded one and builds the plan of what the patch must
 * contain. Both trees are listed as sorted maps with the same kind of relative path as key, so
 * files are matched by lookup and the plan comes out in path order. New files become copies;
 * changed ones become copies or, at the top level only, archive rebuilds. Two checks over the
 * whole plan follow: bare names must be unique, and then rebuilds whose folder name is taken fall
 * back to copies.
 */
#include "tools/tree_comparison.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <system_error>

#include "engine/file_io.hpp"
#include "run/output/output_plan.hpp"
#include "run/patch/member_path.hpp"
#include "tools/file_comparison.hpp"
#include "tools/maker_error.hpp"
#include "tools/maker_messages.hpp"
#include "tools/text_rules.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDeletedFilesListed = 10;

// Regular files below root by generic relative path. Links are followed; anything that is not a
// file or a folder in the end is refused, since the patch could not reproduce it.
std::map<std::string, fs::path> list_files(const fs::path& root, MakerText kind) {
    const auto unreadable = [&](const std::error_code& error) {
        return PatchMakerError(
            maker_text(MakerText::folder_unreadable, {{"folder_kind", maker_text(kind)},
                                                      {"folder", path_to_utf8(root)},
                                                      {"reason", error.message()}}));
    };
    std::map<std::string, fs::path> files;
    std::error_code error;
    fs::recursive_directory_iterator walk(root, error);
    if (error) {
        throw unreadable(error);
    }
    for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::directory_entry& entry = *walk;
        const std::string relative = generic_utf8(entry.path().lexically_relative(root));
        // This test must come before the plain folder test, because is_directory() follows links
        // while the walk does not descend into them. The contents of a linked folder would
        // otherwise be left out silently.
        if (entry.is_symlink() && entry.is_directory()) {
            throw PatchMakerError(maker_text(
                MakerText::folder_link, {{"file", relative}, {"folder_kind", maker_text(kind)}}));
        }
        if (entry.is_directory()) {
            continue;
        }
        if (!entry.is_regular_file()) {
            throw PatchMakerError(
                maker_text(MakerText::not_file_or_folder,
                           {{"file", relative}, {"folder_kind", maker_text(kind)}}));
        }
        files.emplace(relative, entry.path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if it were
    // done. Without this check a partial list would pass for the whole folder, and unlisted files
    // would look deleted or new.
    if (error) {
        throw unreadable(error);
    }
    return files;
}

// Splits at each slash and keeps empty parts: "a/b" gives "a" and "b", "a//b" gives "a", "" and
// "b". For the last part the length passed to substr is larger than what remains, and substr cuts
// it to the end.
std::vector<std::string> path_components(const std::string& relative_path) {
    std::vector<std::string> components;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative_path.find('/', start);
        components.push_back(relative_path.substr(start, slash - start));
        if (slash == std::string::npos) {
            return components;
        }
        start = slash + 1;
    }
}

// The users' side runs on Windows: a name it cannot hold would be renamed while unpacking and
// then not be found.
void require_portable_name(const std::string& relative_path) {
    if (!is_utf8_text(relative_path)) {
        throw PatchMakerError(maker_text(MakerText::name_not_utf8, {{"file", relative_path}}));
    }
    // The name passes only if member_path_components gives back the plain split unchanged; any
    // part it alters or drops means the file would not be found under its planned name.
    if (member_path_components(relative_path, true) != path_components(relative_path)) {
        throw PatchMakerError(maker_text(MakerText::name_not_windows, {{"file", relative_path}}));
    }
}

// Splits at the last slash: "a/b/c.txt" gets the name "c.txt" and the dir "a/b", while "c.txt"
// gets an empty dir. The type stays at its default, copy.
PlannedFile planned_copy(const std::string& relative_path) {
    PlannedFile file;
    file.relative_path = relative_path;
    const std::size_t slash = relative_path.rfind('/');
    file.name = slash == std::string::npos ? relative_path : relative_path.substr(slash + 1);
    file.dir = slash == std::string::npos ? "" : relative_path.substr(0, slash);
    return file;
}

PlannedFile plan_changed_file(const std::string& relative_path, const fs::path& original_path,
                              const fs::path& modded_path, MakerLog& log) {
    PlannedFile file = planned_copy(relative_path);
    // Only files at the top level can be rebuilt. A changed file in a subfolder is copied whole,
    // with a warning if both versions are archives.
    if (!file.dir.empty()) {
        if (has_dat_signature(original_path) && has_dat_signature(modded_path)) {
            log.warning(maker_text(MakerText::nested_archive_copied, {{"file", relative_path}}));
        }
        return file;
    }
    ArchiveComparison comparison = compare_archives(original_path, modded_path, relative_path);
    switch (comparison.outcome) {
        // The plan entry already describes a copy, so the outcomes that are not a rebuild leave it
        // as it is.
        case ArchiveComparison::Outcome::not_archives:
            break;
        case ArchiveComparison::Outcome::copy_instead:
            log.warning(maker_text(MakerText::archive_copied_instead,
                                   {{"file", relative_path}, {"reason", comparison.reason}}));
            break;
        case ArchiveComparison::Outcome::rebuild:
            file.type = PlannedFile::Type::rebuild;
            file.replaced_entries = std::move(comparison.replaced_entries);
            break;
    }
    return file;
}

// The cheap size check comes first, so contents are read only when the sizes match.
bool files_equal(const fs::path& left, const fs::path& right) {
    return fs::file_size(left) == fs::file_size(right) && !find_first_difference(left, right);
}

void warn_about_deleted_files(const std::map<std::string, fs::path>& original_files,
                              const std::map<std::string, fs::path>& modded_files, MakerLog& log) {
    std::vector<std::string> deleted;
    for (const auto& [relative_path, path] : original_files) {
        if (modded_files.count(relative_path) == 0) {
            deleted.push_back(relative_path);
        }
    }
    if (deleted.empty()) {
        return;
    }
    std::string text =
        maker_text(MakerText::deleted_files, {{"count", std::to_string(deleted.size())}});
    for (std::size_t i = 0; i < std::min(deleted.size(), kDeletedFilesListed); ++i) {
        text += "\n  " + deleted[i];
    }
    // With 12 deleted files, ten are listed by path and this line gives the remaining count, 2.
    if (deleted.size() > kDeletedFilesListed) {
        text +=
            "\n  " + maker_text(MakerText::deleted_files_more,
                                {{"count", std::to_string(deleted.size() - kDeletedFilesListed)}});
    }
    log.warning(text);
}

// Every copied file sits at the root of the patch archive under its bare name.
void require_unique_names(const PatchPlan& plan) {
    std::map<std::string, const PlannedFile*> seen;
    // Rebuilds are checked as well as copies, since resolve_folder_collisions may still turn one
    // into a copy. Letter case is ignored, so "a/Data.txt" and "b/data.TXT" collide. The stored
    // pointers stay valid because the plan does not change here.
    for (const PlannedFile& file : plan) {
        const auto [found, inserted] = seen.emplace(ascii_lower(file.name), &file);
        if (!inserted) {
            throw PatchMakerError(
                maker_text(MakerText::names_collide, {{"first", found->second->relative_path},
                                                      {"second", file.relative_path},
                                                      {"name", file.name}}));
        }
    }
}

// A rebuilt archive's folder in the patch may not collide with a copied file's name, nor with
// another archive's folder; such an archive is copied instead.
void resolve_folder_collisions(PatchPlan& plan, MakerLog& log) {
    // Repeats until a pass finds no collision. Turning a rebuild into a copy puts its own name at
    // the root, where it may clash with a folder accepted earlier in the pass, so the set of taken
    // names is built anew. Each repeat uses up one rebuild, so the loop ends.
    for (bool settled = false; !settled;) {
        settled = true;
        std::set<std::string> taken;
        for (const PlannedFile& file : plan) {
            if (file.type == PlannedFile::Type::copy) {
                taken.insert(ascii_lower(file.name));
            }
        }
        for (PlannedFile& file : plan) {
            if (file.type != PlannedFile::Type::rebuild) {
                continue;
            }
            // insert() reports false when the name is already there. Copies were entered first and
            // so keep their names; between two rebuilds the earlier one in the plan keeps the
            // folder.
            if (!taken.insert(ascii_lower(rebuild_folder_name(file.name))).second) {
                log.warning(maker_text(
                    MakerText::rebuild_folder_taken,
                    {{"file", file.relative_path}, {"folder", rebuild_folder_name(file.name)}}));
                file.type = PlannedFile::Type::copy;
                file.replaced_entries.clear();
                settled = false;
                break;
            }
        }
    }
}

}  // namespace

// The text comes as char8_t, so its bytes are copied unchanged into a plain std::string, which the
// maps and messages use.
std::string generic_utf8(const fs::path& relative_path) {
    const std::u8string text = relative_path.generic_u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

PatchPlan plan_patch(const fs::path& original_dir, const fs::path& modded_dir, MakerLog& log) {
    log.step(maker_text(MakerText::step_compare));
    const auto original_files = list_files(original_dir, MakerText::original_folder);
    const auto modded_files = list_files(modded_dir, MakerText::modded_folder);

    // Unchanged files count towards the total too, since they also have to be compared. With files
    // of 100 and 300 bytes, progress is 0.25 after the first and 1.0 after the second.
    std::uint64_t total_bytes = 0;
    for (const auto& [relative_path, path] : modded_files) {
        total_bytes += fs::file_size(path);
    }
    std::uint64_t done_bytes = 0;
    PatchPlan plan;
    for (const auto& [relative_path, modded_path] : modded_files) {
        const auto original = original_files.find(relative_path);
        if (original == original_files.end()) {
            // Names are checked only for files that enter the patch; an unchanged file may have a
            // name that Windows cannot hold.
            require_portable_name(relative_path);
            plan.push_back(planned_copy(relative_path));
        } else if (!files_equal(original->second, modded_path)) {
            require_portable_name(relative_path);
            plan.push_back(plan_changed_file(relative_path, original->second, modded_path, log));
        }
        done_bytes += fs::file_size(modded_path);
        if (total_bytes > 0) {
            log.progress(static_cast<double>(done_bytes) / static_cast<double>(total_bytes));
        }
    }
    // Comes before the test for an empty plan, so that when files were only deleted the author
    // sees which ones before the exception.
    warn_about_deleted_files(original_files, modded_files, log);
    if (plan.empty()) {
        throw PatchMakerError(maker_text(MakerText::nothing_to_patch));
    }
    // Must run before the folder collisions are resolved: that step keeps copied names in a set,
    // where two equal names would merge unnoticed.
    require_unique_names(plan);
    resolve_folder_collisions(plan, log);
    return plan;
}

}  // namespace patch_app
