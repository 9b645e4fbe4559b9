#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

#include "run/apply_patch.hpp"
#include "run/config.hpp"
#include "run/run_reporter.hpp"
#include "ui/bound_value.hpp"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace patch_app {

class QueuedRunReporter;

// The tool's one window: the input fields, the run's progress and status, and the readme.
class PatchAppGUI : public QObject {
    Q_OBJECT

  public:
    // Modal choosers go through these so that tests can answer them; "" means cancelled.
    using FileChooser =
        std::function<QString(QWidget* parent, const QString& title, const QString& filter)>;
    using FolderChooser = std::function<QString(QWidget* parent, const QString& title)>;

    // Reads the configuration and the readme from the current folder and builds the widgets
    // on root, which also owns this object.
    explicit PatchAppGUI(QWidget* root);
    ~PatchAppGUI() override;

    Config load_config();
    void create_widgets(const QString& background);
    void check_readme();

    void browse_patch_file();
    void browse_source_dir();
    void browse_target_dir();

    // Generate: disables itself and starts one run on a detached worker thread.
    void start_apply_patch();
    // The worker's body; it reaches the window only through the reporter.
    static void apply_patch_process(RunInputs inputs, Config config,
                                    std::unique_ptr<RunReporter> reporter);

    // The run reporter: callable from any thread while the window exists; each call posts one
    // action to the UI thread and returns at once.
    void update_status(const QString& text);
    void update_progress(double fraction);
    void show_error(const QString& title, const QString& message);
    void show_info(const QString& title, const QString& message);

    // What a run holds: safe to call after the window is gone (the actions are then dropped).
    std::unique_ptr<RunReporter> make_run_reporter();

    // Paths dropped on the window: a file fills the patch file; a folder fills the folder field
    // it lands on, else the source folder. Refused while a run is in progress.
    bool eventFilter(QObject* watched, QEvent* event) override;

    FileChooser choose_file;
    FolderChooser choose_folder;

  private:
    friend class QueuedRunReporter;

    QWidget* root;
    Config config_data;
    QString patch_title;

    BoundValue<QString> key_var;
    BoundValue<QString> patch_file_var;
    BoundValue<QString> source_dir_var;
    BoundValue<QString> target_dir_var;
    BoundValue<double> progress_var;
    BoundValue<QString> status_var;

    QProgressBar* progress_bar = nullptr;
    QPushButton* apply_btn = nullptr;
    QPushButton* exit_btn = nullptr;
    QPlainTextEdit* readme_text = nullptr;
    QLabel* status_bar = nullptr;
    QWidget* source_dir_entry = nullptr;
    QWidget* target_dir_entry = nullptr;
};

}  // namespace patch_app
