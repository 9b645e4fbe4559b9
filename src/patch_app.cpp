// The program: no arguments; the current folder holds the configuration, the readme and the
// relative default folders.
#include <QApplication>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "ui/patch_app_gui.hpp"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QWidget root;
    auto* gui = new patch_app::PatchAppGUI(&root);  // owned by root
    Q_UNUSED(gui);
    root.show();
    const int exit_code = QApplication::exec();
    // A run may still be working on its detached thread: end here, before any static
    // destructor could pull something from under it.
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(exit_code);
}
