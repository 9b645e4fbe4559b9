#include "run/output/space_needs.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/dat_archive.hpp"
#include "engine/dat_index.hpp"
#include "engine/file_io.hpp"
#include "run/output/free_space.hpp"
#include "run/output/output_plan.hpp"
#include "run/patch/member_path.hpp"
#include "run/patch/zip_directory.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// What most file systems allocate a file in; a small file takes a whole block.
constexpr std::uint64_t kBlockSize = 4096;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}

std::uint64_t in_blocks(std::uint64_t size) {
    const std::uint64_t rest = size % kBlockSize;
    return rest == 0 ? size : add_saturating(size - rest, kBlockSize);
}

// A place in the workspace as extraction makes it; letter case does not tell names apart where
// the file system ignores it.
std::string place_key(std::string_view utf8_name) {
    std::string key;
    for (const std::string& component : member_path_components(utf8_name)) {
        if (!key.empty()) {
            key += '/';
        }
        key += component;
    }
    if constexpr (kWindowsFileNames) {
        return windows_upper_case(key);
    }
    return key;
}

// What the patch unpacks to, by place in the workspace.
struct PatchMembers {
    std::uint64_t unpacked_bytes = 0;
    std::unordered_map<std::string, std::uint64_t> file_sizes;  // later members replace earlier
    std::unordered_set<std::string> folders;
};

PatchMembers list_members(const ZipDirectory& directory) {
    PatchMembers members;
    for (const ZipDirectoryRecord& record : directory.records) {
        const std::string name = member_name_utf8(record);
        const std::string key = place_key(name);
        if (key.empty()) {
            continue;
        }
        for (std::size_t slash = key.find('/'); slash != std::string::npos;
             slash = key.find('/', slash + 1)) {
            members.folders.insert(key.substr(0, slash));
        }
        if (name.ends_with('/') || name.ends_with('\\')) {
            members.folders.insert(key);
            continue;
        }
        members.file_sizes[key] = record.uncompressed_size;
        members.unpacked_bytes =
            add_saturating(members.unpacked_bytes, in_blocks(record.uncompressed_size));
    }
    return members;
}

std::optional<std::uint64_t> regular_file_size(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        return std::nullopt;
    }
    const std::uintmax_t size = fs::file_size(path, error);
    return error ? std::nullopt : std::optional<std::uint64_t>(size);
}

// The sizes of the replacements below the patch's folder for an archive, as rebuild_dat finds
// them once the patch is unpacked.
ReplacementSizes replacements_in(std::shared_ptr<const PatchMembers> members,
                                 std::string folder_key) {
    return [members = std::move(members), folder_key = std::move(folder_key)](
               const DatEntry& entry) -> std::optional<std::int64_t> {
        const std::optional<std::string> place = dat_lookup_place(entry.lookup_name);
        if (!place) {
            return std::nullopt;
        }
        const std::string key = place_key(*place);
        // an empty folder key is the workspace itself
        const auto found =
            members->file_sizes.find(folder_key.empty() ? key : folder_key + "/" + key);
        if (found == members->file_sizes.end()) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(found->second, std::numeric_limits<std::int64_t>::max()));
    };
}

// The rebuilt archive, as rebuild_dat would lay it out with the patch's replacements; nothing
// when the source cannot be rebuilt, since the rebuild then fails before it writes anything.
std::optional<std::uint64_t> rebuilt_size(const fs::path& source_dat,
                                          const ReplacementSizes& replacements) {
    try {
        const DatIndexResult read = read_dat_index(source_dat, DatDataCheck::table_only);
        if (!read) {
            return std::nullopt;
        }
        return rebuilt_dat_size(*read.index, replacements);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The size of the file this entry writes, nothing when it writes none; for a rebuild, also what
// the patch replaces in it.
std::optional<std::uint64_t> written_size(PlannedOutput& output,
                                          const std::shared_ptr<const PatchMembers>& members) {
    if (output.entry.copies()) {
        const auto found = members->file_sizes.find(place_key(output.filename));
        return found == members->file_sizes.end() ? std::nullopt
                                                  : std::optional<std::uint64_t>(found->second);
    }
    if (!output.entry.rebuilds()) {
        return std::nullopt;
    }
    const std::string folder_key = place_key(rebuild_folder_name(output.filename));
    output.patch_replaces = folder_key.empty() || members->folders.contains(folder_key);
    if (!*output.patch_replaces) {
        return regular_file_size(output.source_dat);
    }
    output.replacement_sizes = replacements_in(members, folder_key);
    return rebuilt_size(output.source_dat, output.replacement_sizes);
}

// What the run keeps free of a disk.
constexpr std::uint64_t kMostReserved = std::uint64_t{64} << 20;
constexpr std::uint64_t kReservedPerCent = 1;

// Space that replacing the file at target gives back: none when other names still hold it.
std::uint64_t freed_by_replacing(const fs::path& target) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(target, error)) ||
        fs::hard_link_count(target, error) != 1 || error) {
        return 0;
    }
    return in_blocks(regular_file_size(target).value_or(0));
}

}  // namespace

void work_out_sizes(RunPlan& plan, std::span<const std::uint8_t> key) {
    std::shared_ptr<const PatchMembers> members;
    std::uint64_t patch_size = 0;
    try {
        members = std::make_shared<const PatchMembers>(
            list_members(read_encoded_zip_central_directory(plan.patch_file, key)));
        patch_size = fs::file_size(plan.patch_file);
    } catch (const std::exception&) {
        plan.temp_bytes.reset();
        return;
    }
    plan.temp_bytes = add_saturating(in_blocks(patch_size), members->unpacked_bytes);
    std::set<fs::path> replaced;
    for (PlannedOutput& output : plan.outputs) {
        output.expected_size = written_size(output, members);
        const bool first_time = replaced.insert(output.target_file_path.lexically_normal()).second;
        output.freed_bytes =
            output.expected_size && first_time ? freed_by_replacing(output.target_file_path) : 0;
    }
}

std::uint64_t bytes_in_blocks(std::uint64_t bytes) {
    return in_blocks(bytes);
}

std::uint64_t room_reserve(std::optional<std::uint64_t> capacity) {
    return capacity ? std::min(kMostReserved, *capacity / 100 * kReservedPerCent) : 0;
}

std::optional<SpaceNeeds> space_needs(const RunPlan& plan, std::size_t commit_lag,
                                      const std::vector<bool>& written_ahead,
                                      const std::vector<bool>& left_as_is) {
    if (!plan.temp_bytes) {
        return std::nullopt;
    }
    SpaceNeeds needs;
    needs.temp_bytes = *plan.temp_bytes;
    const auto left = [&](std::size_t k) { return k < left_as_is.size() && left_as_is[k]; };
    const auto ahead = [&](std::size_t k) {
        return k < written_ahead.size() && written_ahead[k] && !left(k);
    };
    const auto size_of = [&](std::size_t k) {
        return left(k) ? 0 : in_blocks(plan.outputs[k].expected_size.value_or(0));
    };
    const auto freed_by = [&](std::size_t k) { return left(k) ? 0 : plan.outputs[k].freed_bytes; };
    std::uint64_t total_written = 0;
    for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
        if (ahead(k)) {
            total_written = add_saturating(total_written, size_of(k));
        }
    }
    needs.output_bytes = total_written;
    // While output k is written, outputs up to k - lag - 1 have replaced their earlier files.
    std::uint64_t total_freed = 0;
    for (std::size_t k = 0; k < plan.outputs.size(); ++k) {
        if (!ahead(k)) {
            total_written = add_saturating(total_written, size_of(k));
        }
        if (k >= commit_lag + 1) {
            total_freed = add_saturating(total_freed, freed_by(k - commit_lag - 1));
        }
        if (total_written > total_freed) {
            needs.output_bytes = std::max(needs.output_bytes, total_written - total_freed);
        }
    }
    return needs;
}

std::vector<RoomShortfall> find_room_shortfalls(const SpaceNeeds& needs,
                                                const fs::path& temp_location,
                                                const fs::path& target_dir) {
    const std::string temp_text = path_to_utf8(temp_location);
    const std::string target_text = path_to_utf8(target_dir);
    bool shared = true;
    try {
        shared = same_file_system(nearest_existing_folder(temp_location),
                                  nearest_existing_folder(target_dir));
    } catch (const std::exception&) {
        // cannot tell: counted together, as the needs of one disk
    }
    // a run that writes nothing on a disk keeps no reserve there: it takes none of its room
    const auto with_reserve = [](std::uint64_t needed, const fs::path& folder) {
        return needed == 0 ? 0 : add_saturating(needed, room_reserve(disk_capacity(folder)));
    };
    std::vector<RoomShortfall> shortfalls;
    if (shared) {
        const std::uint64_t needed =
            with_reserve(add_saturating(needs.temp_bytes, needs.output_bytes), target_dir);
        const auto free = available_space(target_dir);
        if (free && needed > *free) {
            shortfalls.push_back({temp_text, target_text, needed, *free});
        }
    } else {
        const std::uint64_t temp_needed = with_reserve(needs.temp_bytes, temp_location);
        const auto temp_free = available_space(temp_location);
        if (temp_free && temp_needed > *temp_free) {
            shortfalls.push_back({temp_text, {}, temp_needed, *temp_free});
        }
        const std::uint64_t target_needed = with_reserve(needs.output_bytes, target_dir);
        const auto target_free = available_space(target_dir);
        if (target_free && target_needed > *target_free) {
            shortfalls.push_back({{}, target_text, target_needed, *target_free});
        }
    }
    return shortfalls;
}

}  // namespace patch_app
