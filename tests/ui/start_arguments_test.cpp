#include "ui/start_arguments.hpp"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/file_io.hpp"
#include "run/config/config.hpp"
#include "ui/ui_test_support.hpp"

namespace patch_app {
namespace {

using testing::TempWorkdir;
using testing::TestWindow;

constexpr const char* kReady = "准备就绪...";
constexpr const char* kOtherConfiguration =
    "注意：补丁所在文件夹有自己的 patch_app_config.json，当前使用的是本文件夹的配置。";
constexpr const char* kNoConfiguration =
    "未找到补丁配置：当前文件夹和程序所在文件夹都没有 patch_app_config.json。"
    "请把本程序放到补丁所在文件夹中。";
constexpr const char* kProgramFolderConfiguration =
    "注意：补丁所在文件夹有自己的 patch_app_config.json，当前使用的是程序所在文件夹的配置。";
constexpr const char* kConfigurationBesidePatch =
    "当前文件夹和程序所在文件夹都没有 patch_app_config.json，已读取补丁所在文件夹的配置: ";

// A distribution in the current folder, and a file and a folder elsewhere with Chinese names
// and spaces, as Explorer hands them to a program they are dropped on.
struct StartItems {
    explicit StartItems(const TempWorkdir& workdir)
        : base(QDir::fromNativeSeparators(QString::fromStdString(path_to_utf8(workdir.path())))),
          file(base + QStringLiteral("/别的 目录/补丁 文件.dat")),
          folder(base + QStringLiteral("/别的 目录/游戏 数据")) {
        workdir.write("patch_app_config.json", R"({"patch_title": "测试补丁"})");
        workdir.write("patch.dat", "patch");
        workdir.write(path_from_utf8("别的 目录/补丁 文件.dat"), "patch");
        std::filesystem::create_directories(path_from_utf8(folder.toStdString()));
    }
    QString base;
    QString file;
    QString folder;
};

struct Shown {
    QString patch_file, source_dir, target_dir, status;
    bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& shown, std::ostream* out) {
    *out << '{' << shown.patch_file.toStdString() << " | " << shown.source_dir.toStdString()
         << " | " << shown.target_dir.toStdString() << " | " << shown.status.toStdString() << '}';
}

Shown shown_by(const TestWindow& window) {
    return {window.find<QLineEdit>("patch_file_entry")->text(),
            window.find<QLineEdit>("source_dir_entry")->text(),
            window.find<QLineEdit>("target_dir_entry")->text(),
            window.find<QLabel>("status_bar")->text()};
}

Shown started_with(const std::vector<QString>& arguments) {
    std::vector<std::string> utf8;
    for (const QString& argument : arguments) {
        utf8.push_back(argument.toStdString());
    }
    TestWindow window;
    window.gui->take_start_arguments(utf8);
    return shown_by(window);
}

const Shown kWithoutArguments{QStringLiteral("patch.dat"), QStringLiteral("../sour"),
                              QStringLiteral("../chinese"), QString::fromUtf8(kReady)};

TEST(StartArgumentsTest, OneFileOrFolderFillsItsFieldAsADropOnTheWindowDoes) {
    TempWorkdir workdir;
    const StartItems items(workdir);
    EXPECT_EQ(started_with({}), kWithoutArguments);

    Shown expected = kWithoutArguments;
    expected.patch_file = items.file;
    EXPECT_EQ(started_with({items.file}), expected);

    expected = kWithoutArguments;
    expected.source_dir = items.folder;
    // as Explorer may hand over a folder: with a separator at the end
    EXPECT_EQ(started_with({items.folder + QLatin1Char('/')}), expected);
    EXPECT_EQ(started_with({QDir::toNativeSeparators(items.folder)}), expected);

    // a shortcut started in the distribution's folder, with the patch beside the configuration
    expected = kWithoutArguments;
    expected.patch_file = QStringLiteral("别的 目录/补丁 文件.dat");
    EXPECT_EQ(started_with({QStringLiteral("./别的 目录/补丁 文件.dat")}), expected);

    // the same rule for both ways in
    EXPECT_EQ(interpret_path(items.folder, DropSpot::target_dir).field, DropField::target_dir);
    EXPECT_EQ(interpret_start_arguments({items.folder.toStdString()}).path.field,
              DropField::source_dir);
}

TEST(StartArgumentsTest, AnyOtherListOpensTheWindowAsWithoutArgumentsAndNamesWhatWasIgnored) {
    TempWorkdir workdir;
    const StartItems items(workdir);
    const QString gone = items.base + QStringLiteral("/不在 这里.dat");
    const struct {
        const char* name;
        std::vector<QString> arguments;
        QString named;
    } cases[] = {
        {"an unknown option", {QStringLiteral("--bogus")}, QStringLiteral("--bogus")},
        {"a path that does not exist", {gone}, QLatin1Char('"') + gone + QLatin1Char('"')},
        {"two files",
         {QStringLiteral("patch.dat"), QStringLiteral("patch_app_config.json")},
         QStringLiteral("patch.dat patch_app_config.json")},
        {"a file beside an unknown option",
         {QStringLiteral("-x"), QStringLiteral("patch.dat")},
         QStringLiteral("-x patch.dat")},
        {"an empty argument", {QString()}, QStringLiteral("\"\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Shown expected = kWithoutArguments;
        expected.status = QStringLiteral("已忽略启动参数: ") + c.named;
        EXPECT_EQ(started_with(c.arguments), expected);
    }
}

TEST(StartArgumentsTest, APatchBesideAnotherConfigurationIsPointedOutButThisOneStays) {
    TempWorkdir workdir;
    const StartItems items(workdir);
    // without a configuration of its own there is nothing to mix up
    EXPECT_EQ(started_with({items.file}).status, QString::fromUtf8(kReady));
    EXPECT_EQ(started_with({items.base + QStringLiteral("/patch.dat")}).status,
              QString::fromUtf8(kReady));

    workdir.write(path_from_utf8("别的 目录/patch_app_config.json"),
                  R"({"patch_title": "别的补丁", "default_source_dir": "D:/别的"})");
    TestWindow window;
    window.gui->take_start_arguments({items.file.toStdString()});
    EXPECT_EQ(shown_by(window).status, QString::fromUtf8(kOtherConfiguration));
    EXPECT_EQ(shown_by(window).patch_file, items.file);
    EXPECT_EQ(shown_by(window).source_dir, QStringLiteral("../sour"));
    EXPECT_EQ(window.root->windowTitle(), QStringLiteral("测试补丁"));
    EXPECT_TRUE(QDir::current() == QDir(items.base));

    // a folder is no patch: its configuration is none of the window's business
    EXPECT_EQ(started_with({items.base + QStringLiteral("/别的 目录")}).status,
              QString::fromUtf8(kReady));
}

// The note names the configuration in use, the one beside the program too, or the patch's own
// where neither folder holds one.
TEST(StartArgumentsTest, APatchBesideAnotherConfigurationIsToldWhichOneIsInUse) {
    TempWorkdir workdir;  // holds no configuration
    const std::filesystem::path program = workdir.path() / "program";
    const QString base =
        QDir::fromNativeSeparators(QString::fromStdString(path_to_utf8(workdir.path())));
    const QString other_patch = base + QStringLiteral("/别的 目录/补丁 文件.dat");
    workdir.write(path_from_utf8("别的 目录/补丁 文件.dat"), "patch");
    workdir.write(path_from_utf8("别的 目录/patch_app_config.json"), "{}");
    workdir.write("program/patch.dat", "patch");
    const auto status_after = [&](const QString& patch) {
        TestWindow window(program);
        window.gui->take_start_arguments({patch.toStdString()});
        return window.find<QLabel>("status_bar")->text();
    };

    EXPECT_EQ(status_after(other_patch),
              QString::fromUtf8(kConfigurationBesidePatch) +
                  QDir::toNativeSeparators(base + QStringLiteral("/别的 目录")));

    workdir.write("program/patch_app_config.json", "{}");
    EXPECT_EQ(status_after(other_patch), QString::fromUtf8(kProgramFolderConfiguration));
    // beside the configuration in use there is nothing to mix up
    EXPECT_EQ(status_after(base + QStringLiteral("/program/patch.dat")), QString::fromUtf8(kReady));
}

// Dropped on a program kept away from any distribution, a patch brings its configuration and its
// readme, read as if the program had started in the patch's folder.
TEST(StartArgumentsTest, APatchDroppedWhereNoConfigurationIsBringsItsOwn) {
    TempWorkdir workdir;  // holds no configuration, and neither does the program's folder
    const QString base =
        QDir::fromNativeSeparators(QString::fromStdString(path_to_utf8(workdir.path())));
    const QString patch = base + QStringLiteral("/下载/汉化 补丁/补丁 文件.dat");
    workdir.write(path_from_utf8("下载/汉化 补丁/补丁 文件.dat"), "patch");
    workdir.write(path_from_utf8("下载/汉化 补丁/patch_app_config.json"),
                  R"({"patch_title": "别的补丁", "default_target_dir": "../汉化"})");
    workdir.write(path_from_utf8("下载/汉化 补丁/readme.txt"), "密码在这里");
    workdir.write("program/patch_app", "");
    TestWindow window(workdir.path() / "program");
    EXPECT_TRUE(window.find<QPlainTextEdit>("readme_text")->isHidden());
    window.gui->take_start_arguments({patch.toStdString()});

    const QString folder = base + QStringLiteral("/下载/汉化 补丁");
    EXPECT_EQ(
        shown_by(window),
        (Shown{patch, QDir::toNativeSeparators(folder + QStringLiteral("/../sour")),
               QDir::toNativeSeparators(folder + QStringLiteral("/../汉化")),
               QString::fromUtf8(kConfigurationBesidePatch) + QDir::toNativeSeparators(folder)}));
    EXPECT_EQ(window.root->windowTitle(), QStringLiteral("别的补丁"));
    EXPECT_EQ(window.find<QLabel>("title_label")->text(), QStringLiteral("别的补丁"));
    EXPECT_FALSE(window.find<QPlainTextEdit>("readme_text")->isHidden());
    EXPECT_EQ(window.find<QPlainTextEdit>("readme_text")->toPlainText(),
              QStringLiteral("密码在这里"));

    // a folder brings nothing: only a patch names its distribution
    TestWindow with_folder(workdir.path() / "program");
    with_folder.gui->take_start_arguments({folder.toStdString()});
    EXPECT_EQ(with_folder.root->windowTitle(), QStringLiteral("补丁应用工具"));
    EXPECT_EQ(shown_by(with_folder).status, QString::fromUtf8(kNoConfiguration));
}

TEST(StartArgumentsTest, TheConfigurationsErrorComesFirstInTheSameLine) {
    TempWorkdir workdir;
    const StartItems items(workdir);
    workdir.write("patch_app_config.json", R"({"patch_title": )");
    const std::optional<std::string> error = load_config(kConfigFileName).load_error;
    ASSERT_TRUE(error.has_value());
    const QString config_error =
        QStringLiteral("读取补丁配置失败: ") + QString::fromStdString(*error);

    EXPECT_EQ(started_with({}).status, config_error);
    EXPECT_EQ(started_with({items.file}).status, config_error);
    EXPECT_EQ(started_with({QStringLiteral("--bogus")}).status,
              config_error + QStringLiteral("；已忽略启动参数: --bogus"));
    workdir.write(path_from_utf8("别的 目录/patch_app_config.json"), "{}");
    EXPECT_EQ(started_with({items.file}).status,
              config_error + QStringLiteral("；") + QString::fromUtf8(kOtherConfiguration));
}

// What QApplication does to argv: it drops pointers and closes the gaps.
TEST(StartArgumentsTest, TheArgumentsQtLeavesKeepTheirUtf8Form) {
    char program[] = "patch_app";
    char style[] = "-style";
    char fusion[] = "Fusion";
    char patch[] = "patch?.dat";  // how the narrow command line may mangle a Chinese name
    char option[] = "--bogus";
    const std::vector<std::string> given = {"-style", "Fusion", "补丁.dat", "--bogus"};
    const std::vector<char*> before = {program, style, fusion, patch, option};

    char* after[] = {program, patch, option, nullptr};
    EXPECT_EQ(arguments_left_by_qt(given, before, 3, after),
              (std::vector<std::string>{"补丁.dat", "--bogus"}));
    char* nothing_left[] = {program, nullptr};
    EXPECT_TRUE(arguments_left_by_qt(given, before, 1, nothing_left).empty());
    // when the two command lines were split differently, the narrow arguments are all there is
    EXPECT_EQ(arguments_left_by_qt({"a b"}, before, 3, after),
              (std::vector<std::string>{"patch?.dat", "--bogus"}));
}

}  // namespace
}  // namespace patch_app
