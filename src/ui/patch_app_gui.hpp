#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "run/apply_patch.hpp"
#include "run/config/config.hpp"
#include "run/config/config_location.hpp"
#include "run/config/source_search.hpp"
#include "ui/bound_value.hpp"
#include "ui/path_drop.hpp"
#include "ui/run_thread.hpp"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QWidget;

namespace patch_app {

class StatusLine;

// The tool's one window: the input fields, the run's progress and status, and the readme.
class PatchAppGUI : public QObject {
    Q_OBJECT

  public:
    // Modal choosers go through these so that tests can answer them; "" means cancelled.
    using FileChooser =
        std::function<QString(QWidget* parent, const QString& title, const QString& filter)>;
    // start_dir "" opens where the system chooses.
    using FolderChooser =
        std::function<QString(QWidget* parent, const QString& title, const QString& start_dir)>;
    // Starts a run's thread; false when it could not start. Tests stand in for a system that
    // refuses.
    using ThreadStarter = std::function<bool(RunThread& thread)>;
    // Looks for the folder that holds the sources, on a thread of its own; tests stand in a
    // made-up system.
    using SourceFinder =
        std::function<SourceSearchResult(const SourceSearchRequest& request, std::stop_token stop)>;
    // Shows a folder in the system's file manager; false when it could not. Tests open nothing.
    using FolderOpener = std::function<bool(const QString& folder)>;

    // Reads the configuration and the readme from the current folder, or where it holds no
    // configuration from the program's folder, and builds the widgets on root, which also owns
    // this object.
    explicit PatchAppGUI(QWidget* root);
    // The same with the program's folder given; "" where it is unknown.
    PatchAppGUI(QWidget* root, const std::filesystem::path& program_dir);
    ~PatchAppGUI() override;

    // The arguments the program started with (UTF-8, without Qt's own options): one file or
    // folder fills its field as a drop does; the status line names what was ignored, and a
    // patch whose own folder holds another configuration. Where neither the current nor the
    // program's folder holds a configuration, a patch's own is read, and its readme.
    void take_start_arguments(const std::vector<std::string>& arguments);

    PatchConfig load_config();
    void create_widgets(const QString& background);
    void check_readme();

    void browse_patch_file();
    void browse_source_dir();
    void browse_target_dir();

    // Generate: disables itself and starts one run on a thread the window owns.
    void start_apply_patch();

    // Shows a run's reports in this window, each on the UI thread in the order sent; reports
    // sent after the window is gone are dropped.
    void connect_reporter(QueuedRunReporter& reporter);

    // Paths dropped on the window: a file fills the patch file; a folder fills the folder field
    // it lands on, else the source folder. Refused while a run is in progress. Closing the
    // window during a run asks first; confirmed, the run stops and the window closes after it.
    bool eventFilter(QObject* watched, QEvent* event) override;

    FileChooser choose_file;
    FolderChooser choose_folder;
    ThreadStarter start_thread;
    // Started once the window shows, when the source field's folder lacks a listed source.
    SourceFinder find_sources;
    FolderOpener open_folder;

  private:
    // The configuration's title and defaults, and the status line's notes about it.
    void show_config();
    // Fills the source field with the folder found, unless the user or a run took it meanwhile.
    void look_for_sources();
    void take_found_sources(const SourceSearchResult& result);
    // Why the fields do not show what the configuration says: there is none, it could not be
    // read, or some of its defaults are refused.
    QStringList config_notes() const;
    // For a patch that lies beside a configuration of its own: which one the window uses.
    QString other_configuration_note() const;
    void fill_field(const PathDrop& drop);
    void show_status(const QString& text);
    void show_progress(double fraction);
    // informative stands below the message and details behind the box's details button, each
    // when it is not empty; with a folder, a button beside OK opens it
    void show_message(QMessageBox::Icon icon, const QString& title, const QString& message,
                      const QString& informative = {}, const QString& details = {},
                      const QString& folder = {});
    void end_run();
    // After a confirmed quit: closes the window once the run has ended and no box of its is open.
    void close_if_quitting();
    bool handle_drop(QObject* watched, QEvent* event);
    bool handle_close(QEvent* event);
    bool confirm_stop();
    // Before the run replaces files in the output folder that its patch did not make.
    ReplaceAnswer confirm_replace(qulonglong count, const QStringList& names,
                                  const QString& folder);
    // The run has ended: the question whether to stop it means nothing any more.
    void close_quit_question();

    QWidget* root;
    QPointer<RunThread> run_thread;
    bool closing = false;
    int boxes_open = 0;  // message boxes being shown, one inside another's loop at most
    QPointer<QMessageBox> quit_question;
    QPointer<QMessageBox> replace_question;
    ConfigLocation config_location;
    PatchConfig config_data;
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
    StatusLine* status_bar = nullptr;
    QWidget* source_dir_entry = nullptr;
    QWidget* target_dir_entry = nullptr;
    QLabel* title_label = nullptr;

    // The source field's text when the search started, and whether the user typed in it since.
    QString searched_source_dir;
    bool source_dir_typed = false;
    bool run_started = false;
    // Where the source folder's chooser opens: the folder found, once there is one.
    QString source_browse_start;
    // Last, so that it stops and is joined before anything it reports to goes.
    std::jthread source_search;
};

}  // namespace patch_app
