#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tools/maker_log.hpp"
#include "tools/tree_comparison.hpp"

namespace patch_app {

// The file that each planned output must equal, by the plan's relative path.
using ExpectedOutputs = std::map<std::string, std::filesystem::path>;

// What the patch writes from the original it was made from: the modded folder's files.
ExpectedOutputs modded_outputs(const PatchPlan& plan, const std::filesystem::path& modded_dir);

// Where the finished distribution is and how a user would run it.
struct VerificationInputs {
    std::filesystem::path distribution_dir;  // holds the configuration and the patch file
    std::string patch_filename;
    std::filesystem::path original_dir;  // one edition's data, as its users have it
    ExpectedOutputs expected;            // what the run must write from it
    std::string password;
    std::filesystem::path output_dir;  // a fresh folder for the run's output; must not exist
    // The edition's name where the patch serves several, for the messages; "" otherwise.
    std::string edition;
};

// Runs the distribution as the window's Generate button would, from the original folder into
// output_dir, and compares what it wrote with the expected files. Throws PatchMakerError when
// the run does not end in success or its output differs.
void verify_distribution(const VerificationInputs& inputs, const PatchPlan& plan, MakerLog& log);

// Why the output folder does not hold exactly the planned files with the expected content, or
// nothing when it does. Rebuilt archives are compared through their entry tables, so that a
// difference is named by entry; other files byte for byte.
std::optional<std::string> find_output_difference(const std::filesystem::path& output_dir,
                                                  const ExpectedOutputs& expected,
                                                  const PatchPlan& plan);
// The same against the modded folder's files.
std::optional<std::string> find_output_difference(const std::filesystem::path& output_dir,
                                                  const std::filesystem::path& modded_dir,
                                                  const PatchPlan& plan);

// Why an archive differs from the expected one, naming the first part that differs (header,
// entry table record, entry data, or the bytes between entries), or nothing when equal.
std::optional<std::string> describe_archive_difference(const std::filesystem::path& produced,
                                                       const std::filesystem::path& expected);

}  // namespace patch_app
