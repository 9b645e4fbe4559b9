// The program. Without arguments it opens the window; the current folder holds the
// configuration, the readme and the relative default folders. With arguments it is the same
// run from a terminal, without a window (see patch_app --help).
#include <QApplication>
#include <QWidget>

#include "terminal/terminal_mode.hpp"
#include "ui/patch_app_gui.hpp"

int main(int argc, char* argv[]) {
    if (argc > 1) {
        // before any Qt object: the terminal mode needs no display
        return patch_app::terminal_main(argc, argv);
    }
    QApplication application(argc, argv);
    QWidget root;
    auto* gui = new patch_app::PatchAppGUI(&root);  // owned by root
    Q_UNUSED(gui);
    root.show();
    // The window closes only once its run has stopped, so nothing is left running here.
    return QApplication::exec();
}
