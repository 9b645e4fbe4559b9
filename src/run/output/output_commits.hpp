#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "run/config/config.hpp"
#include "run/digests/ordered_digests.hpp"
#include "run/output/output_boundary.hpp"
#include "run/output/staged_output.hpp"
#include "run/run_outcome.hpp"

namespace patch_app {

// An output that failed its check. It never reached its final name, nor did any output after it.
struct OutputCheckFailure {
    std::string relative_path;
    std::string expected_md5;               // the first of the digests listed for it
    std::optional<std::string> actual_md5;  // nothing: the run wrote no such file
};

// Finished outputs wait here under their hidden names until their MD5 matches one that
// "output_checksums" lists for them (one for each edition of the source files), and are then
// renamed into place in plan order. The digests are
// worked out on other threads while the next outputs are written. An output that the
// configuration does not list, or every output when the key is absent, is renamed as soon as
// the ones before it are.
class OutputCommits {
  public:
    // output_checksums: output path below the output folder → MD5s; where two paths name one
    // place (as normal_relative_path), the later one counts. It must outlive this object.
    // boundary, when given, looks at each output's folder right before the output takes its
    // place there; it must outlive this object too.
    OutputCommits(const std::vector<ExpectedDigest>& output_checksums, std::size_t output_count,
                  std::stop_token stop = {}, const OutputBoundary* boundary = nullptr);

    // How many finished outputs may wait for their check while the next one is written.
    static std::size_t lag(const std::vector<ExpectedDigest>& output_checksums,
                           std::size_t output_count);

    bool checks_outputs() const noexcept { return !expected_.empty(); }

    // Takes an output plan entry once its file is written; nothing when the entry wrote none.
    void add(std::optional<StagedOutput> output, const std::string& relative_path);

    // Renames, in order, what has passed its check, then waits until no more than lag() outputs
    // are left waiting. Renaming stops at the first output that fails its check. A stop requested
    // while they wait for a check throws RunStopped.
    std::optional<OutputCheckFailure> commit_ready();
    // The same until none is left waiting.
    std::optional<OutputCheckFailure> commit_all();

  private:
    struct Waiting {
        std::optional<StagedOutput> output;
        std::string relative_path;
        const ExpectedDigest* expected = nullptr;  // nothing to check
        std::optional<std::size_t> digest;         // its index in digests_
    };

    std::optional<OutputCheckFailure> commit_while(std::size_t keep);
    std::optional<OutputCheckFailure> commit_front();
    void wait_for_check(std::size_t digest) const;

    std::map<std::string, const ExpectedDigest*> expected_;
    std::size_t lag_;
    std::stop_token stop_;
    const OutputBoundary* boundary_;
    std::deque<Waiting> waiting_;
    // last, so that no thread still reads a hidden file when the waiting outputs remove theirs
    std::optional<OrderedDigests> digests_;
};

}  // namespace patch_app
