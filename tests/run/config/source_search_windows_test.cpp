// The search as it runs on Windows: the system's own registry and environment, set up the way
// Steam, GOG Galaxy and Epic leave them.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/file_io.hpp"
#include "run/config/source_search.hpp"
#include "run/run_test_support.hpp"

namespace patch_app::testing {
namespace {

// One registry value set for a test and put back as it was afterwards: keys the test made are
// deleted with all below them, a value it replaced is written back. view is KEY_WOW64_32KEY to
// write as a 32-bit program does, 0 for the program's own view.
class ScopedRegistryValue {
  public:
    ScopedRegistryValue(HKEY hive, REGSAM view, const std::wstring& key, const std::wstring& name,
                        const std::wstring& value)
        : hive_(hive), view_(view), key_(key), name_(name) {
        // the outermost key that is not there yet is the one to delete afterwards
        for (std::size_t end = 0; end != std::wstring::npos;) {
            end = key.find(L'\\', end + 1);
            const std::wstring part = key.substr(0, end);
            HKEY opened = nullptr;
            if (::RegOpenKeyExW(hive, part.c_str(), 0, KEY_READ | view, &opened) != ERROR_SUCCESS) {
                created_ = part;
                break;
            }
            ::RegCloseKey(opened);
        }
        HKEY opened = nullptr;
        status_ = ::RegCreateKeyExW(hive, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                    KEY_READ | KEY_WRITE | view, nullptr, &opened, nullptr);
        if (status_ != ERROR_SUCCESS) {
            return;
        }
        if (created_.empty()) {
            DWORD bytes = 0;
            if (::RegQueryValueExW(opened, name.c_str(), nullptr, &saved_type_, nullptr, &bytes) ==
                ERROR_SUCCESS) {
                saved_.resize(bytes);
                ::RegQueryValueExW(opened, name.c_str(), nullptr, &saved_type_, saved_.data(),
                                   &bytes);
                saved_.resize(bytes);
                had_value_ = true;
            }
        }
        status_ = ::RegSetValueExW(opened, name.c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        ::RegCloseKey(opened);
    }

    ~ScopedRegistryValue() {
        HKEY opened = nullptr;
        if (!created_.empty()) {
            // opened in the view it was made in, the parent names the key to delete
            const std::size_t last = created_.rfind(L'\\');
            const std::wstring parent =
                last == std::wstring::npos ? std::wstring() : created_.substr(0, last);
            if (::RegOpenKeyExW(hive_, parent.c_str(), 0, KEY_ALL_ACCESS | view_, &opened) ==
                ERROR_SUCCESS) {
                ::RegDeleteTreeW(opened, created_.substr(last + 1).c_str());
                ::RegCloseKey(opened);
            }
            return;
        }
        if (::RegOpenKeyExW(hive_, key_.c_str(), 0, KEY_WRITE | view_, &opened) != ERROR_SUCCESS) {
            return;
        }
        if (had_value_) {
            ::RegSetValueExW(opened, name_.c_str(), 0, saved_type_, saved_.data(),
                             static_cast<DWORD>(saved_.size()));
        } else {
            ::RegDeleteValueW(opened, name_.c_str());
        }
        ::RegCloseKey(opened);
    }

    ScopedRegistryValue(const ScopedRegistryValue&) = delete;
    ScopedRegistryValue& operator=(const ScopedRegistryValue&) = delete;

    LSTATUS status() const { return status_; }

  private:
    HKEY hive_;
    REGSAM view_;
    std::wstring key_;
    std::wstring name_;
    std::wstring created_;
    LSTATUS status_ = ERROR_SUCCESS;
    bool had_value_ = false;
    DWORD saved_type_ = REG_NONE;
    std::vector<BYTE> saved_;
};

std::optional<std::wstring> environment_variable(const wchar_t* name) {
    const DWORD length = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (length == 0) {
        return std::nullopt;
    }
    std::wstring value(length, L'\0');
    value.resize(::GetEnvironmentVariableW(name, value.data(), length));
    return value;
}

// A path as a store writes it into a JSON or KeyValues text: '\' doubled.
std::string escaped(const fs::path& path) {
    std::string text;
    for (const char c : path_to_utf8(path.lexically_normal())) {
        text += c;
        if (c == '\\') {
            text += c;
        }
    }
    return text;
}

std::wstring lower(const fs::path& path) {
    std::wstring text = path.wstring();
    ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// The same folders in the same order, however each is spelt.
::testing::AssertionResult same_folders(const std::vector<fs::path>& found,
                                        const std::vector<fs::path>& expected) {
    bool same = found.size() == expected.size();
    for (std::size_t i = 0; same && i < found.size(); ++i) {
        std::error_code error;
        same = fs::equivalent(found[i], expected[i], error);
    }
    if (same) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "found:";
    for (const fs::path& folder : found) {
        failure << "\n  " << path_to_utf8(folder);
    }
    failure << "\nexpected:";
    for (const fs::path& folder : expected) {
        failure << "\n  " << path_to_utf8(folder);
    }
    return failure;
}

class SourceSearchWindowsTest : public RunFolderTest {
  protected:
    void SetUp() override {
        RunFolderTest::SetUp();
        saved_program_data_ = environment_variable(L"ProgramData");
        const std::string unique = path_to_utf8(root_.filename());
        names_ = {"游戏数据_" + unique + ".pak", "movie/片头_" + unique + ".bik"};
        gog_id_ = root_.filename().wstring();
    }

    void TearDown() override {
        ::SetEnvironmentVariableW(L"ProgramData",
                                  saved_program_data_ ? saved_program_data_->c_str() : nullptr);
        RunFolderTest::TearDown();
    }

    void write_sources(const fs::path& folder) const {
        for (const std::string& name : names_) {
            write_file(folder / path_from_utf8(name), "data");
        }
    }

    // Those of folders that lie in the test's folder, however they are spelt: a machine with
    // real stores lists more.
    std::vector<fs::path> ours(const std::vector<fs::path>& folders) const {
        std::vector<fs::path> kept;
        const std::wstring root = lower(root_.lexically_normal());
        for (const fs::path& folder : folders) {
            if (lower(folder.lexically_normal()).starts_with(root)) {
                kept.push_back(folder);
            }
        }
        return kept;
    }

    fs::path at(const std::string& relative) const {
        return (root_ / path_from_utf8(relative)).lexically_normal();
    }

    std::vector<std::string> names_;
    std::wstring gog_id_;
    std::optional<std::wstring> saved_program_data_;
};

TEST_F(SourceSearchWindowsTest, TheStoresRecordsInTheSystemLeadToTheirGames) {
    // Steam: the registry names its folder in lower case with '/'; libraryfolders.vdf lists the
    // libraries with '\' doubled, the Steam folder itself first
    const fs::path steam = at("Steam 根");
    const fs::path first = at("库 一");
    const fs::path second = at("库 二");
    std::string libraries;
    int index = 0;
    for (const fs::path& library : {steam, first, second}) {
        libraries += "\t\"" + std::to_string(index++) + "\"\n\t{\n\t\t\"path\"\t\t\"" +
                     escaped(library) + "\"\n\t}\n";
    }
    write_file(steam / "steamapps/libraryfolders.vdf",
               "\"libraryfolders\"\n{\n" + libraries + "}\n");
    fs::create_directories(steam / "steamapps/common/Steamworks Shared");
    fs::create_directories(first / "steamapps/common/别的 游戏/data");
    const fs::path steam_data = second / "steamapps/common/示例 游戏/Game/Content";
    write_sources(steam_data);
    std::wstring steam_path = lower(steam);
    std::replace(steam_path.begin(), steam_path.end(), L'\\', L'/');
    const ScopedRegistryValue steam_record(HKEY_CURRENT_USER, 0, L"Software\\Valve\\Steam",
                                           L"SteamPath", steam_path);
    ASSERT_EQ(steam_record.status(), ERROR_SUCCESS);

    // GOG Galaxy, a 32-bit program: one key per game, in the 32-bit view
    const fs::path gog_game = at("GOG Games/示例 游戏");
    write_sources(gog_game / "data");
    std::optional<ScopedRegistryValue> gog_record;
    gog_record.emplace(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"SOFTWARE\\GOG.com\\Games\\" + gog_id_,
                       L"path", gog_game.wstring());
    if (gog_record->status() == ERROR_ACCESS_DENIED) {
        GTEST_SKIP() << "writing HKEY_LOCAL_MACHINE needs an administrator";
    }
    ASSERT_EQ(gog_record->status(), ERROR_SUCCESS);

    // Epic: a manifest per game in %ProgramData%; one cut off, which is passed by
    const fs::path program_data = at("程序 数据");
    const fs::path manifests = program_data / "Epic/EpicGamesLauncher/Data/Manifests";
    const fs::path epic_game = at("Epic Games/Example");
    write_sources(epic_game / "Content/Paks");
    write_file(manifests / "0A1B2C.item", R"({"FormatVersion": 0, "InstallLocation": )");
    write_file(manifests / "9F8E7D.item",
               "{\n\t\"FormatVersion\": 0,\n\t\"DisplayName\": "
               "\"Example\",\n\t\"InstallLocation\": \"" +
                   escaped(epic_game) + "\"\n}");
    ASSERT_TRUE(::SetEnvironmentVariableW(L"ProgramData", program_data.c_str()));

    // records whose name or path is no Unicode text are passed by
    const std::wstring gog_games = L"SOFTWARE\\GOG.com\\Games\\" + gog_id_;
    const ScopedRegistryValue broken_path(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, gog_games + L"-1",
                                          L"path", L"C:\\\xD800");
    const ScopedRegistryValue broken_name(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY,
                                          gog_games + L"-\xDC00", L"path",
                                          at("GOG Games/不在").wstring());
    ASSERT_EQ(broken_path.status(), ERROR_SUCCESS);
    ASSERT_EQ(broken_name.status(), ERROR_SUCCESS);

    // and a copy beside the patch, which is looked at before any store
    const fs::path distribution = at("下载/汉化 补丁");
    fs::create_directories(distribution);
    write_sources(at("下载/备份"));

    const SystemPlaces places = system_places();
    ASSERT_NE(places.registry, nullptr);
    EXPECT_EQ(places.program_data.lexically_normal(), program_data);
    EXPECT_TRUE(same_folders(ours(steam_libraries(places)), {steam, first, second}));
    EXPECT_TRUE(same_folders(ours(store_game_folders(places)), {gog_game, epic_game}));

    const SourceSearchResult result =
        find_source_folders_here({names_, {}, at("下载/sour"), distribution}, {});
    EXPECT_TRUE(result.complete);
    EXPECT_TRUE(same_folders(ours(result.folders), {at("下载/备份"), steam_data, gog_game / "data",
                                                    epic_game / "Content/Paks"}));

    // the game's key goes with the test
    gog_record.reset();
    HKEY left = nullptr;
    const std::wstring gog_key = L"SOFTWARE\\WOW6432Node\\GOG.com\\Games\\" + gog_id_;
    EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, gog_key.c_str(), 0, KEY_READ, &left),
              ERROR_SUCCESS);
}

}  // namespace
}  // namespace patch_app::testing
