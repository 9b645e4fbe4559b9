/*
 * Builds a complete distribution folder from an original and a modded folder, and puts it in place
 * only after it has been checked. Options are tested before the long work starts, then one plan is
 * made from the first original and the other editions are tested against it. The configuration,
 * the encoded patch and the extra files are gathered in a staging folder beside the target. Each
 * edition is then verified with that result, and a final rename moves it to its place. A failure
 * on the way throws, and the staging folder goes with it.
 */
#include "tools/distribution_builder.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <system_error>

#include "engine/file_io.hpp"
#include "engine/keyed_stream.hpp"
#include "run/config/config.hpp"
#include "run/digests/md5.hpp"
#include "run/digests/ordered_digests.hpp"
#include "run/patch/member_path.hpp"
#include "tools/config_writer.hpp"
#include "tools/edition_outputs.hpp"
#include "tools/file_comparison.hpp"
#include "tools/maker_error.hpp"
#include "tools/maker_messages.hpp"
#include "tools/patch_verification.hpp"
#include "tools/patch_zip_writer.hpp"
#include "tools/text_rules.hpp"
#include "tools/tree_comparison.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEncodeChunkSize = 1048576;

// A folder beside the distribution that holds the work in progress; it goes away with the
// object whatever happened.
class StagingFolder {
  public:
    // Lies in the target's parent folder so that the final rename stays within one folder.
    // create_directory returns false when the name is already there, and another random suffix is
    // tried, up to 101 times; other errors throw at once.
    explicit StagingFolder(const fs::path& out_dir) {
        std::random_device random;
        for (int attempt = 0;; ++attempt) {
            const std::string suffix = std::to_string(random()) + std::to_string(random());
            path_ = out_dir.parent_path() /
                    path_from_utf8("." + path_to_utf8(out_dir.filename()) + ".making-" + suffix);
            if (fs::create_directory(path_)) {
                return;
            }
            if (attempt == 100) {
                throw std::runtime_error(
                    maker_text(MakerText::work_folder_failed, {{"folder", path_to_utf8(out_dir)}}));
            }
        }
    }
    ~StagingFolder() {
        // The error code keeps remove_all from throwing, which in a destructor during another
        // exception would end the program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;

    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Works on the text of the paths alone, so callers pass resolved ones. Against "/a", the path
// "/a/b" gives "b" and "/a" itself gives ".", both inside, while "/c" gives "../c" and is outside.
// An empty result means the two have no relation, such as different drives.
bool is_same_or_inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

void require_folder(const fs::path& path, MakerText kind) {
    if (!fs::is_directory(path)) {
        throw PatchMakerError(
            maker_text(MakerText::folder_missing,
                       {{"folder_kind", maker_text(kind)}, {"folder", path_to_utf8(path)}}));
    }
}

// The distribution folder never replaces anything of the author's.
void require_free_out_dir(const fs::path& out_dir, const std::vector<fs::path>& data_dirs) {
    // An empty folder is accepted and replaced at the end. If there is none, its parent has to
    // exist, because the staging folder is created there.
    if (fs::exists(out_dir)) {
        if (!fs::is_directory(out_dir) || !fs::is_empty(out_dir)) {
            throw PatchMakerError(
                maker_text(MakerText::out_dir_not_empty, {{"folder", path_to_utf8(out_dir)}}));
        }
    } else if (!fs::is_directory(out_dir.parent_path())) {
        throw PatchMakerError(maker_text(MakerText::out_dir_parent_missing,
                                         {{"folder", path_to_utf8(out_dir.parent_path())}}));
    }
    // Links are resolved first, so a target that reaches a data folder by another route is
    // noticed. Both directions are tested: the target may neither lie in a data folder nor contain
    // one.
    const fs::path real_out_dir = fs::weakly_canonical(out_dir);
    for (const fs::path& data_dir : data_dirs) {
        if (is_same_or_inside(real_out_dir, data_dir) ||
            is_same_or_inside(data_dir, real_out_dir)) {
            throw PatchMakerError(
                maker_text(MakerText::out_dir_inside_data, {{"folder", path_to_utf8(out_dir)}}));
        }
    }
}

// The name has to be a single component that the member path rules give back unchanged, so "a/b"
// is not plain.
bool is_plain_file_name(const std::string& name) {
    return is_utf8_text(name) &&
           member_path_components(name, true) == std::vector<std::string>{name};
}

void require_plain_file_name(const std::string& name) {
    if (!is_plain_file_name(name)) {
        throw PatchMakerError(maker_text(MakerText::patch_name_not_plain, {{"name", name}}));
    }
    // Only the given name is lowered, so this comparison needs both constants to be in lower case.
    // Ignoring case matters because Windows would treat "README.TXT" and "readme.txt" as one file.
    const std::string lower = ascii_lower(name);
    if (lower == kConfigFileName || lower == kReadmeFileName) {
        throw PatchMakerError(
            maker_text(MakerText::patch_name_taken, {{"name", name}, {"taken", lower}}));
    }
}

// The tool's program sits beside the distribution's own files and may take none of their names.
void require_app_file(const fs::path& app_file, const std::string& patch_filename) {
    if (!fs::is_regular_file(app_file)) {
        throw PatchMakerError(
            maker_text(MakerText::app_missing, {{"file", path_to_utf8(app_file)}}));
    }
    const std::string name = path_to_utf8(app_file.filename());
    if (!is_plain_file_name(name)) {
        throw PatchMakerError(maker_text(MakerText::app_name_not_plain, {{"name", name}}));
    }
    const std::string lower = ascii_lower(name);
    // The licence names are included because both licence files are copied next to the program.
    for (const std::string& taken :
         {std::string(kConfigFileName), std::string(kReadmeFileName), patch_filename,
          std::string(kLicenceFileNames[0]), std::string(kLicenceFileNames[1])}) {
        if (lower == ascii_lower(taken)) {
            throw PatchMakerError(
                maker_text(MakerText::app_name_taken, {{"name", name}, {"taken", taken}}));
        }
    }
}

// Where each licence file is: beside the tool's program, else beside patch_maker.
std::vector<fs::path> find_licence_files(const fs::path& app_file,
                                         const std::optional<fs::path>& tool_dir) {
    // The result follows the order of kLicenceFileNames. A missing file throws, so a returned list
    // is complete.
    std::vector<fs::path> found;
    for (const char* name : kLicenceFileNames) {
        const fs::path beside_app = app_file.parent_path() / name;
        if (fs::is_regular_file(beside_app)) {
            found.push_back(beside_app);
        } else if (tool_dir && fs::is_regular_file(*tool_dir / name)) {
            found.push_back(*tool_dir / name);
        } else {
            throw PatchMakerError(maker_text(
                MakerText::licence_missing,
                {{"file", name}, {"folder", path_to_utf8(fs::absolute(app_file).parent_path())}}));
        }
    }
    return found;
}

std::string read_readme(const fs::path& readme_path) {
    std::ifstream in(readme_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!fs::is_regular_file(readme_path) || in.bad()) {
        throw PatchMakerError(
            maker_text(MakerText::readme_unreadable, {{"file", path_to_utf8(readme_path)}}));
    }
    if (!is_utf8_text(text)) {
        throw PatchMakerError(
            maker_text(MakerText::readme_not_utf8, {{"file", path_to_utf8(readme_path)}}));
    }
    return text;
}

void require_texts(const MakerOptions& options, const std::vector<Edition>& editions) {
    // A folder that is not set becomes a null pointer, which the loop below skips. Pointers to the
    // texts are enough because options and editions outlive this call.
    std::vector<const std::string*> texts = {
        &options.patch_title, options.default_source_dir ? &*options.default_source_dir : nullptr,
        options.default_target_dir ? &*options.default_target_dir : nullptr};
    for (const Edition& edition : editions) {
        texts.push_back(&edition.name);
    }
    for (const std::string* text : texts) {
        if (text && !is_utf8_text(*text)) {
            // The faulty text is repaired for the message, which could not show it properly
            // otherwise.
            throw PatchMakerError(
                maker_text(MakerText::text_not_utf8, {{"text", repair_utf8(*text)}}));
        }
    }
}

// The first original and every further one the author named.
std::vector<Edition> editions_of(const MakerOptions& options, const fs::path& original_dir) {
    // Index 0 is the original the plan is made from, and further editions start at 1, as the loops
    // in make_distribution expect. This order is also the order of each list of digests.
    std::vector<Edition> editions = {{original_dir, options.edition_name}};
    for (const Edition& other : options.other_editions) {
        editions.push_back({fs::absolute(other.dir).lexically_normal(), other.name});
    }
    return editions;
}

EditionDigests source_checksums(const PatchPlan& plan, const std::vector<Edition>& editions,
                                MakerLog& log) {
    log.step(maker_text(MakerText::step_source_checksums));
    EditionDigests checksums;
    for (const PlannedFile& file : plan) {
        // Only rebuilt files start from an archive of the user's; a copied file comes whole from
        // the patch and has no source to check.
        if (file.type != PlannedFile::Type::rebuild) {
            continue;
        }
        // Editions form the inner loop, so digest k of a file belongs to edition k.
        for (const Edition& edition : editions) {
            checksums[file.name].push_back(
                calculate_md5(edition.dir / path_from_utf8(file.name)).value());
        }
    }
    return checksums;
}

// The digests the run's own check compares the files it writes with: each edition's expected
// files, which the patch reproduces. A file that several editions share is read once.
EditionDigests output_checksums(const PatchPlan& plan, const std::vector<ExpectedOutputs>& expected,
                                MakerLog& log) {
    log.step(maker_text(MakerText::step_output_checksums));
    // Maps each path to its position in paths, and only the first sight of a path adds it. With
    // two editions and three planned files, one of them at the same path for both, six lookups
    // give five files to read.
    std::map<fs::path, std::size_t> places;
    std::vector<fs::path> paths;
    for (const ExpectedOutputs& outputs : expected) {
        for (const PlannedFile& file : plan) {
            const fs::path& path = outputs.at(file.relative_path);
            if (places.emplace(path, paths.size()).second) {
                paths.push_back(path);
            }
        }
    }
    OrderedDigests digests(paths, OrderedDigests::default_thread_count(paths.size()));
    EditionDigests checksums;
    // Goes through the editions on the outside, so each file's list still grows in edition order.
    // A shared file contributes its one digest once per edition.
    for (const ExpectedOutputs& outputs : expected) {
        for (const PlannedFile& file : plan) {
            checksums[output_path(file)].push_back(
                digests.get(places.at(outputs.at(file.relative_path))).value());
        }
    }
    return checksums;
}

// The names that go into the configuration: every edition's, once the author named any.
std::vector<std::string> edition_names(const std::vector<Edition>& editions) {
    std::vector<std::string> names;
    for (const Edition& edition : editions) {
        names.push_back(edition.name);
    }
    // One name is enough to list them all, empty ones included, so that the names stay aligned
    // with the digests. Without a single name the list is empty and the configuration leaves it
    // out.
    const bool named = std::any_of(names.begin(), names.end(),
                                   [](const std::string& name) { return !name.empty(); });
    return named ? names : std::vector<std::string>{};
}

// The repeating key turns every run of zero bytes in the patch archive into the key itself, so a
// short password can stand in the patch in the clear; nothing the tool writes may show it.
void require_hidden_password(const fs::path& distribution_dir, const std::string& patch_filename,
                             const std::string& password, MakerLog& log) {
    log.step(maker_text(MakerText::step_password_hidden));
    for (const std::string& name :
         {std::string(kConfigFileName), patch_filename, std::string(kReadmeFileName)}) {
        const fs::path path = distribution_dir / path_from_utf8(name);
        // The readme is optional and may be absent. The encoded patch is searched in its final
        // form, as that is where the key can show through.
        if (!fs::exists(path) || !file_contains(path, password)) {
            continue;
        }
        // The readme holds the author's own words, so a password there gives only a warning; in
        // the other two files it stops the build.
        if (name == kReadmeFileName) {
            log.warning(maker_text(MakerText::readme_tells_password));
        } else if (name == patch_filename) {
            throw PatchMakerError(maker_text(MakerText::password_in_patch, {{"name", name}}));
        } else {
            throw PatchMakerError(maker_text(MakerText::password_in_config, {{"name", name}}));
        }
    }
}

}  // namespace

void make_distribution(const MakerOptions& options, const std::string& password, MakerLog& log) {
    if (password.empty()) {
        throw PatchMakerError(maker_text(MakerText::password_empty));
    }
    const fs::path original_dir = fs::absolute(options.original_dir).lexically_normal();
    const fs::path modded_dir = fs::absolute(options.modded_dir).lexically_normal();
    fs::path out_dir = fs::absolute(options.out_dir).lexically_normal();
    // A path such as "/w/out/" keeps its trailing slash and has an empty file name. Its parent
    // path is "/w/out", which gives StagingFolder a real name and the right parent to work with.
    if (!out_dir.has_filename()) {
        out_dir = out_dir.parent_path();
    }
    const std::vector<Edition> editions = editions_of(options, original_dir);
    // Collects the resolved input folders, which the target is then kept apart from.
    std::vector<fs::path> data_dirs = {fs::weakly_canonical(modded_dir)};
    for (const Edition& edition : editions) {
        require_folder(edition.dir, MakerText::original_folder);
        data_dirs.push_back(fs::weakly_canonical(edition.dir));
    }
    require_folder(modded_dir, MakerText::modded_folder);
    require_free_out_dir(out_dir, data_dirs);
    require_plain_file_name(options.patch_filename);
    require_texts(options, editions);
    if (options.readme_path) {
        // Called only for its checks, so that a bad readme is reported before the long work; the
        // file itself is copied later.
        read_readme(*options.readme_path);
    }
    std::vector<fs::path> licence_files;
    if (options.app_file) {
        // The licence names are taken only when the program goes along, since the licence files
        // are copied only then.
        for (const char* licence : kLicenceFileNames) {
            if (ascii_lower(options.patch_filename) == ascii_lower(licence)) {
                throw PatchMakerError(
                    maker_text(MakerText::patch_name_taken,
                               {{"name", options.patch_filename}, {"taken", licence}}));
            }
        }
        require_app_file(*options.app_file, options.patch_filename);
        licence_files = find_licence_files(*options.app_file, options.tool_dir);
    }

    const PatchPlan plan = plan_patch(original_dir, modded_dir, log);
    // The plan comes from the first original alone, so each other edition has to be shown to work
    // with it before anything is written.
    for (std::size_t k = 1; k < editions.size(); ++k) {
        log.step(maker_text(MakerText::step_edition_check, {{"edition", editions[k].name}}));
        require_edition_served(plan, original_dir, editions[k]);
    }

    // Declared before the work that writes files, so an exception from any later step removes what
    // was made so far.
    const StagingFolder staging(out_dir);
    // expected[k] belongs to editions[k]. For the first edition the modded files themselves are
    // the expected result; the others may differ and have theirs worked out below.
    std::vector<ExpectedOutputs> expected = {modded_outputs(plan, modded_dir)};
    if (editions.size() > 1) {
        // The replacement files are written out once and shared by the further editions. A single
        // edition does not need them.
        const fs::path replacements_dir = staging.path() / "replacements";
        write_replacements(plan, modded_dir, replacements_dir);
        for (std::size_t k = 1; k < editions.size(); ++k) {
            log.step(maker_text(MakerText::step_edition_outputs, {{"edition", editions[k].name}}));
            expected.push_back(edition_outputs(plan, original_dir, modded_dir, editions[k],
                                               replacements_dir,
                                               staging.path() / ("expected-" + std::to_string(k))));
        }
    }
    const ConfigJson config = make_patch_config(
        plan, source_checksums(plan, editions, log), output_checksums(plan, expected, log),
        {options.patch_title, options.patch_filename, options.default_source_dir,
         options.default_target_dir, edition_names(editions)});

    // Only what is to be delivered goes into this subfolder, as it is renamed as a whole; the
    // plain zip and the check folders stay outside it.
    const fs::path distribution_dir = staging.path() / "distribution";
    fs::create_directory(distribution_dir);
    const fs::path zip_path = staging.path() / "patch.zip";
    log.step(maker_text(MakerText::step_write_archive));
    write_patch_zip(zip_path, plan, modded_dir, [&](double done) { log.progress(done); });
    log.step(maker_text(MakerText::step_encode));
    // A view of the password's own bytes, not a copy, so the password must stay unchanged while
    // xor_stream runs.
    const std::span<const std::uint8_t> key(reinterpret_cast<const std::uint8_t*>(password.data()),
                                            password.size());
    xor_stream(zip_path, distribution_dir / path_from_utf8(options.patch_filename), key,
               kEncodeChunkSize, [&](double done) { log.progress(done); });
    // The encoded copy is all that is needed from here on, and removing the zip frees its space
    // before the checks write their output.
    fs::remove(zip_path);
    write_config_file(distribution_dir / kConfigFileName, config);
    if (options.readme_path) {
        fs::copy_file(*options.readme_path, distribution_dir / kReadmeFileName);
    }
    if (options.app_file) {
        const fs::path name = options.app_file->filename();
        log.step(maker_text(MakerText::step_copy_app, {{"name", path_to_utf8(name)}}));
        fs::copy_file(*options.app_file, distribution_dir / name);
        for (const fs::path& licence : licence_files) {
            fs::copy_file(licence, distribution_dir / licence.filename());
        }
    }
    // Runs once the configuration, the patch and the readme are all in place, and before the
    // slower verification.
    require_hidden_password(distribution_dir, options.patch_filename, password, log);

    // The first edition is checked in "check", the next in "check-1" and so on. The edition's name
    // is passed on only when there are several, and is empty otherwise.
    for (std::size_t k = 0; k < editions.size(); ++k) {
        // each edition into a fresh folder of its own, as its users would apply it
        verify_distribution(
            {distribution_dir, options.patch_filename, editions[k].dir, expected[k], password,
             staging.path() / (k == 0 ? "check" : "check-" + std::to_string(k)),
             editions.size() > 1 ? editions[k].name : std::string()},
            plan, log);
    }

    // remove takes away an empty folder only. Should something have been put there in the
    // meantime, it throws and the author's files stay.
    if (fs::exists(out_dir)) {
        fs::remove(out_dir);  // known to be an empty folder
    }
    // The last step, so the target never holds a half-made or unverified distribution. What
    // remains in the staging folder is removed when the function returns.
    fs::rename(distribution_dir, out_dir);
}

}  // namespace patch_app
