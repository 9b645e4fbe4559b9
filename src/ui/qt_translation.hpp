#pragma once

class QCoreApplication;

namespace patch_app {

// Qt's own texts (message box buttons, an entry's context menu, the file choosers) in Simplified
// Chinese, as the window's are. The translation is built into the program, so a one-file program
// carries it. Call before any widget is made: widgets take their texts when they are built.
// False when the translation could not be loaded; the program then shows Qt's English.
bool install_qt_translation(QCoreApplication& application);

}  // namespace patch_app
