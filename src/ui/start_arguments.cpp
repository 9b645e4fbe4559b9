#include "ui/start_arguments.hpp"

#include <algorithm>
#include <cstddef>

namespace patch_app {

StartArguments interpret_start_arguments(const std::vector<std::string>& arguments) {
    if (arguments.empty()) {
        return {};
    }
    if (arguments.size() == 1) {
        const PathDrop path =
            interpret_path(QString::fromStdString(arguments.front()), DropSpot::elsewhere);
        if (path.field != DropField::none) {
            return {path, {}};
        }
    }
    StartArguments start;
    for (const std::string& argument : arguments) {
        start.ignored.append(QString::fromStdString(argument));
    }
    return start;
}

std::vector<std::string> arguments_left_by_qt(const std::vector<std::string>& given,
                                              const std::vector<char*>& argv_before, int argc,
                                              char** argv) {
    std::vector<std::string> left;
    // The wide command line and the C runtime's argv can split a rare quoting differently; the
    // narrow arguments are UTF-8 too under the program's UTF-8 code page.
    const bool matched = argv_before.size() == given.size() + 1;
    for (int i = 1; i < argc; ++i) {
        const auto before = matched ? std::find(argv_before.begin() + 1, argv_before.end(), argv[i])
                                    : argv_before.end();
        if (before != argv_before.end()) {
            left.push_back(given[static_cast<std::size_t>(before - argv_before.begin() - 1)]);
        } else {
            left.emplace_back(argv[i]);
        }
    }
    return left;
}

}  // namespace patch_app
