#pragma once

// Helpers for the author tool's tests: a log that records, a test folder with an original, a
// modded and a distribution folder, and a way to apply a distribution as the window would.

#include <map>
#include <string>
#include <vector>

#include "run/run_test_support.hpp"
#include "tools/maker_log.hpp"
#include "tools/maker_messages.hpp"
#include "tools/maker_options.hpp"

namespace patch_app::testing {

class RecordingLog : public MakerLog {
  public:
    void step(const std::string& text) override { steps.push_back(text); }
    void progress(double fraction) override { fractions.push_back(fraction); }
    void warning(const std::string& text) override { warnings.push_back(text); }

    // Whether some warning holds all of the given texts.
    bool warned(const std::vector<std::string>& parts) const;

    std::vector<std::string> steps;
    std::vector<double> fractions;
    std::vector<std::string> warnings;
};

class MakerTest : public RunFolderTest {
  protected:
    // The tests below read English texts; the language tests choose their own.
    ScopedMakerLanguage language_{MakerLanguage::english};

    fs::path original_dir() const { return path("original"); }
    fs::path modded_dir() const { return path("modded"); }
    fs::path out_dir() const { return path("dist"); }

    // Options for the two folders and the distribution folder, everything else by default.
    MakerOptions options() const;

    // Every file below the test's folder with its bytes, so that a refusal can be shown to have
    // written nothing anywhere.
    std::map<std::string, std::string> snapshot() const;

    // Applies the distribution in out_dir() to original_dir(), or to source when one is given, as
    // the window's Generate button would, writing into output.
    RecordingReporter apply(const fs::path& output, const std::string& password,
                            const fs::path& source = {}) const;

    // Expects make_distribution to refuse with a message that holds every part, having written
    // nothing anywhere.
    void expect_refusal(const MakerOptions& options, const std::string& password,
                        const std::vector<std::string>& message_parts) const;
};

// A parameterised case's name made of its label: letters and digits, '_' for the rest.
std::string test_name_of(const std::string& label);

// Both folders hold the same file at relative_path.
void write_both(const fs::path& original_dir, const fs::path& modded_dir,
                const std::string& relative_path, const std::string& bytes);

}  // namespace patch_app::testing
