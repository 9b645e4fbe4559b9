/*
 * Gives window tests one QApplication, a temporary current folder, a shown window and an automatic
 * presser of message box buttons. Widgets need a living application object, so a global googletest
 * environment creates it before the first test and drops it after the last. The answerer polls
 * with a timer, because a modal box runs its own event loop while the code that opened it waits.
 */
#include "ui/ui_test_support.hpp"

#include <QApplication>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <fstream>

#include <gtest/gtest.h>

#include "ui/qt_translation.hpp"

namespace patch_app::testing {
namespace {

// One application object for the whole test program, as in the real program.
class QtApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        application_ = std::make_unique<QApplication>(argc_, argv_);
        // in Chinese throughout, as the program is
        EXPECT_TRUE(install_qt_translation(*application_));
    }
    void TearDown() override { application_.reset(); }

  private:
    // QApplication holds on to argc and argv, so they are members declared before application_ and
    // outlive it.
    int argc_ = 1;
    char program_name_[16] = "patch_ui_test";
    char* argv_[2] = {program_name_, nullptr};
    std::unique_ptr<QApplication> application_;
};

[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new QtApplicationEnvironment);

}  // namespace

TempWorkdir::TempWorkdir() : previous_(std::filesystem::current_path()) {
    EXPECT_TRUE(dir_.isValid());
    std::filesystem::current_path(path());
}

TempWorkdir::~TempWorkdir() {
    // The body runs before dir_ is destroyed, so the temporary folder is no longer current when
    // QTemporaryDir deletes it.
    std::filesystem::current_path(previous_);
}

std::filesystem::path TempWorkdir::path() const {
    return std::filesystem::path(dir_.path().toStdString());
}

void TempWorkdir::write(const std::filesystem::path& relative, std::string_view bytes) const {
    const std::filesystem::path file_path = path() / relative;
    std::filesystem::create_directories(file_path.parent_path());
    std::ofstream out(file_path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good()) << file_path;
}

TestWindow::TestWindow() : root(std::make_unique<QWidget>()), gui(new PatchAppGUI(root.get())) {
    // the machine's own games stay out of the tests; the search's tests give theirs
    gui->find_sources = {};
    root->show();
    // Lays the widgets out at once, so place_of has positions to report without waiting for the
    // event loop.
    root->layout()->activate();
}

TestWindow::TestWindow(const std::filesystem::path& program_dir)
    : root(std::make_unique<QWidget>()), gui(new PatchAppGUI(root.get(), program_dir)) {
    gui->find_sources = {};
    root->show();
    root->layout()->activate();
}

QRect TestWindow::place_of(const char* object_name) const {
    const auto* widget = find<QWidget>(object_name);
    if (widget == nullptr) {
        ADD_FAILURE() << "no widget named " << object_name;
        return {};
    }
    return QRect(widget->mapTo(root.get(), QPoint(0, 0)), widget->size());
}

MessageBoxAnswerer::MessageBoxAnswerer(const TestWindow& window) : window_(window) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { answer_open_box(); });
    timer_.start(5);
}

void MessageBoxAnswerer::answer_open_box() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A closing box can still be the active one at the next tick, and this keeps it from being
    // pressed twice. The QPointer turns null when its box is deleted, so a later box at the same
    // address still counts as new.
    if (box == nullptr || box == last_answered_) {
        return;
    }
    QAbstractButton* answer = nullptr;
    if (choose) {
        answer = choose(*box);
        if (answer == nullptr) {
            return;
        }
    } else {
        // a box of its own buttons (the question before stopping a run) takes its default, as
        // Return
        answer = box->button(QMessageBox::Ok);
        if (answer == nullptr) {
            answer = box->defaultButton();
        }
    }
    last_answered_ = box;
    const auto* progress_bar = window_.root ? window_.find<QProgressBar>("progress_bar") : nullptr;
    // The state is recorded before the click, which lets the waiting code run on. A bar value of
    // 456 is stored as 45, and -1 means there is no bar.
    seen.push_back({box->icon(), box->windowTitle(), box->text(),
                    progress_bar != nullptr ? progress_bar->value() / kBarStepsPerPercent : -1});
    answer->click();
}

}  // namespace patch_app::testing
