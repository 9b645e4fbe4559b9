#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tools/maker_log.hpp"
#include "tools/tree_comparison.hpp"

namespace patch_app {

// Where the finished distribution is and how a user would run it.
struct VerificationInputs {
    std::filesystem::path distribution_dir;  // holds the configuration and the patch file
    std::string patch_filename;
    std::filesystem::path original_dir;
    std::filesystem::path modded_dir;
    std::string password;
    std::filesystem::path output_dir;  // a fresh folder for the run's output; must not exist
};

// Runs the distribution as the window's Generate button would, from the original folder into
// output_dir, and compares what it wrote with the modded folder. Throws PatchMakerError when the
// run does not end in success or its output differs.
void verify_distribution(const VerificationInputs& inputs, const PatchPlan& plan, MakerLog& log);

// Why the output folder does not hold exactly the planned files with the modded folder's
// content, or nothing when it does. Rebuilt archives are compared through their entry tables,
// so that a difference is named by entry; other files byte for byte.
std::optional<std::string> find_output_difference(const std::filesystem::path& output_dir,
                                                  const std::filesystem::path& modded_dir,
                                                  const PatchPlan& plan);

// Why an archive differs from the expected one, naming the first part that differs (header,
// entry table record, entry data, or the bytes between entries), or nothing when equal.
std::optional<std::string> describe_archive_difference(const std::filesystem::path& produced,
                                                       const std::filesystem::path& expected);

}  // namespace patch_app
