/*
 * Finds folders that hold the source files a patch expects, for when the given source folder lacks
 * them. The walk goes from the distribution's folder up to the root, looking at the direct
 * sub-folders on each level, then through the Steam libraries, then through the folders GOG and
 * Epic recorded. One Search object serves these stages, so they share the entry count, the time
 * limit, the stop signal and the list of finds, and once it is over the later stages are skipped.
 * Records of other programs that cannot be read or parsed are passed over.
 */
#include "run/config/source_search.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <exception>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "engine/file_io.hpp"
#include "run/config/visible_text.hpp"
#include "run/config/whole_file.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;

// A libraryfolders.vdf or a store's manifest is a few KiB; anything far larger is not one.
constexpr std::uint64_t kMostRecordBytes = std::uint64_t{1} << 20;
// Deeper than any libraryfolders.vdf nests: a hostile one must not run the parser out of stack.
constexpr int kMostVdfNesting = 16;

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // Given both ends, std::equal is false for texts of different length. The casts are needed
    // because tolower is undefined for a negative char.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// A "checksums" name that stays inside whatever folder it is taken from.
bool stays_inside(const fs::path& name) {
    // On Windows "C:x" has a root name without a root directory and "\x" the reverse, so both are
    // tested; joining either could leave the folder. An empty name would stand for the folder
    // itself.
    if (name.empty() || name.has_root_name() || name.has_root_directory()) {
        return false;
    }
    // "a/../b" is refused too, although it would end up inside.
    return std::none_of(name.begin(), name.end(),
                        [](const fs::path& part) { return part == ".."; });
}

// The small record another program keeps (a libraryfolders.vdf, a manifest); nothing when it
// cannot be read, which is never the user's problem here.
std::optional<std::string> read_record(const fs::path& file) {
    try {
        return read_whole_file(file, kMostRecordBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A folder another program recorded; nothing where its text is no UTF-8, which a Windows path
// cannot be made from.
std::optional<fs::path> recorded_path(const std::string& text) {
    try {
        return path_from_utf8(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool is_folder(const fs::path& path) {
    // With an error code a folder that cannot be looked at counts as none instead of throwing.
    std::error_code error;
    return fs::is_directory(path, error);
}

// ---- Valve's KeyValues text ------------------------------------------------------------------

struct VdfNode {
    std::string key;
    std::string value;
    std::vector<VdfNode> children;
    // Tells an empty block from an empty text, which otherwise look the same.
    bool block = false;
};

// A recursive parser that moves at_ forward through the text, one token at a time. It keeps only a
// view, so the text must outlive it, while the nodes it returns own their strings. parse() goes on
// from at_, so a parser serves for one call.
class VdfParser {
  public:
    explicit VdfParser(std::string_view text) : text_(text) {}

    // The top level's members; nothing when the text is not KeyValues.
    std::optional<std::vector<VdfNode>> parse() {
        std::vector<VdfNode> members;
        // parse_members also succeeds at a closing brace nobody opened, leaving at_ on it; the
        // second test turns that into a failure. An empty text gives an empty list, not a failure.
        if (!parse_members(members, 0) || at_ < text_.size()) {
            return std::nullopt;
        }
        return members;
    }

  private:
    enum class Token { end, open, close, text, bad };

    // Members up to a closing brace (left unread) or the end of the text.
    bool parse_members(std::vector<VdfNode>& members, int depth) {
        // The top level is depth 0, so blocks may nest 16 deep and a seventeenth fails the whole
        // text.
        if (depth > kMostVdfNesting) {
            return false;
        }
        for (;;) {
            const std::size_t before = at_;
            std::string key;
            const Token token = next(key);
            if (token == Token::end) {
                return true;
            }
            if (token == Token::close) {
                // The brace is put back for the caller: the one that opened the block reads it as
                // its end, and parse() sees it as left over.
                at_ = before;
                return true;
            }
            if (token != Token::text) {
                return false;
            }
            VdfNode node;
            node.key = std::move(key);
            std::string value;
            const Token value_token = next(value);
            if (value_token == Token::open) {
                node.block = true;
                // After the members the closing brace has to follow. Where the text ended first,
                // next() gives end here and the unclosed block is refused. A brace adds nothing to
                // value, so the string can be reused.
                if (!parse_members(node.children, depth + 1) || next(value) != Token::close) {
                    return false;
                }
            } else if (value_token == Token::text) {
                node.value = std::move(value);
            } else {
                return false;
            }
            skip_condition();
            members.push_back(std::move(node));
        }
    }

    // A platform condition such as [$WIN32] may follow a value.
    void skip_condition() {
        // One token is read ahead. If it is no condition it is usually the next key, a brace or
        // the end, so at_ goes back and parse_members reads it again; a broken token is then met
        // there and refused.
        const std::size_t before = at_;
        std::string condition;
        if (next(condition) != Token::text || !condition.starts_with("[")) {
            at_ = before;
        }
    }

    // Runs only between tokens, so two slashes inside a quoted text stay part of it.
    void skip_space_and_comments() {
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (std::isspace(static_cast<unsigned char>(c))) {
                ++at_;
            } else if (text_.substr(at_).starts_with("//")) {
                const std::size_t line_end = text_.find('\n', at_);
                // A comment on a last line without a line end runs to the end of the text.
                at_ = line_end == std::string_view::npos ? text_.size() : line_end + 1;
            } else {
                return;
            }
        }
    }

    // Reads one token and appends its characters to text, so callers pass an empty string. Braces
    // and the end of the text leave it untouched.
    Token next(std::string& text) {
        skip_space_and_comments();
        if (at_ >= text_.size()) {
            return Token::end;
        }
        const char c = text_[at_];
        if (c == '{' || c == '}') {
            ++at_;
            return c == '{' ? Token::open : Token::close;
        }
        if (c == '"') {
            ++at_;
            while (at_ < text_.size() && text_[at_] != '"') {
                // A backslash takes the next character with it, so an escaped quote does not end
                // the text. In the file "D:\\Games" thus reads as D:\Games, and only n and t stand
                // for something other than themselves.
                if (text_[at_] == '\\' && at_ + 1 < text_.size()) {
                    const char escaped = text_[++at_];
                    text += escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped;
                } else {
                    text += text_[at_];
                }
                ++at_;
            }
            if (at_ >= text_.size()) {
                return Token::bad;  // no closing quote
            }
            ++at_;
            return Token::text;
        }
        // A bare word ends at a space, a brace or a quote. The first character is none of these,
        // so at least one is taken and the parser moves on.
        while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])) &&
               text_[at_] != '{' && text_[at_] != '}' && text_[at_] != '"') {
            text += text_[at_++];
        }
        return Token::text;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

bool all_digits(const std::string& text) {
    // all_of is true for an empty text, hence the separate test.
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
    });
}

// ---- the walk --------------------------------------------------------------------------------

class Search {
  public:
    Search(const SourceSearchRequest& request, const SearchLimits& limits) : limits_(limits) {
        for (const std::string& name : request.source_names) {
            names_.push_back(path_from_utf8(name));
        }
        sizes_ = request.source_sizes;
        // Names without a size get an empty one and surplus sizes are dropped, so consider() can
        // use one index for both lists.
        sizes_.resize(names_.size());
    }

    bool over() {
        // Once true the answer stays true, which lets every level of a walk unwind and lets
        // cut_short() ask afterwards.
        if (over_) {
            return true;
        }
        over_ = limits_.stop.stop_requested() || entries_ >= limits_.most_entries ||
                found_.size() >= kMostFoundFolders ||
                std::chrono::steady_clock::now() >= limits_.deadline;
        return over_;
    }

    // Whether over() ended the search before every place was looked at; a full list of
    // folders is no shortfall.
    bool cut_short() const { return over_ && found_.size() < kMostFoundFolders; }

    // The folder and the direct sub-folders of each, in turn.
    void look_around(const fs::path& folder) {
        consider(folder);
        // At the root, other file systems are the system's own (/proc) or mounted on demand
        // (/net, which would look the name up on the network): none is a game's folder.
        const bool root = !folder.has_relative_path();
        // Below the root no identity is needed and nothing is filtered.
        const std::optional<FileIdentity> own = root ? file_identity(folder) : std::nullopt;
        for (const fs::path& sub_folder : sub_folders(folder)) {
            if (over()) {
                return;
            }
            if (root) {
                const std::optional<FileIdentity> identity = file_identity(sub_folder);
                // Where either identity is unknown the sub-folder is left out, since it cannot be
                // shown to lie on the root's own file system.
                if (!own || !identity || identity->volume != own->volume) {
                    continue;
                }
            }
            consider(sub_folder);
        }
    }

    // The folder and its sub-folders, depth levels down.
    void look_through(const fs::path& folder, int depth) {
        if (over()) {
            return;
        }
        consider(folder);
        if (depth == 0) {
            return;
        }
        for (const fs::path& sub_folder : sub_folders(folder)) {
            look_through(sub_folder, depth - 1);
            if (over()) {
                return;
            }
        }
    }

    std::vector<fs::path> found() const {
        // stable: among folders alike in fit, the order they were found in
        std::vector<fs::path> ordered;
        // The second pass runs only when the first found nothing. Of five finds with two fitting,
        // those two are returned; with none fitting, the five are.
        for (const bool fitting : {true, false}) {
            for (const Found& found : found_) {
                if (found.sizes_fit == fitting) {
                    ordered.push_back(found.folder);
                }
            }
            // folders whose files have other sizes hold another version than the patch's
            if (!ordered.empty()) {
                break;
            }
        }
        return ordered;
    }

  private:
    // sizes_fit is also true where no sizes are known, so such finds are returned as fitting.
    struct Found {
        fs::path folder;
        bool sizes_fit;
    };

    // Keeps the folder if each name is a regular file in it. A wrong size does not drop it but
    // marks it, and found() decides later whether such folders are wanted.
    void consider(const fs::path& folder) {
        // Without names the loop below would reject nothing, and any folder would count as a find.
        if (names_.empty()) {
            return;
        }
        bool sizes_fit = true;
        for (std::size_t i = 0; i < names_.size(); ++i) {
            std::error_code error;
            const fs::path file = folder / names_[i];
            if (!fs::is_regular_file(file, error)) {
                return;
            }
            if (sizes_[i]) {
                const std::uintmax_t size = fs::file_size(file, error);
                // A size that cannot be read counts as not fitting. One misfit is enough: later
                // files that fit do not set the flag back.
                sizes_fit = sizes_fit && !error && size == *sizes_[i];
            }
        }
        // handed on as text: a folder named otherwise would come back as another one, or none
        if (!named_in_unicode(folder)) {
            return;
        }
        // one folder reached by several ways (a link, a library inside another) counts once
        const std::optional<FileIdentity> identity = file_identity(folder);
        // Only folders that passed the checks above are remembered here. One whose identity cannot
        // be read is kept, even if that lists it twice.
        if (identity && !identities_.insert(*identity).second) {
            return;
        }
        found_.push_back({folder.lexically_normal(), sizes_fit});
    }

    // The folders in folder, by name; links to folders (on Windows junctions too) are passed by,
    // so that no walk goes round in a circle or leaves the place it was given.
    std::vector<fs::path> sub_folders(const fs::path& folder) {
        // The list is complete before the caller goes down, so a deep walk holds no directory open
        // on the way, and sorting makes the order independent of the file system's.
        std::vector<fs::path> folders;
        std::error_code error;
        fs::directory_iterator entries(folder, fs::directory_options::skip_permission_denied,
                                       error);
        for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
            // Files count as well as folders, and the count runs on across folders. Asking on each
            // 64th entry spares a look at the clock for the others, so a folder may overrun
            // most_entries by up to 63 before it is noticed.
            if (++entries_ % 64 == 0 && over()) {
                break;
            }
            const fs::directory_entry& entry = *entries;
            std::error_code type_error;
            // is_directory follows links, so the link test has to come first.
            if (entry.is_symlink(type_error) || !entry.is_directory(type_error) ||
                (kNativePathSyntax == PathSyntax::windows && is_link(entry.path()))) {
                continue;
            }
            folders.push_back(entry.path());
        }
        std::sort(folders.begin(), folders.end());
        return folders;
    }

    const SearchLimits& limits_;
    std::vector<fs::path> names_;
    std::vector<std::optional<std::uint64_t>> sizes_;
    std::vector<Found> found_;
    std::set<FileIdentity> identities_;
    std::size_t entries_ = 0;
    bool over_ = false;
};

// Each folder once, by identity where it can be looked at; those that are no folder are left out.
std::vector<fs::path> existing_once(const std::vector<fs::path>& folders) {
    // The first way to a folder wins and the order is kept. A folder whose identity cannot be read
    // is kept without comparison.
    std::vector<fs::path> kept;
    std::set<FileIdentity> seen;
    for (const fs::path& folder : folders) {
        if (!is_folder(folder)) {
            continue;
        }
        const std::optional<FileIdentity> identity = file_identity(folder);
        if (identity && !seen.insert(*identity).second) {
            continue;
        }
        kept.push_back(folder);
    }
    return kept;
}

std::vector<fs::path> steam_folders(const SystemPlaces& places) {
    std::vector<fs::path> folders;
    // Joined to an empty home these would be relative paths, looked up in the current folder.
    if (!places.home.empty()) {
        folders.push_back(places.home / ".steam" / "steam");
        folders.push_back(places.home / ".local" / "share" / "Steam");
    }
    if (places.registry != nullptr) {
        if (const auto steam = places.registry->text_value(RegistryRoot::current_user,
                                                           "Software\\Valve\\Steam", "SteamPath")) {
            if (const auto folder = recorded_path(*steam)) {
                folders.push_back(*folder);
            }
        }
    }
    // The two places under home are often the same folder, one a link to the other; this leaves
    // the first.
    return existing_once(folders);
}

std::vector<fs::path> game_folders_in(const fs::path& library) {
    std::vector<fs::path> games;
    std::error_code error;
    // Where the library has no such folder, error is set here, the loop does not start and the
    // list is empty.
    fs::directory_iterator entries(library / "steamapps" / "common",
                                   fs::directory_options::skip_permission_denied, error);
    for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        std::error_code type_error;
        if (!entries->is_symlink(type_error) && entries->is_directory(type_error)) {
            games.push_back(entries->path());
        }
    }
    std::sort(games.begin(), games.end());
    return games;
}

}  // namespace

std::optional<SourceSearchRequest> source_search_request(const PatchConfig& config,
                                                         const fs::path& source_dir,
                                                         const fs::path& distribution) {
    if (config.checksums.empty()) {
        return std::nullopt;
    }
    SourceSearchRequest request;
    for (const ExpectedDigest& expected : config.checksums) {
        // One name that leaves the folder gives up the whole request, since a folder counts only
        // when it holds every name.
        if (!stays_inside(path_from_utf8(expected.name))) {
            return std::nullopt;
        }
        request.source_names.push_back(expected.name);
    }
    // The error is not looked at: on failure the path is empty, and for an empty distribution_dir
    // find_source_folders leaves out the walk up from it.
    std::error_code error;
    // the search runs on another thread; the folders are taken from the current one now
    request.source_dir = fs::absolute(source_dir, error);
    request.distribution_dir =
        distribution.empty() ? fs::current_path(error) : fs::absolute(distribution, error);
    return request;
}

// Tests only that the files are there, not their sizes or contents. True for an empty list.
bool holds_sources(const fs::path& folder, const std::vector<std::string>& source_names) {
    return std::all_of(source_names.begin(), source_names.end(), [&](const std::string& name) {
        std::error_code error;
        return fs::is_regular_file(folder / path_from_utf8(name), error);
    });
}

bool named_in_unicode(const fs::path& folder) {
    try {
        // On Linux a name is a row of bytes that need not be UTF-8, so the converted text is
        // checked as well as the exception caught.
        return is_utf8(path_to_utf8(folder));
    } catch (const std::exception&) {
        // Windows cannot convert a lone surrogate
        return false;
    }
}

// Takes "libraryfolders" { "0" { "path" "D:\\Games" } } to D:\Games: the top block is matched by
// name, each block in it is a library, and its path member gives the folder. A text that does not
// parse as a whole gives no folders.
std::vector<std::string> library_folders_in_vdf(std::string_view text) {
    const std::optional<std::vector<VdfNode>> members = VdfParser(text).parse();
    if (!members) {
        return {};
    }
    std::vector<std::string> folders;
    for (const VdfNode& top : *members) {
        if (!top.block || !equal_ignoring_case(top.key, "libraryfolders")) {
            continue;
        }
        for (const VdfNode& library : top.children) {
            // The shape is decided for each entry on its own. Plain members whose key is not a
            // number are settings of the file, not libraries.
            if (library.block) {
                for (const VdfNode& member : library.children) {
                    if (!member.block && equal_ignoring_case(member.key, "path") &&
                        !member.value.empty()) {
                        folders.push_back(member.value);
                        // The first path that is not empty stands for the library; later ones are
                        // not read.
                        break;
                    }
                }
            } else if (all_digits(library.key) && !library.value.empty()) {
                // the older form: "1" "D:\\Games"
                folders.push_back(library.value);
            }
        }
    }
    return folders;
}

std::vector<fs::path> steam_libraries(const SystemPlaces& places) {
    std::vector<fs::path> libraries;
    for (const fs::path& steam : steam_folders(places)) {
        // Steam's own folder is a library too and comes first. The file may list it again, which
        // existing_once removes.
        libraries.push_back(steam);
        if (const auto text = read_record(steam / "steamapps" / "libraryfolders.vdf")) {
            for (const std::string& library : library_folders_in_vdf(*text)) {
                if (const auto folder = recorded_path(library)) {
                    libraries.push_back(*folder);
                }
            }
        }
    }
    return existing_once(libraries);
}

std::vector<fs::path> store_game_folders(const SystemPlaces& places) {
    std::vector<fs::path> games;
    if (places.registry != nullptr) {
        // On 64-bit Windows the entries of 32-bit programs are kept under WOW6432Node.
        const std::string gog = "SOFTWARE\\WOW6432Node\\GOG.com\\Games";
        for (const std::string& game : places.registry->subkeys(RegistryRoot::local_machine, gog)) {
            // The value sits in each game's own key, one level below the list; a game without it
            // is passed over.
            if (const auto path = places.registry->text_value(RegistryRoot::local_machine,
                                                              gog + "\\" + game, "path")) {
                if (const auto folder = recorded_path(*path)) {
                    games.push_back(*folder);
                }
            }
        }
    }
    if (!places.program_data.empty()) {
        // The names are gathered and sorted before any is read, so the order of the games does not
        // depend on how the directory lists them.
        std::vector<fs::path> manifests;
        std::error_code error;
        fs::directory_iterator entries(
            places.program_data / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests",
            fs::directory_options::skip_permission_denied, error);
        for (const fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
            if (entries->path().extension() == ".item") {
                manifests.push_back(entries->path());
            }
        }
        std::sort(manifests.begin(), manifests.end());
        for (const fs::path& manifest : manifests) {
            const auto text = read_record(manifest);
            // Each step yields nothing where the one before did, so a manifest that cannot be
            // read, or lacks the member, drops only its own game.
            const auto location = text ? json_text_member(*text, "InstallLocation") : std::nullopt;
            const auto folder =
                location && !location->empty() ? recorded_path(*location) : std::nullopt;
            if (folder) {
                games.push_back(*folder);
            }
        }
    }
    return existing_once(games);
}

SourceSearchResult find_source_folders(const SourceSearchRequest& request,
                                       const SystemPlaces& places, const SearchLimits& limits) {
    // Nothing is walked when there are no names to look for or the chosen source folder already
    // has the files.
    if (request.source_names.empty() || holds_sources(request.source_dir, request.source_names)) {
        return {};
    }
    Search search(request, limits);
    if (!request.distribution_dir.empty()) {
        fs::path folder = request.distribution_dir.lexically_normal();
        // A root such as "/" has no file name either; the second test leaves it as it is.
        if (!folder.has_filename() && folder.has_relative_path()) {
            folder = folder.parent_path();  // "game/patch/" names the folder "game/patch"
        }
        for (;;) {
            // From /games/x/patch this looks around that folder, then /games/x, /games and /, so
            // the nearest finds come first in the list.
            search.look_around(folder);
            // Asked after the look, so the folder just visited is considered before the walk can
            // end. Each round takes one name off, so the loop reaches the root.
            if (search.over() || !folder.has_relative_path()) {
                break;  // the root of the drive
            }
            folder = folder.parent_path();
        }
    }
    // Checked before the libraries are listed, because listing them already reads files and the
    // registry.
    if (!search.over()) {
        for (const fs::path& library : steam_libraries(places)) {
            for (const fs::path& game : game_folders_in(library)) {
                // look_through returns at once when the search is over, so the remaining games of
                // this library cost little and only the outer loop needs to break.
                search.look_through(game, kGameFolderDepth);
            }
            if (search.over()) {
                break;
            }
        }
    }
    if (!search.over()) {
        for (const fs::path& game : store_game_folders(places)) {
            search.look_through(game, kGameFolderDepth);
        }
    }
    // The second value says whether every place was looked at; it is also true when the list of
    // folders was full.
    return {search.found(), !search.cut_short()};
}

SourceSearchResult find_source_folders_here(const SourceSearchRequest& request,
                                            std::stop_token stop) {
    SearchLimits limits;
    // The time runs from this call, so asking for the system's places counts against it too.
    limits.deadline = std::chrono::steady_clock::now() + kSourceSearchTime;
    limits.stop = std::move(stop);
    // Search refers to limits, which live here until the search returns.
    return find_source_folders(request, system_places(), limits);
}

}  // namespace patch_app
