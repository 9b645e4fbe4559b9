#pragma once

#include <filesystem>

#include "tools/maker_options.hpp"
#include "tools/patch_verification.hpp"
#include "tools/tree_comparison.hpp"

namespace patch_app {

// Throws PatchMakerError, naming the edition and the file or entry, where the patch made from
// first_dir would give the edition other bytes than its own with the mod's changes: a copied file
// that is not what the first original holds there, a rebuilt archive that is missing or cannot be
// read, an entry the patch would replace that holds other bytes than the first original's, or a
// changed entry that it lacks. Entries the patch leaves alone may differ, and so may the order of
// a table: the rebuild keeps the edition's own.
void require_edition_served(const PatchPlan& plan, const std::filesystem::path& first_dir,
                            const Edition& edition);

// Writes the replaced entries' new data below replacements_dir, each archive's in the folder the
// patch holds it in, under the names the rebuild looks for.
void write_replacements(const PatchPlan& plan, const std::filesystem::path& modded_dir,
                        const std::filesystem::path& replacements_dir);

// What the patch writes for an edition that require_edition_served accepted: copies are the
// modded folder's files, and so is an archive that is the first original's; any other archive is
// the edition's own rebuilt with the replacements, into work_dir. Throws PatchMakerError when a
// rebuild fails.
ExpectedOutputs edition_outputs(const PatchPlan& plan, const std::filesystem::path& first_dir,
                                const std::filesystem::path& modded_dir, const Edition& edition,
                                const std::filesystem::path& replacements_dir,
                                const std::filesystem::path& work_dir);

}  // namespace patch_app
