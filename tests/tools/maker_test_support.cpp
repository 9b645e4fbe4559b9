#include "tools/maker_test_support.hpp"

#include <algorithm>

#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config.hpp"
#include "run/default_inputs.hpp"

namespace patch_app::testing {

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
        files[name] = item.is_directory() ? "<folder>" : read_file(item.path());
    }
    return files;
}

RecordingReporter MakerTest::apply(const fs::path& output, const std::string& password) const {
    RecordingReporter reporter;
    const PatchConfig config = load_config(out_dir() / kConfigFileName);
    const std::string patch_filename = default_run_inputs(config).patch_file;
    apply_patch_process({path_to_utf8(out_dir() / patch_filename), path_to_utf8(original_dir()),
                         path_to_utf8(output), password},
                        config, reporter);
    return reporter;
}

void write_both(const fs::path& original_dir, const fs::path& modded_dir,
                const std::string& relative_path, const std::string& bytes) {
    write_file(original_dir / relative_path, bytes);
    write_file(modded_dir / relative_path, bytes);
}

}  // namespace patch_app::testing
