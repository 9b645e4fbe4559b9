// A program of its own: the application object here is built from a command line of the test's
// choosing, as the program's is from the user's.
#include <QApplication>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/start_arguments.hpp"

namespace patch_app {
namespace {

TEST(QtArgumentsTest, QtTakesItsOwnOptionsAndTheWindowGetsTheRestAsUtf8) {
    const std::vector<std::string> given = {"-platform",    "offscreen",     "-style", "Fusion",
                                            "-stylesheet=", "补丁 文件.dat", "--bogus"};
    // The narrow command line may have lost what the wide one holds.
    std::vector<std::string> narrow = given;
    narrow[5] = "?? ??.dat";
    std::string program = "patch_app";
    std::vector<char*> argv = {program.data()};
    for (std::string& argument : narrow) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int argc = static_cast<int>(argv.size()) - 1;
    const std::vector<char*> before(argv.begin(), argv.end() - 1);

    const QApplication application(argc, argv.data());

    EXPECT_EQ(arguments_left_by_qt(given, before, argc, argv.data()),
              (std::vector<std::string>{"补丁 文件.dat", "--bogus"}));
    EXPECT_EQ(QApplication::platformName(), QStringLiteral("offscreen"));
}

}  // namespace
}  // namespace patch_app
