// The window fills in the game's data folder it finds when the configured one lacks a source.
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <filesystem>
#include <latch>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/file_io.hpp"
#include "run/config/source_search.hpp"
#include "ui/ui_test_support.hpp"

namespace patch_app {
namespace {

namespace fs = std::filesystem;
using testing::TempWorkdir;
using testing::TestWindow;

// A distribution in the current folder whose configured source folder, "游戏数据" inside it, is
// empty; a made-up home holds Steam with the game. The listed source's name is the folder's own,
// so that nothing elsewhere on the machine holds it.
class FoundSourcesTest : public ::testing::Test {
  protected:
    FoundSourcesTest() : source_name("存档_" + path_to_utf8(workdir.path().filename()) + ".pak") {
        workdir.write("patch_app_config.json", R"({"default_source_dir": "游戏数据",
            "checksums": {")" + source_name + R"(": "900150983cd24fb0d6963f7d28e17f72"}})");
        fs::create_directories(workdir.path() / path_from_utf8("游戏数据"));
    }

    fs::path game(const std::string& name) const {
        return workdir.path() / "home/.local/share/Steam/steamapps/common" / path_from_utf8(name);
    }

    void hold_sources(const fs::path& folder) const {
        workdir.write(fs::relative(folder, workdir.path()) / path_from_utf8(source_name), "abc");
    }

    // The search as the program runs it, in the made-up home.
    PatchAppGUI::SourceFinder finder() {
        return [this](const SourceSearchRequest& request, std::stop_token stop) {
            SearchLimits limits;
            limits.stop = std::move(stop);
            SourceSearchResult result =
                find_source_folders(request, SystemPlaces{workdir.path() / "home"}, limits);
            searched = true;
            return result;
        };
    }

    static QString shown(const fs::path& folder) {
        return QString::fromStdString(path_to_utf8(folder.lexically_normal().make_preferred()));
    }

    TempWorkdir workdir;
    std::string source_name;
    std::atomic<bool> searched = false;
};

QString status_of(const TestWindow& window) {
    return window.find<QLabel>("status_bar")->text();
}
QString source_of(const TestWindow& window) {
    return window.find<QLineEdit>("source_dir_entry")->text();
}

TEST_F(FoundSourcesTest, TheFolderFoundFillsTheFieldAndTheStatusLineSaysSo) {
    hold_sources(game("示例 游戏/data"));
    TestWindow window;
    window.gui->find_sources = finder();
    QString browse_start = QStringLiteral("not asked");
    window.gui->choose_folder = [&](QWidget*, const QString&, const QString& start_dir) {
        browse_start = start_dir;
        return QString();
    };
    const QString found = shown(game("示例 游戏/data"));
    QTRY_COMPARE(source_of(window), found);
    EXPECT_EQ(status_of(window), QStringLiteral("已找到游戏数据目录: ") + found);
    // the chooser opens there
    QTest::mouseClick(window.find<QPushButton>("source_dir_browse_btn"), Qt::LeftButton);
    EXPECT_EQ(browse_start, found);
    EXPECT_EQ(source_of(window), found);

    // several: the first, and how many there are
    hold_sources(game("示例 游戏 备份"));
    TestWindow again;
    again.gui->find_sources = finder();
    QTRY_COMPARE(source_of(again), found);
    EXPECT_EQ(status_of(again),
              QStringLiteral("找到 2 个可能的游戏数据目录，已填入第一个: ") + found);
}

// What the status line said about the configuration stays in front.
TEST_F(FoundSourcesTest, TheFolderFoundIsToldAfterTheConfigurationsNotes) {
    workdir.write("patch_app_config.json", R"({"default_source_dir": "游戏数据",
        "default_target_dir": "/absolute", "checksums": {")" +
                                               source_name + R"(": "x"}})");
    hold_sources(game("示例 游戏"));
    TestWindow window;
    const QString notes = status_of(window);
    ASSERT_NE(notes, QStringLiteral("准备就绪..."));
    window.gui->find_sources = finder();
    QTRY_COMPARE(source_of(window), shown(game("示例 游戏")));
    EXPECT_EQ(status_of(window),
              notes + QStringLiteral("；已找到游戏数据目录: ") + shown(game("示例 游戏")));
}

TEST_F(FoundSourcesTest, TheFieldStaysWhileTheConfiguredFolderHoldsTheSources) {
    hold_sources(game("示例 游戏"));
    hold_sources(workdir.path() / path_from_utf8("游戏数据"));
    TestWindow window;
    window.gui->find_sources = finder();
    QTRY_VERIFY(searched);
    QCoreApplication::processEvents();
    EXPECT_EQ(source_of(window), QStringLiteral("游戏数据"));
    EXPECT_EQ(status_of(window), QStringLiteral("准备就绪..."));
}

TEST_F(FoundSourcesTest, WhatTheUserTypedMeanwhileIsKept) {
    hold_sources(game("示例 游戏"));
    std::latch typed(1);  // outlives the window, whose search waits on it
    TestWindow window;
    window.gui->find_sources = [&, find = finder()](const SourceSearchRequest& request,
                                                    std::stop_token stop) {
        typed.wait();
        return find(request, std::move(stop));
    };
    QCoreApplication::processEvents();  // the search starts
    QTest::keyClicks(window.find<QLineEdit>("source_dir_entry"), QStringLiteral("2"));
    typed.count_down();
    QTRY_VERIFY(searched);
    // the result is posted right after the search returns
    QTest::qWait(100);
    EXPECT_EQ(source_of(window), QStringLiteral("游戏数据2"));
    EXPECT_EQ(status_of(window), QStringLiteral("准备就绪..."));
}

}  // namespace
}  // namespace patch_app
