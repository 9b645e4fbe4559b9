#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace patch_app {

inline constexpr const char* kConfigFileName = "patch_app_config.json";

// What stands for "patch_title", "patch_filename", "default_source_dir" and
// "default_target_dir" where the configuration has no text of its own.
inline constexpr const char* kDefaultPatchTitle = "补丁应用工具";
inline constexpr const char* kDefaultPatchFilename = "patch.dat";
inline constexpr const char* kDefaultSourceDir = "../sour";
inline constexpr const char* kDefaultTargetDir = "../chinese";

// The output entry types that produce a file; any other type produces nothing.
inline constexpr std::string_view kCopyType = "copy";
inline constexpr std::string_view kRebuildType = "rebuild";

// The ending (case-sensitive) of a data archive's file name.
inline constexpr std::string_view kDatFileEnding = ".dat";

// The type an entry in the short form ("name": "folder") takes from its file name: data
// archives are rebuilt, everything else is copied.
std::string_view short_form_process_type(std::string_view filename);

// How one "output_structure" value is read: an object gives its "dir" and "type" ("" and
// "copy" by default); anything else is the folder itself, with the short form's type. A folder
// that is not text cannot name a place in the output folder: sub_dir_is_text tells the run to
// refuse the plan. A "type" that is not text reads as "", a type that produces nothing.
struct OutputEntry {
    std::string sub_dir;
    std::string process_type;
    bool sub_dir_is_text = true;

    bool copies() const { return process_type == kCopyType; }
    bool rebuilds() const { return process_type == kRebuildType; }
    bool operator==(const OutputEntry&) const = default;
};

// One "output_structure" member: the file to write and how.
struct PlanEntry {
    std::string filename;
    OutputEntry entry;
    bool operator==(const PlanEntry&) const = default;
};

// One "checksums" or "output_checksums" member: a digest, or a list of them of which any one
// matches, one for each edition in the order of "editions". A value that is neither text nor a
// list of texts (an empty list included) can match nothing; it is kept as the JSON it was written
// as, to be shown.
struct ExpectedDigest {
    std::string name;
    std::string md5;  // the first digest, shown as the one expected
    bool md5_is_text = true;
    std::vector<std::string> alternatives = {};  // the digests after md5 in a list

    bool matches(const std::string& actual_md5) const;
    // The digest listed for an edition; a lone digest stands for every edition. Nothing where
    // the list is too short or the value matches nothing.
    const std::string* md5_for(std::size_t edition) const;
    bool operator==(const ExpectedDigest&) const = default;
};

// The configuration, read once. A text key that is absent or not text keeps its default; a
// mapping that is absent or not an object is empty. Mappings keep the file's order; a key that
// occurs twice in one object keeps its first position and takes its last value.
struct PatchConfig {
    std::string patch_title = kDefaultPatchTitle;
    std::string patch_filename = kDefaultPatchFilename;
    std::string default_source_dir = kDefaultSourceDir;
    std::string default_target_dir = kDefaultTargetDir;
    std::vector<ExpectedDigest> checksums;  // source file name → MD5
    std::vector<PlanEntry> output_structure;
    // output path below the output folder (as the plan writes it) → MD5
    std::vector<ExpectedDigest> output_checksums;
    // "editions": the names of the copies the patch serves, in the order of every list of
    // digests; empty when absent.
    std::vector<std::string> editions;
    // Why a configuration file that exists could not be read; every other member then keeps its
    // default, and a run refuses to start.
    std::optional<std::string> load_error;
    // Whether load_config found a configuration file at all; without one every member keeps its
    // default.
    bool found = true;

    bool operator==(const PatchConfig&) const = default;
};

// Reads the configuration; a missing file gives the defaults, any failure prints
// "Error loading config: {error}" on standard output and gives the defaults with that error as
// load_error.
PatchConfig load_config(const std::filesystem::path& config_path = kConfigFileName);

// The most editions one configuration may tell apart, by names or by the length of a digest list:
// a patch serves a few copies of one application, and a mismatch's advice goes through them all.
inline constexpr std::size_t kMostEditions = 64;

// Thrown for a configuration that tells apart more than kMostEditions editions; messages/ words
// it for the user.
class TooManyEditions : public std::runtime_error {
  public:
    explicit TooManyEditions(std::size_t count);
    std::size_t count() const { return count_; }

  private:
    std::size_t count_;
};

// Reads configuration text, UTF-8 with or without one leading byte-order mark; a top-level value
// that is not an object gives the defaults. Throws std::exception on text that is not one JSON
// value, and TooManyEditions.
PatchConfig read_config_text(std::string_view text);

// A text member at the top of a JSON object, as another program's small record holds one
// (UTF-8, a byte-order mark allowed); nothing when the text is no JSON object or the member is
// absent or not text. The JSON library stays in this file.
std::optional<std::string> json_text_member(std::string_view text, const std::string& name);

// The text of a configuration file that reads back as config: every key ("editions" only when
// there are any), each output entry in the short form where that reads the same, a digest as a
// text where there is one and as a list where there are several, UTF-8 without a byte-order mark.
std::string config_file_text(const PatchConfig& config);

// How many editions the configuration tells apart: as many as "editions" names, or without names
// as the longest list of digests has; at least one.
std::size_t edition_count(const PatchConfig& config);

// An edition's name from "editions", or "" where the configuration names none.
std::string edition_name(const PatchConfig& config, std::size_t edition);

// The edition whose digest every listed source has: actual_md5s holds the sources' digests in the
// order of config.checksums. The first such edition where several are alike; nothing when no
// source is listed, when the sources belong to different editions or match none.
std::optional<std::size_t> matching_edition(const PatchConfig& config,
                                            const std::vector<std::string>& actual_md5s);

// A digest that a source file has, listed under another source's name.
struct OtherNameMatch {
    std::string source_name;            // the name it is listed under
    std::vector<std::size_t> editions;  // the editions it is listed for there, in order
    bool operator==(const OtherNameMatch&) const = default;
};

// For a source whose digest is not one listed for it: the other listed sources whose digest, in
// some edition, the file has (a file put in another's place, or a copy of another edition), in
// the order of config.checksums. Takes time in proportion to the digests listed and the editions
// found; a stop requested meanwhile ends the search early with what was found so far.
std::vector<OtherNameMatch> matches_under_other_names(const PatchConfig& config,
                                                      const std::string& source_name,
                                                      const std::string& actual_md5,
                                                      const std::stop_token& stop = {});

}  // namespace patch_app
