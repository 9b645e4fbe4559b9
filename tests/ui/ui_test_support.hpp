#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ui/patch_app_gui.hpp"

namespace patch_app::testing {

// A fresh temporary folder that is the current folder until the object goes away.
class TempWorkdir {
  public:
    TempWorkdir();
    ~TempWorkdir();
    TempWorkdir(const TempWorkdir&) = delete;
    TempWorkdir& operator=(const TempWorkdir&) = delete;

    std::filesystem::path path() const;
    // Writes the bytes to a file under the folder, creating its parent folders.
    void write(const std::filesystem::path& relative, std::string_view bytes) const;

  private:
    QTemporaryDir dir_;
    std::filesystem::path previous_;
};

// The window as the program builds it, shown on the offscreen platform.
class TestWindow {
  public:
    TestWindow();
    // Started as a program that lies in program_dir.
    explicit TestWindow(const std::filesystem::path& program_dir);

    template <typename Widget>
    Widget* find(const char* object_name) const {
        return root->findChild<Widget*>(QString::fromLatin1(object_name));
    }
    // Where a widget sits in the window.
    QRect place_of(const char* object_name) const;

    std::unique_ptr<QWidget> root;
    PatchAppGUI* gui;  // owned by root
};

// Answers every modal message box as it opens, the way a user presses OK, and remembers
// what each one said and what the progress bar showed at that moment.
// The bar moves in tenths of a percent.
inline constexpr int kBarStepsPerPercent = 10;

class MessageBoxAnswerer {
  public:
    struct Seen {
        QMessageBox::Icon icon;
        QString title;
        QString text;
        int progress_when_shown;
    };

    explicit MessageBoxAnswerer(const TestWindow& window);

    std::vector<Seen> seen;
    // The button to press in a box, or nullptr to leave it open for now; unset, OK or else the
    // box's default.
    std::function<QAbstractButton*(QMessageBox& box)> choose;

  private:
    void answer_open_box();

    const TestWindow& window_;
    QTimer timer_;
    QPointer<QMessageBox> last_answered_;
};

}  // namespace patch_app::testing
