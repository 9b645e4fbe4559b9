#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_io.hpp"

namespace patch_app {

// Hands out a file's bytes front to back, so that whatever else needs them can take them on the
// way to the digest.
class ChunkSource {
  public:
    virtual ~ChunkSource() = default;
    // The next bytes, valid until the next call; empty at the end.
    virtual std::span<const std::byte> next() = 0;
    // Whether the bytes last handed out were the last, so that no call is needed to learn it.
    virtual bool at_end() const noexcept { return false; }
};

// A plain reading, in large pieces.
class FileChunks final : public ChunkSource {
  public:
    explicit FileChunks(const std::filesystem::path& path);
    std::span<const std::byte> next() override;
    bool at_end() const noexcept override { return at_end_; }

  private:
    File file_;
    std::size_t chunk_size_;
    std::unique_ptr<std::byte[]> chunk_;  // never filled with zeros first: it is read into
    bool at_end_ = false;
};

// Opens a file's ChunkSource on the thread that hashes it.
using OpenChunkSource = std::function<std::unique_ptr<ChunkSource>(const std::filesystem::path&)>;

// The MD5 digests of a list of files, worked out on several threads at once and handed out in
// list order, so that whoever reports them can do so exactly as if they were computed one by one.
// Files may be added while the work goes on. Destroying the object stops the work that nobody
// asked for yet and waits for its threads.
class OrderedDigests {
  public:
    explicit OrderedDigests(unsigned thread_count);
    OrderedDigests(std::vector<std::filesystem::path> paths, unsigned thread_count);
    OrderedDigests(const OrderedDigests&) = delete;
    OrderedDigests& operator=(const OrderedDigests&) = delete;
    ~OrderedDigests();

    // Appends a file to the list and returns its index. open, when given, reads it in place of a
    // plain reading; it runs only for a file that is there and is no pipe or device.
    std::size_t add(std::filesystem::path path, OpenChunkSource open = {});

    // Waits for the digest of the file at index (nothing when no file is there); a read error of
    // that file is thrown here.
    std::optional<std::string> get(std::size_t index);

    // Whether get(index) would return without waiting.
    bool ready(std::size_t index) const;
    // The same, waiting up to timeout for it.
    bool wait_for(std::size_t index, std::chrono::milliseconds timeout) const;

    // How many files one thread hashes side by side.
    static constexpr std::size_t kLanes = 2;

    // One thread per core, but no more than there are files and no more than a few: several
    // threads reading one disk gain nothing beyond that.
    static unsigned default_thread_count(std::size_t file_count);

  private:
    struct Job {
        std::filesystem::path path;
        OpenChunkSource open;
        std::promise<std::optional<std::string>> promise;
        std::shared_future<std::optional<std::string>> result;
    };

    struct Lane;

    void work();
    // Blocks for a first file when the worker has none; false when the worker is to leave.
    bool take_jobs(std::vector<Lane>& lanes);
    static std::optional<Lane> open_lane(Job& job);
    Job& job(std::size_t index) const;

    mutable std::mutex mutex_;
    std::condition_variable added_;
    std::deque<Job> jobs_;  // a deque: a job stays where it is while others are added
    std::size_t next_ = 0;  // the first job no thread has taken
    bool leaving_ = false;
    unsigned idle_ = 0;      // workers waiting for a file
    std::stop_source stop_;  // ends the digest under way
    std::vector<std::thread> workers_;
};

}  // namespace patch_app
