#include "run/output/output_commits.hpp"

#include <chrono>
#include <utility>

#include "run/output/output_plan.hpp"

namespace patch_app {

OutputCommits::OutputCommits(const std::vector<ExpectedDigest>& output_checksums,
                             std::size_t output_count, std::stop_token stop,
                             const OutputBoundary* boundary)
    : lag_(lag(output_checksums, output_count)), stop_(std::move(stop)), boundary_(boundary) {
    for (const ExpectedDigest& expected : output_checksums) {
        expected_[normal_relative_path(expected.name)] = &expected;
    }
    if (!expected_.empty()) {
        digests_.emplace(OrderedDigests::default_thread_count(output_count));
    }
}

std::size_t OutputCommits::lag(const std::vector<ExpectedDigest>& output_checksums,
                               std::size_t output_count) {
    if (output_checksums.empty()) {
        return 0;
    }
    // enough waiting outputs for every worker to hash files side by side
    return OrderedDigests::default_thread_count(output_count) * OrderedDigests::kLanes;
}

void OutputCommits::add(std::optional<StagedOutput> output, const std::string& relative_path) {
    if (output) {
        // written back while it waits for its check, rather than when its rename waits for that
        output->start_flush();
    }
    Waiting waiting{std::move(output), relative_path, nullptr, std::nullopt};
    if (const auto found = expected_.find(normal_relative_path(relative_path));
        found != expected_.end()) {
        waiting.expected = found->second;
        if (waiting.output) {
            waiting.digest = digests_->add(waiting.output->partial_path());
        }
    }
    waiting_.push_back(std::move(waiting));
}

std::optional<OutputCheckFailure> OutputCommits::commit_ready() {
    return commit_while(lag_);
}

std::optional<OutputCheckFailure> OutputCommits::commit_all() {
    return commit_while(0);
}

std::optional<OutputCheckFailure> OutputCommits::commit_while(std::size_t keep) {
    while (!waiting_.empty()) {
        const Waiting& front = waiting_.front();
        if (front.digest) {
            // by count, not by which check happens to be done: what the user is shown, and when
            // a failed check is met, must not depend on how fast the other threads were
            if (waiting_.size() <= keep) {
                break;
            }
            if (!digests_->ready(*front.digest)) {
                wait_for_check(*front.digest);
            }
        }
        if (auto failure = commit_front()) {
            // what follows a failed output is never renamed into place
            waiting_.clear();
            return failure;
        }
    }
    return std::nullopt;
}

void OutputCommits::wait_for_check(std::size_t digest) const {
    // a check of a large archive takes seconds, and a stop must not wait for it
    constexpr std::chrono::milliseconds kStopPoll(50);
    while (!digests_->wait_for(digest, kStopPoll)) {
        if (stop_.stop_requested()) {
            throw RunStopped{};
        }
    }
}

std::optional<OutputCheckFailure> OutputCommits::commit_front() {
    Waiting waiting = std::move(waiting_.front());
    waiting_.pop_front();
    if (waiting.expected != nullptr) {
        const ExpectedDigest& expected = *waiting.expected;
        if (!waiting.output) {
            return OutputCheckFailure{waiting.relative_path, expected.md5, std::nullopt};
        }
        const std::string actual_md5 = digests_->get(*waiting.digest).value_or("");
        if (!expected.matches(actual_md5)) {
            return OutputCheckFailure{waiting.relative_path, expected.md5, actual_md5};
        }
    }
    if (waiting.output) {
        try {
            if (boundary_ != nullptr) {
                boundary_->check_folder(waiting.output->final_path().parent_path());
            }
            waiting.output->commit();
        } catch (...) {
            // what follows an output that could not take its place never takes its own
            waiting_.clear();
            throw;
        }
    }
    return std::nullopt;
}

}  // namespace patch_app
