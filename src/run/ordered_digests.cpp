/*
 * Computes the MD5 digests of files on a pool of worker threads while callers collect them by the
 * index that add returned. Each job carries a promise that a worker fulfils and a shared future
 * that get and ready read, so nobody waits for a digest with the lock held. The lock guards the
 * job list, next_ and leaving_, but references to jobs are used after it is released, so the list
 * must keep its elements in place as it grows.
 */
#include "run/ordered_digests.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "run/md5.hpp"

namespace patch_app {

namespace {

constexpr unsigned kMostThreads = 4;

}  // namespace

OrderedDigests::OrderedDigests(unsigned thread_count) {
    const unsigned threads = std::max(thread_count, 1u);
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { work(); });
    }
}

// A flag under the lock rather than a wait on a stop token: with MinGW-w64's threads that wait
// hung the destructor, seen under Wine.
OrderedDigests::~OrderedDigests() {
    {
        const std::lock_guard lock(mutex_);
        leaving_ = true;
    }
    // Reaches a digest already being computed, through the token given to calculate_md5; leaving_
    // alone would be seen only between files.
    stop_.request_stop();
    added_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

// Starts no more workers than there are paths: 2 paths with a thread_count of 8 get 2, and an
// empty list still gets 1.
OrderedDigests::OrderedDigests(std::vector<std::filesystem::path> paths, unsigned thread_count)
    : OrderedDigests(static_cast<unsigned>(std::min<std::size_t>(
          std::max(thread_count, 1u), std::max<std::size_t>(paths.size(), 1)))) {
    for (auto& path : paths) {
        add(std::move(path));
    }
}

std::size_t OrderedDigests::add(std::filesystem::path path) {
    std::size_t index;
    {
        const std::lock_guard lock(mutex_);
        Job& job = jobs_.emplace_back();
        job.path = std::move(path);
        job.result = job.promise.get_future().share();
        index = jobs_.size() - 1;
    }
    added_.notify_one();
    return index;
}

OrderedDigests::Job& OrderedDigests::job(std::size_t index) const {
    const std::lock_guard lock(mutex_);
    if (index >= jobs_.size()) {
        throw std::out_of_range("no file at index " + std::to_string(index));
    }
    return const_cast<Job&>(jobs_[index]);
}

std::optional<std::string> OrderedDigests::get(std::size_t index) {
    return job(index).result.get();
}

bool OrderedDigests::ready(std::size_t index) const {
    return job(index).result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

unsigned OrderedDigests::default_thread_count(std::size_t file_count) {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    return static_cast<unsigned>(
        std::min<std::size_t>({cores, kMostThreads, std::max<std::size_t>(file_count, 1)}));
}

void OrderedDigests::work() {
    // files are taken in list order, so the next one asked for is always the next one done
    for (;;) {
        Job* job = nullptr;
        {
            std::unique_lock lock(mutex_);
            added_.wait(lock, [this] { return leaving_ || next_ < jobs_.size(); });
            // Checked before any job is taken, so jobs still queued are abandoned on destruction.
            if (leaving_) {
                return;
            }
            job = &jobs_[next_++];
        }
        try {
            job->promise.set_value(calculate_md5(job->path, stop_.get_token()));
        } catch (...) {
            // The error is kept for whoever calls get on this job, and the worker goes on to the
            // next file.
            job->promise.set_exception(std::current_exception());
        }
    }
}

}  // namespace patch_app
