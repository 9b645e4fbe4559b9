#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "run/config/config.hpp"
#include "run/output/output_plan.hpp"
#include "run/run_outcome.hpp"

namespace patch_app {

// Disk space a run takes, worked out before it writes anything.
struct SpaceNeeds {
    std::uint64_t temp_bytes = 0;    // the decoded patch and every unpacked member, at once
    std::uint64_t output_bytes = 0;  // the most the output folder grows by at any moment
};

// Fills the plan's sizes: reads the encoded patch's central directory through the key (nothing is
// decoded), the source archives' entry tables and the sizes of any earlier outputs. The sizes stay
// unknown when the patch's directory cannot be read, as with a wrong password: the run then fails
// as it always has, before it writes any output.
void work_out_sizes(RunPlan& plan, std::span<const std::uint8_t> key);

// The room a plan with its sizes takes, every file in whole 4 KiB blocks; nothing when its sizes
// are unknown. commit_lag: how many finished outputs may wait for their check while the next is
// written; the file each of them replaces keeps its space until it is renamed over.
// written_ahead marks, by plan index, outputs written before all the others: they take their
// room from the start, and give none back before their turn. left_as_is marks outputs whose
// file is right already: they are not written, and take and give back nothing.
std::optional<SpaceNeeds> space_needs(const RunPlan& plan, std::size_t commit_lag,
                                      const std::vector<bool>& written_ahead = {},
                                      const std::vector<bool>& left_as_is = {});

// The room the given bytes take on the disk, in whole 4 KiB blocks, as space_needs counts it.
std::uint64_t bytes_in_blocks(std::uint64_t bytes);

// What stays free on a disk of this size whatever the run needs: the smaller of 64 MiB and 1 %
// of it, so that the system and other programs are not left without room. Nothing when the size
// is unknown.
std::uint64_t room_reserve(std::optional<std::uint64_t> capacity);

// Where the temporary location or the output folder lacks the room, with the reserve of each
// disk kept free; where both lie on one file system their needs add up. Empty when there is room,
// or when the system cannot tell.
std::vector<RoomShortfall> find_room_shortfalls(const SpaceNeeds& needs,
                                                const std::filesystem::path& temp_location,
                                                const std::filesystem::path& target_dir);

}  // namespace patch_app
