#include "ui/queued_run_reporter.hpp"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <utility>

namespace patch_app {

QueuedRunReporter::QueuedRunReporter(QPointer<PatchAppGUI> gui) : gui_(std::move(gui)) {}

void QueuedRunReporter::update_status(const std::string& text) {
    post_status(QString::fromStdString(text));
}

void QueuedRunReporter::update_progress(double fraction) {
    post_progress(fraction);
}

void QueuedRunReporter::show_error(const std::string& title, const std::string& message) {
    post_error(QString::fromStdString(title), QString::fromStdString(message));
}

void QueuedRunReporter::show_info(const std::string& title, const std::string& message) {
    post_info(QString::fromStdString(title), QString::fromStdString(message));
}

void QueuedRunReporter::finish_run() {
    post([](PatchAppGUI& gui) { gui.apply_btn->setEnabled(true); });
}

void QueuedRunReporter::post_status(QString text) const {
    post([text = std::move(text)](PatchAppGUI& gui) { gui.status_var.set(text); });
}

void QueuedRunReporter::post_progress(double fraction) const {
    post([fraction](PatchAppGUI& gui) { gui.progress_var.set(fraction * 100.0); });
}

void QueuedRunReporter::post_error(QString title, QString message) const {
    post([title = std::move(title), message = std::move(message)](PatchAppGUI& gui) {
        QMessageBox::critical(gui.root, title, message);
    });
}

void QueuedRunReporter::post_info(QString title, QString message) const {
    post([title = std::move(title), message = std::move(message)](PatchAppGUI& gui) {
        QMessageBox::information(gui.root, title, message);
    });
}

void QueuedRunReporter::post(std::function<void(PatchAppGUI&)> action) const {
    // The application object lives as long as the event loop; the window may not.
    QCoreApplication* const application = QCoreApplication::instance();
    if (application == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(
        application,
        [gui = gui_, action = std::move(action)] {
            if (gui) {
                action(*gui);
            }
        },
        Qt::QueuedConnection);
}

}  // namespace patch_app
