#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace patch_app {

// The folder itself when it exists, else its nearest existing parent (made absolute first): what a
// folder about to be created draws its space from.
std::filesystem::path nearest_existing_folder(const std::filesystem::path& folder);

// How many bytes the file system that holds the folder still gives this user, or nothing when the
// system cannot tell. This is the run's one question about free space.
std::optional<std::uint64_t> available_space(const std::filesystem::path& folder);

// The size of the file system that holds the folder, or nothing when the system cannot tell.
std::optional<std::uint64_t> disk_capacity(const std::filesystem::path& folder);

// While one lives, available_space answers through the given function instead of the system, so
// that tests can make a disk look nearly full; disk_capacity answers through capacity, or, when
// that is not given, does not know.
class AvailableSpaceOverride {
  public:
    using Query = std::function<std::optional<std::uint64_t>(const std::filesystem::path& folder)>;
    explicit AvailableSpaceOverride(Query query, Query capacity = {});
    ~AvailableSpaceOverride();
    AvailableSpaceOverride(const AvailableSpaceOverride&) = delete;
    AvailableSpaceOverride& operator=(const AvailableSpaceOverride&) = delete;

  private:
    Query previous_;
    Query previous_capacity_;
};

}  // namespace patch_app
