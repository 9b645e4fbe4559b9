// Configuration files of any bytes: loading never fails, every output entry reads as its two
// forms say, and a plan that the run accepts never names a place outside the output folder, the
// workspace or the source folder.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/file_io.hpp"
#include "fuzz_support.hpp"
#include "run/config.hpp"
#include "run/output_plan.hpp"

namespace patch_app::fuzz {
namespace {

// The two forms of an output entry, read independently of the run's own reader.
OutputEntry expected_entry(const std::string& filename, const Config& value) {
    OutputEntry entry;
    if (value.is_object()) {
        if (value.contains("dir")) {
            entry.sub_dir_is_text = value["dir"].is_string();
            entry.sub_dir = entry.sub_dir_is_text ? value["dir"].get<std::string>() : "";
        }
        if (!value.contains("type")) {
            entry.process_type = "copy";
        } else if (value["type"].is_string()) {
            entry.process_type = value["type"].get<std::string>();
        }
        return entry;
    }
    entry.sub_dir_is_text = value.is_string();
    entry.sub_dir = entry.sub_dir_is_text ? value.get<std::string>() : "";
    const bool dat = filename.size() >= 4 && filename.compare(filename.size() - 4, 4, ".dat") == 0;
    entry.process_type = dat ? "rebuild" : "copy";
    return entry;
}

// Every place the run forms from an accepted entry, against stand-in folders.
void check_places(const std::string& filename, const OutputEntry& entry) {
    const fs::path output_dir = "/stand-in/output";
    const fs::path temp_dir = "/stand-in/temp";
    const fs::path source_dir = "/stand-in/source";

    const fs::path target_out_dir = output_dir / path_from_utf8(entry.sub_dir);
    FUZZ_CHECK(place_of(output_dir, target_out_dir) != Placement::outside);
    const fs::path target_file_path = target_out_dir / path_from_utf8(filename);
    FUZZ_CHECK(place_of(output_dir, target_file_path) == Placement::below);
    FUZZ_CHECK(place_of(temp_dir, temp_dir / path_from_utf8(filename)) == Placement::below);
    FUZZ_CHECK(place_of(source_dir, source_dir / path_from_utf8(filename)) == Placement::below);
    if (entry.process_type == "rebuild") {
        const std::string folder_name =
            filename.ends_with(".dat") ? filename.substr(0, filename.size() - 4) : filename;
        FUZZ_CHECK(place_of(temp_dir, temp_dir / path_from_utf8(folder_name)) !=
                   Placement::outside);
    }
}

class QuietStandardOutput {
  public:
    QuietStandardOutput() : saved_(std::cout.rdbuf(sink_.rdbuf())) {}
    ~QuietStandardOutput() { std::cout.rdbuf(saved_); }
    QuietStandardOutput(const QuietStandardOutput&) = delete;
    QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

    std::string take() {
        std::string text = sink_.str();
        sink_.str({});
        return text;
    }

  private:
    std::ostringstream sink_;
    std::streambuf* saved_;
};

}  // namespace
}  // namespace patch_app::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    using namespace patch_app;
    using namespace patch_app::fuzz;
    // the load error line would flood the fuzzer's own output
    static QuietStandardOutput quiet;
    quiet.take();

    // one file rewritten for every input keeps the fuzzer fast
    static const fs::path config_path = fresh_work_folder() / kConfigFileName;
    write_file(config_path, std::string_view(reinterpret_cast<const char*>(bytes), size));
    const Config config = load_config(config_path);
    FUZZ_CHECK(config.is_object());
    // a failed load prints one line and yields nothing
    const std::string printed = quiet.take();
    if (!printed.empty()) {
        FUZZ_CHECK(printed.starts_with("Error loading config: ") && config.empty());
        FUZZ_CHECK(printed.find('\n') == printed.size() - 1);
    }
    for (const char* key :
         {"patch_title", "patch_filename", "default_source_dir", "default_target_dir"}) {
        const std::string text = config_text(config, key, "fallback");
        const auto found = config.find(key);
        FUZZ_CHECK(text == (found != config.end() && found->is_string() ? found->get<std::string>()
                                                                        : std::string("fallback")));
    }

    const auto plan = config.find("output_structure");
    if (plan == config.end() || !plan->is_object()) {
        return 0;
    }
    const auto invalid = find_invalid_output_path(*plan);
    for (const auto& [filename, value] : plan->items()) {
        const OutputEntry entry = interpret_output_entry(filename, value);
        const OutputEntry expected = expected_entry(filename, value);
        FUZZ_CHECK(entry.sub_dir == expected.sub_dir);
        FUZZ_CHECK(entry.process_type == expected.process_type);
        FUZZ_CHECK(entry.sub_dir_is_text == expected.sub_dir_is_text);
        if (!invalid) {
            FUZZ_CHECK(entry.sub_dir_is_text);
            check_places(filename, entry);
        }
    }
    if (invalid) {
        FUZZ_CHECK(plan->contains(*invalid));
    }
    return 0;
}
