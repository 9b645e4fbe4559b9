#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace patch_app {

// The MD5 digests of a list of files, worked out on several threads at once and handed out in
// list order, so that whoever reports them can do so exactly as if they were computed one by one.
// Destroying the object stops the work that nobody asked for yet and waits for its threads.
class OrderedDigests {
  public:
    OrderedDigests(std::vector<std::filesystem::path> paths, unsigned thread_count);
    OrderedDigests(const OrderedDigests&) = delete;
    OrderedDigests& operator=(const OrderedDigests&) = delete;

    // Waits for the digest of paths[index] (nothing when no file is there); a read error of that
    // file is thrown here.
    std::optional<std::string> get(std::size_t index);

    // One thread per core, but no more than there are files and no more than a few: several
    // threads reading one disk gain nothing beyond that.
    static unsigned default_thread_count(std::size_t file_count);

  private:
    void work(std::stop_token stop);

    std::vector<std::filesystem::path> paths_;
    std::vector<std::promise<std::optional<std::string>>> promises_;
    std::vector<std::future<std::optional<std::string>>> futures_;
    std::atomic<std::size_t> next_{0};
    std::vector<std::jthread> workers_;  // last, so they stop before what they fill goes
};

}  // namespace patch_app
