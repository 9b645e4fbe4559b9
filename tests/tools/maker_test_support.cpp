/*
 * Supplies the steps the patch maker's tests share. A test fills the original and modded folders,
 * takes options() and builds a distribution; apply() then runs it the way a user would, while
 * expect_refusal() covers builds that must fail and compares snapshots to show that nothing was
 * written.
 */
#include "tools/maker_test_support.hpp"

#include <algorithm>
#include <cctype>

#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config/config.hpp"
#include "run/config/default_inputs.hpp"
#include "tools/distribution_builder.hpp"
#include "tools/maker_error.hpp"

namespace patch_app::testing {

// All parts must occur in the same warning; parts spread over two do not count.
bool RecordingLog::warned(const std::vector<std::string>& parts) const {
    return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& warning) {
        return std::all_of(parts.begin(), parts.end(), [&](const std::string& part) {
            return warning.find(part) != std::string::npos;
        });
    });
}

MakerOptions MakerTest::options() const {
    MakerOptions options;
    options.original_dir = original_dir();
    options.modded_dir = modded_dir();
    options.out_dir = out_dir();
    options.password_file = "-";
    return options;
}

std::map<std::string, std::string> MakerTest::snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root_)) {
        const std::string name = item.path().lexically_relative(root_).generic_string();
        // Folders are recorded too, so even a newly created empty one changes the snapshot.
        files[name] = item.is_directory() ? "<folder>" : read_file(item.path());
    }
    return files;
}

RecordingReporter MakerTest::apply(const fs::path& output, const std::string& password,
                                   const fs::path& source) const {
    RecordingReporter reporter;
    // Config and patch name are read back from the finished distribution, so a wrong config shows
    // up here.
    const PatchConfig config = load_config(out_dir() / kConfigFileName);
    const std::string patch_filename = default_run_inputs(config).patch_file;
    apply_patch_process(
        {path_to_utf8(out_dir() / patch_filename),
         path_to_utf8(source.empty() ? original_dir() : source), path_to_utf8(output), password},
        config, reporter);
    return reporter;
}

void MakerTest::expect_refusal(const MakerOptions& options, const std::string& password,
                               const std::vector<std::string>& message_parts) const {
    const auto before = snapshot();
    RecordingLog log;
    try {
        make_distribution(options, password, log);
        // This does not end the function, so the snapshots are still compared. Exceptions other
        // than PatchMakerError pass through and fail the test.
        ADD_FAILURE() << "no refusal";
    } catch (const PatchMakerError& error) {
        for (const std::string& part : message_parts) {
            EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << part << "\n"
                                                                               << error.what();
        }
    }
    EXPECT_EQ(snapshot(), before);
}

std::string test_name_of(const std::string& label) {
    std::string name = label;
    for (char& c : name) {
        // The cast is needed because isalnum is undefined for negative char values, such as UTF-8
        // bytes where char is signed. "a-b" and "a b" both become "a_b", so labels must differ in
        // more than punctuation.
        c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

void write_both(const fs::path& original_dir, const fs::path& modded_dir,
                const std::string& relative_path, const std::string& bytes) {
    write_file(original_dir / relative_path, bytes);
    write_file(modded_dir / relative_path, bytes);
}

}  // namespace patch_app::testing
