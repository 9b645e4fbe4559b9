/*
 * Takes snapshots of files and later compares them with the disk, to tell whether a file changed
 * in between. Recording a path again replaces its earlier snapshot.
 */
#include "run/digests/source_states.hpp"

#include <system_error>

namespace patch_app {

namespace fs = std::filesystem;

std::optional<SourceState> source_state(const fs::path& path) noexcept {
    const auto identity = file_identity(path);
    if (!identity) {
        return std::nullopt;
    }
    std::error_code error;
    SourceState state;
    state.identity = *identity;
    state.size = fs::file_size(path, error);
    if (error) {
        return std::nullopt;
    }
    state.modified = fs::last_write_time(path, error);
    if (error) {
        return std::nullopt;
    }
    return state;
}

std::string SourceStates::key(const fs::path& path) {
    // Worked out from the text alone: a/./b and a/b share an entry, while a link and its target do
    // not.
    return path_to_utf8(path.lexically_normal());
}

void SourceStates::record(const fs::path& path) {
    states_.insert_or_assign(key(path), source_state(path));
}

bool SourceStates::unchanged(const fs::path& path) const {
    const auto found = states_.find(key(path));
    if (found == states_.end()) {
        return true;
    }
    const auto now = source_state(path);
    // Both must be present before they are compared; two empty states would otherwise count as
    // equal.
    return found->second && now && *found->second == *now;
}

}  // namespace patch_app
