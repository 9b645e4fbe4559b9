#pragma once

#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "ui/path_drop.hpp"

namespace patch_app {

// What the window makes of the arguments it was started with (a file dropped on the program, a
// shortcut's arguments): one existing file or folder fills a field as a drop on the window
// does; any other list fills nothing and is named in the status line.
struct StartArguments {
    PathDrop path;
    QStringList ignored;
};

// The arguments are UTF-8, without the program's name and without Qt's own options.
StartArguments interpret_start_arguments(const std::vector<std::string>& arguments);

// The arguments QApplication left in argc/argv once it took its own options, as UTF-8: given
// holds every argument as UTF-8 and argv_before argv's pointers before the application object
// was built. Qt only removes pointers, so those left name the UTF-8 arguments that remain.
std::vector<std::string> arguments_left_by_qt(const std::vector<std::string>& given,
                                              const std::vector<char*>& argv_before, int argc,
                                              char** argv);

}  // namespace patch_app
