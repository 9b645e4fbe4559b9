#include "run/ordered_digests.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "run/md5.hpp"

namespace patch_app {

namespace {

constexpr unsigned kMostThreads = 4;

}  // namespace

OrderedDigests::OrderedDigests(std::vector<std::filesystem::path> paths, unsigned thread_count)
    : paths_(std::move(paths)), promises_(paths_.size()) {
    futures_.reserve(promises_.size());
    for (auto& promise : promises_) {
        futures_.push_back(promise.get_future());
    }
    const auto threads = std::min<std::size_t>(std::max(thread_count, 1u), paths_.size());
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
}

std::optional<std::string> OrderedDigests::get(std::size_t index) {
    return futures_.at(index).get();
}

unsigned OrderedDigests::default_thread_count(std::size_t file_count) {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    return static_cast<unsigned>(
        std::min<std::size_t>({cores, kMostThreads, std::max<std::size_t>(file_count, 1)}));
}

void OrderedDigests::work(std::stop_token stop) {
    // files are taken in list order, so the next one asked for is always the next one done
    for (std::size_t index = next_++; index < paths_.size() && !stop.stop_requested();
         index = next_++) {
        try {
            promises_[index].set_value(calculate_md5(paths_[index], stop));
        } catch (...) {
            promises_[index].set_exception(std::current_exception());
        }
    }
}

}  // namespace patch_app
