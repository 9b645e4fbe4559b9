#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "run/config/config.hpp"

namespace patch_app {

// Finding the folder that holds a patch's sources when the one given does not: players unpack a
// patch inside or beside the game, or keep the game where a store installed it. Only names and
// sizes are looked at; no file's content is read and nothing is written.

// The registry's two roots the search reads.
enum class RegistryRoot { current_user, local_machine };

// The registry as the search reads it; tests stand in a made-up one.
class RegistryReader {
  public:
    virtual ~RegistryReader() = default;
    // A text value as UTF-8; nothing where the key or the value is missing or not text. key is
    // below root, with '\' between its names.
    virtual std::optional<std::string> text_value(RegistryRoot root, const std::string& key,
                                                  const std::string& name) const = 0;
    // The names of the key's sub-keys, as UTF-8.
    virtual std::vector<std::string> subkeys(RegistryRoot root, const std::string& key) const = 0;
};

// Where the system keeps what the search reads besides the distribution's surroundings. Each
// part is optional: "" or nullptr where the system has none.
struct SystemPlaces {
    std::filesystem::path home = {};           // the user's home folder (Steam on Linux)
    const RegistryReader* registry = nullptr;  // Steam, GOG Galaxy
    std::filesystem::path program_data = {};   // %ProgramData% (Epic's manifests)
};

// This system's places: the home folder on POSIX; the registry and %ProgramData% on Windows.
SystemPlaces system_places();

struct SourceSearchRequest {
    // The listed sources, as "checksums" names them (a name may hold sub-folders).
    std::vector<std::string> source_names;
    // Each source's size where it is known, in the order of source_names; empty where none is.
    std::vector<std::optional<std::uint64_t>> source_sizes;
    // The folder the field names now; the search is not needed while it holds every source.
    std::filesystem::path source_dir;
    // The distribution's folder: its surroundings are looked at first.
    std::filesystem::path distribution_dir;
};

struct SourceSearchResult {
    // Each folder that holds every source, the likeliest first: those whose sizes fit, and then
    // in the order the places are looked at. Empty when none, or when the given folder holds them.
    std::vector<std::filesystem::path> folders;
    // False when time ran out or a stop was asked for before every place was looked at.
    bool complete = true;
};

// How long the search may take, and a stop that ends it early.
struct SearchLimits {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::stop_token stop = {};
    // The most folder entries read altogether, whatever the clock says.
    std::size_t most_entries = 2'000'000;
};

// How long the window and the terminal let the search run.
inline constexpr std::chrono::milliseconds kSourceSearchTime{2000};
// The most folders one search hands back.
inline constexpr std::size_t kMostFoundFolders = 32;
// How far below a game's folder its data folder may lie.
inline constexpr int kGameFolderDepth = 3;

// The request for a configuration: nothing when it lists no source, or a name that could lead
// outside a folder (such a run is refused anyway).
std::optional<SourceSearchRequest> source_search_request(const PatchConfig& config,
                                                         const std::filesystem::path& source_dir,
                                                         const std::filesystem::path& distribution);

// Whether every listed source is a file in folder.
bool holds_sources(const std::filesystem::path& folder,
                   const std::vector<std::string>& source_names);

// Looks, in this order: the distribution's folder, each of its parents up to the root, and the
// direct sub-folders of each; every Steam library's games; GOG Galaxy's and Epic's games. A game
// folder counts, and so do its sub-folders down to kGameFolderDepth levels. No link to a folder
// is followed below a place. Nothing is found when request.source_dir holds every source.
SourceSearchResult find_source_folders(const SourceSearchRequest& request,
                                       const SystemPlaces& places, const SearchLimits& limits);

// The same on this system, within kSourceSearchTime.
SourceSearchResult find_source_folders_here(const SourceSearchRequest& request,
                                            std::stop_token stop);

// Whether folder is named in Unicode, so that it can be shown and typed back as text: not where
// its name holds another encoding's bytes or, on Windows, a lone surrogate.
bool named_in_unicode(const std::filesystem::path& folder);

// The folders Steam keeps games in: the libraries that steamapps/libraryfolders.vdf lists in each
// Steam folder, and the Steam folder itself; each once, in that file's order.
std::vector<std::filesystem::path> steam_libraries(const SystemPlaces& places);

// The library folders a libraryfolders.vdf text lists, in its order; nothing when the text is
// not such a file.
std::vector<std::string> library_folders_in_vdf(std::string_view text);

// The game folders GOG Galaxy and Epic recorded, in that order.
std::vector<std::filesystem::path> store_game_folders(const SystemPlaces& places);

}  // namespace patch_app
