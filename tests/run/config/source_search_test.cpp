#include "run/config/source_search.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "engine/file_io.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

// A registry of a few keys, as a store leaves them.
class MadeUpRegistry : public RegistryReader {
  public:
    std::optional<std::string> text_value(RegistryRoot root, const std::string& key,
                                          const std::string& name) const override {
        const auto found = values.find({root, key + "|" + name});
        return found == values.end() ? std::nullopt : std::optional(found->second);
    }
    std::vector<std::string> subkeys(RegistryRoot root, const std::string& key) const override {
        const auto found = keys.find({root, key});
        return found == keys.end() ? std::vector<std::string>() : found->second;
    }

    std::map<std::pair<RegistryRoot, std::string>, std::string> values;
    std::map<std::pair<RegistryRoot, std::string>, std::vector<std::string>> keys;
};

// A made-up home and game folders inside the test's folder. The search walks from the
// distribution up to the root of the disk, so the listed names are the test folder's own: no
// folder elsewhere on the machine holds them.
class SourceSearchTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        const std::string unique = path_to_utf8(root_.filename());
        names_ = {"游戏数据_" + unique + ".pak", "movie/片头_" + unique + ".bik"};
        fs::create_directories(distribution());
    }

    void write_sources(const fs::path& folder, const std::string& data = "data") const {
        for (const std::string& name : names_) {
            write_file(folder / path_from_utf8(name), data);
        }
    }

    // the names are UTF-8, as everywhere in the program
    fs::path path(const std::string& relative) const { return root_ / path_from_utf8(relative); }
    fs::path home() const { return path("home"); }
    fs::path steam() const { return home() / ".local/share/Steam"; }
    // where the patch was unpacked, away from any game
    fs::path distribution() const { return root_ / path_from_utf8("下载/汉化 补丁"); }

    SourceSearchRequest request(const fs::path& from) const {
        return {names_, {}, from / "../sour", from};
    }

    SourceSearchResult find(const SourceSearchRequest& request, const SystemPlaces& places,
                            const SearchLimits& limits = {}) const {
        return find_source_folders(request, places, limits);
    }
    SourceSearchResult find() const { return find(request(distribution()), SystemPlaces{home()}); }

    std::vector<std::string> names_;
};

// A path inside a KeyValues text, where '\' starts an escape.
std::string vdf_text(const fs::path& path) {
    std::string text;
    for (const char c : path_to_utf8(path)) {
        text += c == '\\' ? "\\\\" : std::string(1, c);
    }
    return text;
}

std::string epic_manifest(const fs::path& install_location) {
    return nlohmann::json{{"DisplayName", "Example"},
                          {"InstallLocation", path_to_utf8(install_location)}}
        .dump();
}

// Whether the system lets the test make a link to a folder (Wine does not).
bool link_folder(const fs::path& target, const fs::path& link) {
    try {
        fs::create_directory_symlink(target, link);
        return true;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

std::vector<fs::path> normal(std::vector<fs::path> folders) {
    for (fs::path& folder : folders) {
        folder = folder.lexically_normal();
    }
    return folders;
}

TEST_F(SourceSearchTest, AGameInTheSecondSteamLibraryIsFound) {
    const fs::path first = path("库 一");
    const fs::path second = path("库 二");
    // Steam writes Windows paths with doubled backslashes; on Linux plain ones
    write_file(steam() / "steamapps/libraryfolders.vdf", R"("libraryfolders"
{
	"0"
	{
		"path"		")" + vdf_text(steam()) + R"("
		"label"		""
		"apps" { "228980" "1" }
	}
	"1"
	{
		"path"		")" + vdf_text(first) + R"("
	}
	"2"
	{
		"path"		")" + vdf_text(second) + R"("
		"totalsize"		"0"
	}
}
)");
    fs::create_directories(steam() / "steamapps/common/Steamworks Shared");
    fs::create_directories(first / "steamapps/common/别的 游戏/data");
    write_file(first / "steamapps/common/别的 游戏/data/other.pak", "other");
    const fs::path game_data = second / "steamapps/common/示例 游戏/Game/Content";
    write_sources(game_data);
    // ~/.steam/steam is a link to the same Steam: looked at once
    fs::create_directories(home() / ".steam");
    const bool linked = link_folder(steam(), home() / ".steam/steam");

    const SourceSearchResult result = find();
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(normal(result.folders), normal({game_data}));
    EXPECT_EQ(normal(steam_libraries(SystemPlaces{home()})),
              normal({linked ? home() / ".steam/steam" : steam(), first, second}));
}

TEST_F(SourceSearchTest, APatchUnpackedInsideOrBesideTheGameFindsItsData) {
    const fs::path game = path("游戏");
    write_sources(game / "data");
    const struct {
        const char* name;
        fs::path distribution;
    } cases[] = {
        {"inside the game's folder", game / path_from_utf8("汉化补丁")},
        {"deeper inside it", game / path_from_utf8("mods/汉化补丁/v1.2")},
        {"beside the data folder", game / "patch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.distribution);
        const SourceSearchResult result = find(request(c.distribution), SystemPlaces{home()});
        EXPECT_EQ(normal(result.folders), normal({game / "data"}));
    }
    // the distribution's folder itself, when the patch was unpacked into the data
    write_sources(distribution());
    EXPECT_EQ(normal(find().folders), normal({distribution()}));
}

TEST_F(SourceSearchTest, SeveralFoldersComeInTheOrderThePlacesAreLookedAt) {
    write_sources(steam() / "steamapps/common/示例 游戏");
    write_sources(path("下载/备份"));
    write_sources(path("下载/汉化 补丁/原版"));
    const SourceSearchResult result = find();
    EXPECT_EQ(normal(result.folders), normal({path("下载/汉化 补丁/原版"), path("下载/备份"),
                                              steam() / "steamapps/common/示例 游戏"}));
}

TEST_F(SourceSearchTest, NothingIsLookedForWhileTheGivenFolderHoldsTheSources) {
    write_sources(steam() / "steamapps/common/示例 游戏");
    write_sources(path("下载/sour"));
    EXPECT_TRUE(find().folders.empty());
    // one source short is not enough
    fs::remove(path("下载/sour") / path_from_utf8(names_.back()));
    EXPECT_EQ(find().folders.size(), 1u);
}

TEST_F(SourceSearchTest, AMalformedLibraryListIsSkippedAndTheSteamFolderStillSearched) {
    write_sources(steam() / "steamapps/common/示例 游戏/bin");
    std::string too_deep;
    for (int level = 0; level < 40; ++level) {
        too_deep = "\"a\" {" + too_deep + "}";
    }
    const std::string malformed[] = {
        R"("libraryfolders" { "0" { "path" "/x" )",   // cut off
        R"("libraryfolders" { "0" { "path" "/x }})",  // no closing quote
        R"(})",
        R"({ "0" "/x" })",
        std::string("\xFF\xFE\x00{", 4),
        too_deep,
    };
    for (const std::string& text : malformed) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(library_folders_in_vdf(text).empty());
        write_file(steam() / "steamapps/libraryfolders.vdf", text);
        EXPECT_EQ(normal(find().folders), normal({steam() / "steamapps/common/示例 游戏/bin"}));
    }
    // a library whose name is no UTF-8 is passed by, and those after it are still looked at
    write_sources(path("库/steamapps/common/游戏"));
    write_file(
        steam() / "steamapps/libraryfolders.vdf",
        "\"libraryfolders\" { \"0\" { \"path\" \"/\xFF\xED\xA0\x80\" }\n\"1\" { \"path\" \"" +
            vdf_text(path("库")) + "\" } }");
    EXPECT_EQ(normal(find().folders), normal({steam() / "steamapps/common/示例 游戏/bin",
                                              path("库/steamapps/common/游戏")}));
    // a folder in the file's place is skipped the same way
    fs::remove(steam() / "steamapps/libraryfolders.vdf");
    fs::create_directory(steam() / "steamapps/libraryfolders.vdf");
    EXPECT_EQ(find().folders.size(), 1u);
}

TEST_F(SourceSearchTest, LibraryListsOfEitherFormAreRead) {
    // the older form lists the libraries directly, among other keys, with escapes and comments
    EXPECT_EQ(library_folders_in_vdf(R"(// written by Steam
"LibraryFolders"
{
	"TimeNextStatsReport"		"1700000000"
	"ContentStatsID"		"-123"
	"1"		"D:\\SteamLibrary"
	"2"		"E:\\游戏 库\\\"x\""
}
)"),
              (std::vector<std::string>{"D:\\SteamLibrary", "E:\\游戏 库\\\"x\""}));
    EXPECT_EQ(library_folders_in_vdf(R"("libraryfolders" { "contentstatsid" "1"
        "0" { "path" "C:\\Program Files (x86)\\Steam" "apps" { "10" "1" } } [$WIN32]
        "1" { "label" "no path" } })"),
              (std::vector<std::string>{"C:\\Program Files (x86)\\Steam"}));
}

TEST_F(SourceSearchTest, LinksBelowAGameAreNotFollowedAndTheWalkIsBounded) {
    const fs::path game = steam() / "steamapps/common/示例 游戏";
    fs::create_directories(game / "a/b");
    if (!link_folder(game, game / "a/b/loop")) {
        GTEST_SKIP() << "this system makes no links to folders";
    }
    write_sources(path("深处/elsewhere"));
    fs::create_directory_symlink(path("深处/elsewhere"), game / "a/linked");
    // four levels down is deeper than a game's data lies
    write_sources(game / "1/2/3/4");
    write_sources(game / "1/2/3");

    const SourceSearchResult result = find();
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(normal(result.folders), normal({game / "1/2/3"}));
}

// The window shows a found folder and the run gets it back from the field's text: a name that
// is not Unicode would come back as another folder.
TEST_F(SourceSearchTest, AFolderNotNamedInUnicodeIsPassedBy) {
    EXPECT_TRUE(named_in_unicode(path("游戏/数据")));
#ifdef _WIN32
    const fs::path unnamed = root_ / std::wstring(L"\xD800\u6E38\u620F");
    EXPECT_FALSE(named_in_unicode(unnamed));
#else
    // GBK bytes of 游戏, as an archive made on a Chinese Windows leaves them
    const fs::path unnamed = root_ / std::string("\xD3\xCE\xCF\xB7");
    EXPECT_FALSE(named_in_unicode(unnamed));
    write_sources(unnamed);
    const fs::path named = path("游戏");
    write_sources(named);
    const auto found = find(request(root_), SystemPlaces{home()});
    EXPECT_EQ(normal(found.folders), normal({named}));
#endif
}

TEST_F(SourceSearchTest, TheSearchGivesUpAtItsDeadlineOrWhenStopped) {
    write_sources(steam() / "steamapps/common/示例 游戏");
    SearchLimits past;
    past.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    SourceSearchResult result = find(request(distribution()), SystemPlaces{home()}, past);
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.folders.empty());

    std::stop_source stop;
    stop.request_stop();
    SearchLimits stopped;
    stopped.stop = stop.get_token();
    result = find(request(distribution()), SystemPlaces{home()}, stopped);
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.folders.empty());
}

TEST_F(SourceSearchTest, FoldersWhoseSizesFitComeFirstAndAloneWhereSizesAreKnown) {
    write_sources(path("下载/旧版"), "old");
    write_sources(path("下载/新版"), "newer");
    SourceSearchRequest sized = request(distribution());
    sized.source_sizes = {5, std::nullopt};
    EXPECT_EQ(normal(find(sized, SystemPlaces{home()}).folders), normal({path("下载/新版")}));
    // none fits: every one found is shown
    sized.source_sizes = {1, 1};
    EXPECT_EQ(find(sized, SystemPlaces{home()}).folders.size(), 2u);
}

TEST_F(SourceSearchTest, GogAndEpicGamesAreFoundThroughTheirRecords) {
    const fs::path gog_game = path("GOG Games/示例 游戏");
    const fs::path epic_game = path("Epic Games/Example");
    write_sources(gog_game / "data");
    write_sources(epic_game / "Content/Paks");
    MadeUpRegistry registry;
    const std::string gog = "SOFTWARE\\WOW6432Node\\GOG.com\\Games";
    registry.keys[{RegistryRoot::local_machine, gog}] = {"1207658924", "1207658925"};
    registry.values[{RegistryRoot::local_machine, gog + "\\1207658924|path"}] =
        path_to_utf8(gog_game);
    // a record without a path, and one whose game is gone, lead nowhere
    registry.values[{RegistryRoot::local_machine, gog + "\\1207658925|gameName"}] = "x";
    const fs::path program_data = path("ProgramData");
    const fs::path manifests = program_data / "Epic/EpicGamesLauncher/Data/Manifests";
    write_file(manifests / "A1.item", "\xEF\xBB\xBF" + epic_manifest(epic_game));
    write_file(manifests / "B2.item", R"({"InstallLocation": )");  // malformed: skipped
    write_file(manifests / "C3.item", R"({"InstallLocation": "/不在/这里"})");
    // only the manifests count
    write_sources(path("不该找到/y"));
    write_file(manifests / "D4.txt", epic_manifest(path("不该找到")));

    SystemPlaces places{home(), &registry, program_data};
    EXPECT_EQ(normal(store_game_folders(places)), normal({gog_game, epic_game}));
    EXPECT_EQ(normal(find(request(distribution()), places).folders),
              normal({gog_game / "data", epic_game / "Content/Paks"}));

    // Steam's folder as the registry names it comes before the other stores
    write_sources(path("Steam/steamapps/common/示例/Data"));
    registry.values[{RegistryRoot::current_user, "Software\\Valve\\Steam|SteamPath"}] =
        path_to_utf8(path("Steam"));
    EXPECT_EQ(normal(find(request(distribution()), places).folders),
              normal({path("Steam/steamapps/common/示例/Data"), gog_game / "data",
                      epic_game / "Content/Paks"}));
}

TEST_F(SourceSearchTest, TheRequestListsTheConfigurationsSourcesWhereAllStayInside) {
    PatchConfig config;
    EXPECT_FALSE(source_search_request(config, "../sour", distribution()));
    config.checksums = {{"data.dat", "x"}, {"sub/voice.pak", "y"}};
    const auto request = source_search_request(config, "../sour", distribution());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->source_names, (std::vector<std::string>{"data.dat", "sub/voice.pak"}));
    EXPECT_TRUE(request->distribution_dir.is_absolute());

    for (const char* outside : {"../data.dat", "/etc/passwd", "a/../../b", ""}) {
        SCOPED_TRACE(outside);
        config.checksums = {{"data.dat", "x"}, {outside, "y"}};
        EXPECT_FALSE(source_search_request(config, "../sour", distribution()));
    }
}

}  // namespace
}  // namespace patch_app::testing
