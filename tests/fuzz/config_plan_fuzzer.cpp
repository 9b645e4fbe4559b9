// Configuration files of any bytes: loading never fails, what it reads is consistent, and a plan
// that the run accepts never names a place outside the output folder, the workspace or the source
// folder.

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "engine/file_io.hpp"
#include "fuzz_support.hpp"
#include "run/config/config.hpp"
#include "run/output/output_plan.hpp"

namespace patch_app::fuzz {
namespace {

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
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    write_file(config_path, text);
    const PatchConfig config = load_config(config_path);
    // a failed load prints one line, keeps that error and yields the defaults
    const std::string printed = quiet.take();
    FUZZ_CHECK(printed.empty() != config.load_error.has_value());
    if (config.load_error) {
        FUZZ_CHECK(printed == "Error loading config: " + *config.load_error + "\n");
        FUZZ_CHECK(printed.find('\n') == printed.size() - 1);
        PatchConfig rest = config;
        rest.load_error.reset();
        FUZZ_CHECK(rest == PatchConfig{});
    }

    for (const auto* digests : {&config.checksums, &config.output_checksums}) {
        for (const ExpectedDigest& digest : *digests) {
            // what is not text was written as something else: a number, null, true, [ or {
            FUZZ_CHECK(digest.md5_is_text || (!digest.md5.empty() && digest.md5.front() != '"'));
            // and matches nothing, not even its own text
            FUZZ_CHECK(digest.matches(digest.md5) == digest.md5_is_text);
        }
    }
    std::set<std::string> filenames;
    for (const PlanEntry& planned : config.output_structure) {
        FUZZ_CHECK(filenames.insert(planned.filename).second);
        FUZZ_CHECK(planned.entry.sub_dir_is_text || planned.entry.sub_dir.empty());
    }
    const auto invalid = find_invalid_output_path(config.output_structure);
    if (invalid) {
        FUZZ_CHECK(filenames.contains(*invalid));
        return 0;
    }
    for (const PlanEntry& planned : config.output_structure) {
        FUZZ_CHECK(planned.entry.sub_dir_is_text);
        check_places(planned.filename, planned.entry);
    }
    return 0;
}
