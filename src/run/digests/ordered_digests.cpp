#include "run/digests/ordered_digests.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/file_io.hpp"
#include "run/digests/md5_stream.hpp"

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
    stop_.request_stop();
    added_.notify_all();
    for (auto& worker : workers_) {
        worker.join();
    }
}

OrderedDigests::OrderedDigests(std::vector<std::filesystem::path> paths, unsigned thread_count)
    : OrderedDigests(static_cast<unsigned>(std::min<std::size_t>(
          std::max(thread_count, 1u), std::max<std::size_t>(paths.size(), 1)))) {
    for (auto& path : paths) {
        add(std::move(path));
    }
}

std::size_t OrderedDigests::add(std::filesystem::path path, OpenChunkSource open) {
    std::size_t index;
    {
        const std::lock_guard lock(mutex_);
        Job& job = jobs_.emplace_back();
        job.path = std::move(path);
        job.open = std::move(open);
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
    return wait_for(index, std::chrono::milliseconds(0));
}

bool OrderedDigests::wait_for(std::size_t index, std::chrono::milliseconds timeout) const {
    return job(index).result.wait_for(timeout) == std::future_status::ready;
}

unsigned OrderedDigests::default_thread_count(std::size_t file_count) {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    return static_cast<unsigned>(
        std::min<std::size_t>({cores, kMostThreads, std::max<std::size_t>(file_count, 1)}));
}

namespace {

constexpr std::size_t kChunkSize = 1048576;

}  // namespace

// A small file takes a buffer of its size and one byte more, so that its first reading is short
// and tells its end at once.
FileChunks::FileChunks(const std::filesystem::path& path)
    : file_(File::open_for_reading(path)),
      chunk_size_(static_cast<std::size_t>(std::min<std::uint64_t>(file_.size() + 1, kChunkSize))),
      chunk_(std::make_unique_for_overwrite<std::byte[]>(chunk_size_)) {}

std::span<const std::byte> FileChunks::next() {
    const std::span<std::byte> chunk(chunk_.get(), chunk_size_);
    const std::size_t got = file_.read(chunk);
    at_end_ = got < chunk_size_;
    return chunk.first(got);
}

// A file a worker is hashing.
struct OrderedDigests::Lane {
    Job* job = nullptr;
    std::unique_ptr<ChunkSource> source;
    Md5Stream md5;
    std::span<const std::byte> bytes;
};

// Nothing when the job is settled already: no file at the path, or it cannot be opened.
std::optional<OrderedDigests::Lane> OrderedDigests::open_lane(Job& job) {
    try {
        const std::filesystem::file_status status = std::filesystem::status(job.path);
        if (!std::filesystem::exists(status)) {
            job.promise.set_value(std::nullopt);
            return std::nullopt;
        }
        // opening a pipe or a device could wait for ever; a folder is refused by the opening
        if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status)) {
            throw std::filesystem::filesystem_error(
                "not a regular file", job.path, std::make_error_code(std::errc::invalid_argument));
        }
        return Lane{&job,
                    job.open ? job.open(job.path) : std::make_unique<FileChunks>(job.path),
                    Md5Stream(),
                    {}};
    } catch (...) {
        job.promise.set_exception(std::current_exception());
        return std::nullopt;
    }
}

bool OrderedDigests::take_jobs(std::vector<Lane>& lanes) {
    std::vector<Job*> taken;
    {
        std::unique_lock lock(mutex_);
        if (lanes.empty()) {
            ++idle_;
            added_.wait(lock, [this] { return leaving_ || next_ < jobs_.size(); });
            --idle_;
        }
        if (leaving_) {
            return false;
        }
        // a second file only when no other worker waits for one: two workers hash two files
        // faster than one worker hashes both
        while (lanes.size() + taken.size() < kLanes && next_ < jobs_.size() &&
               ((lanes.empty() && taken.empty()) || idle_ == 0)) {
            taken.push_back(&jobs_[next_++]);
        }
    }
    for (Job* job : taken) {
        if (auto lane = open_lane(*job)) {
            lanes.push_back(std::move(*lane));
        }
    }
    return true;
}

void OrderedDigests::work() {
    // files are taken in list order, so the next one asked for is always among the next done
    std::vector<Lane> lanes;
    lanes.reserve(kLanes);
    while (take_jobs(lanes)) {
        if (stop_.stop_requested()) {
            for (Lane& lane : lanes) {
                lane.job->promise.set_value(std::nullopt);
            }
            lanes.clear();
            continue;
        }
        for (auto lane = lanes.begin(); lane != lanes.end();) {
            try {
                lane->bytes = lane->source->next();
                if (!lane->bytes.empty() && !lane->source->at_end()) {
                    ++lane;
                    continue;
                }
                // the last bytes alone, so that the digest waits for no other file's next piece
                lane->md5.update(lane->bytes);
                lane->job->promise.set_value(lane->md5.finish());
            } catch (...) {
                lane->job->promise.set_exception(std::current_exception());
            }
            lane = lanes.erase(lane);
        }
        if (lanes.size() == 2) {
            Md5Stream::update_together(lanes[0].md5, lanes[0].bytes, lanes[1].md5, lanes[1].bytes);
        } else if (lanes.size() == 1) {
            lanes[0].md5.update(lanes[0].bytes);
        }
    }
}

}  // namespace patch_app
