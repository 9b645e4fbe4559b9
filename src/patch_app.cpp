// The program. Without arguments, or with one patch file or folder (a file dropped on the
// program, a shortcut), it opens the window; the current folder holds the configuration, the
// readme and the relative default folders. With --apply, --help or --version it is the same
// run from a terminal, without a window (see patch_app --help).
#include <QApplication>
#include <QWidget>
#include <string>
#include <vector>

#include "terminal/console.hpp"
#include "terminal/terminal_mode.hpp"
#include "terminal/terminal_options.hpp"
#include "ui/patch_app_gui.hpp"
#include "ui/qt_translation.hpp"
#include "ui/start_arguments.hpp"

int main(int argc, char* argv[]) {
    const std::vector<std::string> arguments = patch_app::utf8_arguments(argc, argv);
    if (patch_app::terminal_mode_requested(arguments)) {
        // before any Qt object: the terminal mode needs no display
        return patch_app::terminal_main(argc, argv);
    }
    const std::vector<char*> argv_before(argv, argv + argc);
    // takes its own options (-style, -platform, ...) out of argc and argv
    QApplication application(argc, argv);
    patch_app::install_qt_translation(application);
    QWidget root;
    auto* gui = new patch_app::PatchAppGUI(&root);  // owned by root
    gui->take_start_arguments(patch_app::arguments_left_by_qt(arguments, argv_before, argc, argv));
    root.show();
    // The window closes only once its run has stopped, so nothing is left running here.
    return QApplication::exec();
}
