#pragma once

class QAction;
class QLineEdit;

namespace patch_app {

// An eye at the right end of a password entry: pressed, it shows what was typed, so that a
// long password copied from a readme can be checked; pressed again, it hides it. The entry
// starts hidden. The action is checked while the password shows.
QAction* add_password_toggle(QLineEdit* entry);

}  // namespace patch_app
