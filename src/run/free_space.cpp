/*
 * Finds how much space is left for a folder, even one not made yet, and words byte counts for
 * people. While an AvailableSpaceOverride with a query lives, that query answers instead of the
 * disk, for the whole process.
 */
#include "run/free_space.hpp"

#include <array>
#include <system_error>
#include <utility>

namespace patch_app {
namespace {

namespace fs = std::filesystem;

AvailableSpaceOverride::Query& space_override() {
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
    // With only /a there, /a/b/c ends at /a. A root has no relative part, which ends the climb
    // where parent_path would return the same path for ever.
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
    // fs::space reports a value it cannot determine as -1 cast to unsigned.
    if (error || space.available == static_cast<std::uintmax_t>(-1)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(space.available);
}

// Keeps the query that was in force for the destructor to put back, so nested overrides must end
// in reverse order.
AvailableSpaceOverride::AvailableSpaceOverride(Query query)
    : previous_(std::exchange(space_override(), std::move(query))) {}

AvailableSpaceOverride::~AvailableSpaceOverride() {
    space_override() = std::move(previous_);
}

std::string readable_size(std::uint64_t bytes, SizeRounding rounding) {
    static constexpr std::array<const char*, 7> kUnits = {"B",   "KiB", "MiB", "GiB",
                                                          "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    std::size_t unit = 1;
    // Picks the largest unit that fits at least once; stopping at EiB keeps the shift at 60 or
    // less.
    while (unit + 1 < kUnits.size() && bytes >> (10 * (unit + 1)) != 0) {
        ++unit;
    }
    for (;; ++unit) {
        const std::uint64_t unit_size = std::uint64_t{1} << (10 * unit);
        std::uint64_t whole = bytes / unit_size;
        const std::uint64_t rest = bytes % unit_size;
        // rest < 2^60, so ten times it still fits
        std::uint64_t tenths = rest * 10 / unit_size;
        // 1048575 bytes rounded up: 1023 KiB and 9 tenths with a remainder become 10 tenths, so
        // 1024.0 KiB, and the next turn gives 1.0 MiB.
        if (rounding == SizeRounding::up && rest * 10 % unit_size != 0) {
            ++tenths;
        }
        if (tenths == 10) {
            ++whole;
            tenths = 0;
        }
        // 1023.95 KiB rounded up reads better as 1.0 MiB
        if (whole >= 1024 && unit + 1 < kUnits.size()) {
            continue;
        }
        return std::to_string(whole) + "." + std::to_string(tenths) + " " + kUnits[unit];
    }
}

}  // namespace patch_app
