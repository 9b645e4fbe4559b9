/*
 * Answers how much room a folder's file system has and how large it is, for folders that may not
 * exist yet. Both queries first climb to a folder that does exist, then ask the system. An
 * override kept in two static slots takes precedence over the system for as long as it lives.
 */
#include "run/output/free_space.hpp"

#include <system_error>
#include <utility>

namespace patch_app {
namespace {

namespace fs = std::filesystem;

AvailableSpaceOverride::Query& space_override() {
    static AvailableSpaceOverride::Query query;
    return query;
}

AvailableSpaceOverride::Query& capacity_override() {
    static AvailableSpaceOverride::Query query;
    return query;
}

}  // namespace

fs::path nearest_existing_folder(const fs::path& folder) {
    std::error_code error;
    fs::path candidate = fs::absolute(folder, error).lexically_normal();
    if (error) {
        candidate = folder;
    }
    // The climb ends at the root, which has no relative part left, even if the root is missing.
    // With only /data there, /data/out/new becomes /data/out, then /data. A folder whose lookup
    // fails counts as missing.
    while (!fs::exists(candidate, error) && candidate.has_relative_path()) {
        candidate = candidate.parent_path();
    }
    return candidate;
}

std::optional<std::uint64_t> available_space(const fs::path& folder) {
    if (const auto& query = space_override()) {
        return query(folder);
    }
    std::error_code error;
    const fs::space_info space = fs::space(nearest_existing_folder(folder), error);
    if (error || space.available == static_cast<std::uintmax_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(space.available);
}

std::optional<std::uint64_t> disk_capacity(const fs::path& folder) {
    // The space slot decides here too, so a made-up free space is never paired with the real
    // disk's capacity.
    if (space_override()) {
        const auto& query = capacity_override();
        return query ? query(folder) : std::nullopt;
    }
    std::error_code error;
    const fs::space_info space = fs::space(nearest_existing_folder(folder), error);
    if (error || space.capacity == static_cast<std::uintmax_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(space.capacity);
}

// The earlier functions are kept and put back on destruction, so nested overrides must end in
// reverse order.
AvailableSpaceOverride::AvailableSpaceOverride(Query query, Query capacity)
    : previous_(std::exchange(space_override(), std::move(query))),
      previous_capacity_(std::exchange(capacity_override(), std::move(capacity))) {}

AvailableSpaceOverride::~AvailableSpaceOverride() {
    space_override() = std::move(previous_);
    capacity_override() = std::move(previous_capacity_);
}

}  // namespace patch_app
