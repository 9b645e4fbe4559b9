/*
 * Proves a finished distribution by running it on an original folder and comparing what it writes
 * with the expected files. verify_distribution drives this: it applies the patch with a reporter
 * that collects the run's messages, then hands the output folder to find_output_difference. That
 * function matches the folder against the plan and sends rebuilt archives to
 * describe_archive_difference, the others to a plain byte comparison. The comparing functions
 * return the first difference as text, and verify_distribution turns it into an exception.
 */
#include "tools/patch_verification.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "engine/dat_index.hpp"
#include "engine/file_io.hpp"
#include "run/apply_patch.hpp"
#include "run/config/config.hpp"
#include "run/run_reporter.hpp"
#include "tools/archive_comparison.hpp"
#include "tools/file_comparison.hpp"
#include "tools/maker_error.hpp"
#include "tools/maker_messages.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// Keeps what the run showed and passes its progress on to the terminal.
class VerificationReporter : public RunReporter {
  public:
    // Holds a reference, so the log must outlive the reporter.
    explicit VerificationReporter(MakerLog& log) : log_(log) {}

    // Only the latest status is kept; it is the fallback for a run that fails without showing a
    // box.
    void update_status(const std::string& text) override { last_status_ = text; }
    void update_progress(double fraction) override { log_.progress(fraction); }
    void show_error(const std::string& title, const std::string& message) override {
        boxes_.push_back(
            maker_text(MakerText::check_box_error, {{"title", title}, {"message", message}}));
    }
    void show_info(const std::string& title, const std::string& message) override {
        boxes_.push_back(
            maker_text(MakerText::check_box_info, {{"title", title}, {"message", message}}));
    }
    void finish_run() override {}

    // Lists the boxes in the order shown, each on its own indented line, or names the last status
    // when there were none.
    std::string summary() const {
        std::string text;
        for (const std::string& box : boxes_) {
            text += "\n  " + box;
        }
        return text.empty() ? maker_text(MakerText::check_no_message, {{"status", last_status_}})
                            : text;
    }

  private:
    MakerLog& log_;
    std::vector<std::string> boxes_;
    std::string last_status_;
};

// Compares where an entry lies and what it is called; its data is compared separately.
bool same_record(const DatEntry& left, const DatEntry& right) {
    return left.raw_name == right.raw_name && left.length == right.length &&
           left.offset == right.offset;
}

}  // namespace

// Works from the tables towards the data, because each step relies on the one before: the entries
// can be paired by index only when their counts agree, and data can be read at the same offset in
// both files only when the records agree.
std::optional<std::string> describe_archive_difference(const fs::path& produced,
                                                       const fs::path& expected) {
    const File produced_file = File::open_for_reading(produced);
    const File expected_file = File::open_for_reading(expected);
    const DatIndexResult produced_read = read_dat_index(produced_file);
    const DatIndexResult expected_read = read_dat_index(expected_file);
    // When both tables are unreadable, the error of the produced archive is the one reported.
    if (!produced_read || !expected_read) {
        return maker_text(MakerText::archive_table_unreadable,
                          {{"error", produced_read ? expected_read.error : produced_read.error}});
    }
    const DatIndex& made = *produced_read.index;
    const DatIndex& wanted = *expected_read.index;
    if (!ranges_equal(produced_file, 0, expected_file, 0, kDatHeaderSize)) {
        return maker_text(MakerText::archive_header_differs);
    }
    // The loop below runs to the size of the expected table and indexes the produced one with the
    // same i, so unequal counts must end here.
    if (made.entries.size() != wanted.entries.size()) {
        return maker_text(MakerText::archive_entry_count_differs,
                          {{"count", std::to_string(made.entries.size())},
                           {"expected", std::to_string(wanted.entries.size())}});
    }
    // Both tables agree from here on, so every gap lies at the same place in both files.
    std::uint64_t gap_start = static_cast<std::uint64_t>(wanted.table_end());
    for (std::size_t i = 0; i < wanted.entries.size(); ++i) {
        const DatEntry& entry = wanted.entries[i];
        if (!same_record(made.entries[i], entry)) {
            return maker_text(MakerText::archive_record_differs,
                              {{"entry", entry_label(entry, i)}});
        }
        const auto offset = static_cast<std::uint64_t>(entry.offset);
        const auto length = static_cast<std::uint64_t>(entry.length);
        // Entries that touch or overlap leave no gap, and the test also keeps the unsigned
        // subtraction from wrapping. With the table ending at 100 and an entry at 120 of length
        // 30, bytes 100 to 119 are compared here, 120 to 149 below, and gap_start becomes 150.
        if (offset > gap_start &&
            !ranges_equal(produced_file, gap_start, expected_file, gap_start, offset - gap_start)) {
            return maker_text(MakerText::archive_bytes_before_differ,
                              {{"entry", entry_label(entry, i)}});
        }
        if (!ranges_equal(produced_file, offset, expected_file, offset, length)) {
            return maker_text(MakerText::archive_data_differs, {{"entry", entry_label(entry, i)}});
        }
        // Everything from the table's end up to gap_start has been compared. The maximum keeps it
        // from moving back when an entry ends inside a range already covered: after one that ends
        // at 150, an entry at 110 of length 10 leaves it at 150.
        gap_start = std::max(gap_start, offset + length);
    }
    // The sizes are compared first, so that the tail length worked out from the expected file
    // holds for the produced one too.
    if (made.file_size != wanted.file_size ||
        !ranges_equal(produced_file, gap_start, expected_file, gap_start,
                      static_cast<std::uint64_t>(wanted.file_size) - gap_start)) {
        return maker_text(MakerText::archive_bytes_after_differ);
    }
    return std::nullopt;
}

// Only builds the paths, one per planned file; whether the files exist shows when they are opened
// for comparison.
ExpectedOutputs modded_outputs(const PatchPlan& plan, const fs::path& modded_dir) {
    ExpectedOutputs expected;
    for (const PlannedFile& file : plan) {
        expected[file.relative_path] = modded_dir / path_from_utf8(file.relative_path);
    }
    return expected;
}

std::optional<std::string> find_output_difference(const fs::path& output_dir,
                                                  const fs::path& modded_dir,
                                                  const PatchPlan& plan) {
    return find_output_difference(output_dir, modded_outputs(plan, modded_dir), plan);
}

// Collects every file found, then strikes out each planned one as it is checked. What remains at
// the end was written without being planned.
std::optional<std::string> find_output_difference(const fs::path& output_dir,
                                                  const ExpectedOutputs& expected,
                                                  const PatchPlan& plan) {
    std::set<std::string> produced;
    for (auto walk = fs::recursive_directory_iterator(output_dir);
         walk != fs::recursive_directory_iterator(); ++walk) {
        // Folders are not recorded, so an empty extra folder is no difference.
        if (!walk->is_directory()) {
            produced.insert(generic_utf8(walk->path().lexically_relative(output_dir)));
        }
    }
    for (const PlannedFile& file : plan) {
        const fs::path made = output_dir / path_from_utf8(file.relative_path);
        // Throws std::out_of_range when expected has no entry for a planned file, so the map must
        // cover the whole plan.
        const fs::path& wanted = expected.at(file.relative_path);
        // The erase tests and strikes out in one step: a result of 0 means the run did not write
        // the file.
        if (produced.erase(file.relative_path) == 0) {
            return maker_text(MakerText::output_missing, {{"file", file.relative_path}});
        }
        if (file.type == PlannedFile::Type::rebuild) {
            if (auto difference = describe_archive_difference(made, wanted)) {
                return maker_text(MakerText::output_rebuilt_differs,
                                  {{"file", file.relative_path}, {"difference", *difference}});
            }
        } else if (auto offset = find_first_difference(made, wanted)) {
            return maker_text(MakerText::output_file_differs,
                              {{"file", file.relative_path}, {"offset", std::to_string(*offset)}});
        }
    }
    // One name is enough for the message; the set is sorted, so the same leftovers give the same
    // name.
    if (!produced.empty()) {
        return maker_text(MakerText::output_unplanned, {{"file", *produced.begin()}});
    }
    return std::nullopt;
}

void verify_distribution(const VerificationInputs& inputs, const PatchPlan& plan, MakerLog& log) {
    // a patch of one edition says what it always said; the texts of one take no edition's name
    const bool several = !inputs.edition.empty();
    const std::string& edition = inputs.edition;
    log.step(maker_text(several ? MakerText::step_check_apply_edition : MakerText::step_check_apply,
                        {{"edition", edition}}));
    // Creates just this one level, so the parent folder must exist. Files already in it would be
    // reported as unplanned output.
    fs::create_directory(inputs.output_dir);
    RunInputs run_inputs{
        path_to_utf8(inputs.distribution_dir / path_from_utf8(inputs.patch_filename)),
        path_to_utf8(inputs.original_dir), path_to_utf8(inputs.output_dir), inputs.password};
    VerificationReporter reporter(log);
    // The configuration is loaded from the distribution itself, so a wrong one shows up here as
    // well.
    const RunOutcome outcome = apply_patch_process(
        std::move(run_inputs), load_config(inputs.distribution_dir / kConfigFileName), reporter);
    // The reporter's summary is the only account of why the run failed, so it goes into the
    // exception.
    if (!outcome.succeeded()) {
        throw PatchMakerError(
            maker_text(several ? MakerText::check_run_failed_edition : MakerText::check_run_failed,
                       {{"summary", reporter.summary()}, {"edition", edition}}));
    }
    log.step(
        maker_text(several ? MakerText::step_check_compare_edition : MakerText::step_check_compare,
                   {{"edition", edition}}));
    if (auto difference = find_output_difference(inputs.output_dir, inputs.expected, plan)) {
        throw PatchMakerError(
            maker_text(several ? MakerText::check_differs_edition : MakerText::check_differs,
                       {{"difference", *difference}, {"edition", edition}}));
    }
}

}  // namespace patch_app
