#include "ui/patch_app_gui.hpp"

#include <QApplication>
#include <QChildEvent>
#include <QDesktopServices>
#include <QDir>
#include <QDropEvent>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStringDecoder>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTextOption>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "engine/file_io.hpp"
#include "run/config/default_inputs.hpp"
#include "run/config/whole_file.hpp"
#include "run/messages/config_texts.hpp"
#include "run/messages/replace_texts.hpp"
#include "run/messages/run_messages.hpp"
#include "run/messages/source_search_texts.hpp"
#include "ui/path_drop.hpp"
#include "ui/queued_run_reporter.hpp"
#include "ui/start_arguments.hpp"
#include "ui/status_line.hpp"

namespace patch_app {
namespace {

constexpr int kWindowWidth = 650;
constexpr int kWindowHeight = 550;

// Between the text and the edge of a plain (non-themed) button: 1 pixel of padding and a
// 2-pixel border that the flat relief draws in the button's own colour.
constexpr int kPlainButtonInset = 3;

QString font_family() {
    static const QString family = [] {
        const QStringList installed = QFontDatabase::families();
        // Windows from Vista on has YaHei; older or trimmed systems fall back to the other
        // Simplified Chinese faces Windows ships, and Linux (or Wine on it) to Noto
        for (const QString& candidate :
             {QStringLiteral("Microsoft YaHei"), QStringLiteral("Microsoft YaHei UI"),
              QStringLiteral("DengXian"), QStringLiteral("SimHei"), QStringLiteral("SimSun"),
              QStringLiteral("Noto Sans CJK SC")}) {
            if (installed.contains(candidate)) {
                return candidate;
            }
        }
        return QString();  // the toolkit's default family
    }();
    return family;
}

QFont window_font(int point_size, bool bold = false) {
    QFont font = QApplication::font();
    if (!font_family().isEmpty()) {
        font.setFamily(font_family());
    }
    font.setPointSize(point_size);
    font.setBold(bold);
    return font;
}

// Widths in characters and heights in lines measure like a Tk-like toolkit: the advance of
// "0" (a CJK font's average width counts its ideographs, twice as wide) and the line spacing.
int text_width(const QFont& font, int chars) {
    return static_cast<int>(
        std::ceil(chars * QFontMetricsF(font).horizontalAdvance(QLatin1Char('0'))));
}
int text_height(const QFont& font, int lines) {
    return lines * QFontMetrics(font).lineSpacing();
}

void set_background(QWidget* widget, const QString& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(colour));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void set_text_colour(QWidget* widget, const QString& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(colour));
    widget->setPalette(palette);
}

// A row of the window's column with space around its widget, like a packed widget's padding.
void add_padded(QBoxLayout* column, QWidget* widget, QMargins padding, Qt::Alignment alignment = {},
                int stretch = 0) {
    auto* row = new QHBoxLayout;
    row->setContentsMargins(padding);
    row->setSpacing(0);
    row->addWidget(widget, 0, alignment);
    column->addLayout(row, stretch);
}

QLineEdit* make_entry(QWidget* parent, const QString& name, int width_chars) {
    auto* entry = new QLineEdit(parent);
    entry->setObjectName(name);
    QStyleOptionFrame option;
    option.initFrom(entry);
    option.lineWidth = entry->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, entry);
    const QFontMetrics metrics(entry->font());
    const QSize text_size(text_width(entry->font(), width_chars), metrics.height());
    entry->setFixedWidth(
        entry->style()->sizeFromContents(QStyle::CT_LineEdit, &option, text_size, entry).width());
    return entry;
}

QPushButton* make_themed_button(QWidget* parent, const QString& name, const QString& text,
                                int width_chars) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = text;
    const QSize text_size(text_width(button->font(), width_chars),
                          QFontMetrics(button->font()).height());
    button->setFixedWidth(button->style()
                              ->sizeFromContents(QStyle::CT_PushButton, &option, text_size, button)
                              .width());
    return button;
}

QPushButton* make_plain_button(QWidget* parent, const QString& name, const QString& text,
                               const QFont& font, int width_chars, int height_lines,
                               const QString& background) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setFont(font);
    button->setFixedSize(text_width(font, width_chars) + 2 * kPlainButtonInset,
                         text_height(font, height_lines) + 2 * kPlainButtonInset);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: white;"
                                         " border: none; }"
                                         "QPushButton:pressed { border: 2px inset %1; }"
                                         "QPushButton:disabled { color: #a3a3a3; }")
                              .arg(background));
    return button;
}

// A readme is read by a person: 4 MiB is some two million Chinese characters, and a text box
// holding much more takes long to lay out and hundreds of MiB.
constexpr std::uint64_t kMostReadmeBytes = std::uint64_t{4} << 20;

// The whole file as UTF-8 with CR LF and CR read as LF; false and the error text on failure.
bool read_utf8_text(const std::string& path, QString& text, QString& error) {
    std::string bytes;
    try {
        // the distribution's readme may be a link to one of the user's private files
        bytes = read_whole_file(path_from_utf8(path), kMostReadmeBytes, WholeFileLinks::refuse);
    } catch (const WholeFileRefused& refused) {
        error = QString::fromStdString(whole_file_refusal_text(refused));
        return false;
    } catch (const std::exception& failure) {
        error = QString::fromUtf8(failure.what());
        return false;
    }
    // Stateless: a sequence cut off at the end of the file is an error, not pending input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) {
        error = QLatin1Char('\'') + QString::fromStdString(path) +
                QStringLiteral("' 不是有效的 UTF-8 文本");
        return false;
    }
    decoded.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    decoded.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    text = std::move(decoded);
    return true;
}

}  // namespace

PatchAppGUI::PatchAppGUI(QWidget* root_window)
    : PatchAppGUI(root_window,
                  path_from_utf8(QCoreApplication::applicationDirPath().toStdString())) {}

PatchAppGUI::PatchAppGUI(QWidget* root_window, const std::filesystem::path& program_dir)
    : QObject(root_window),
      choose_file([](QWidget* parent, const QString& title, const QString& filter) {
          return QFileDialog::getOpenFileName(parent, title, QString(), filter);
      }),
      choose_folder([](QWidget* parent, const QString& title, const QString& start_dir) {
          return QFileDialog::getExistingDirectory(parent, title, start_dir);
      }),
      start_thread([](RunThread& thread) { return thread.start_run(); }),
      find_sources(find_source_folders_here),
      open_folder([](const QString& folder) {
          return QDesktopServices::openUrl(QUrl::fromLocalFile(folder));
      }),
      root(root_window),
      config_location(locate_config(std::filesystem::path(), program_dir)) {
    config_data = load_config();
    QApplication::setStyle(QStringLiteral("Fusion"));
    const QString background = QStringLiteral("#f0f0f0");
    set_background(root, background);
    root->setFixedSize(kWindowWidth, kWindowHeight);
    show_config();

    create_widgets(background);
    check_readme();
    // once the start arguments are taken and the window shows
    QTimer::singleShot(0, this, &PatchAppGUI::look_for_sources);
}

PatchAppGUI::~PatchAppGUI() {
    source_search.request_stop();
}

void PatchAppGUI::show_config() {
    patch_title = QString::fromStdString(default_patch_title(config_data));
    root->setWindowTitle(patch_title);
    if (title_label != nullptr) {
        title_label->setText(patch_title);
    }
    const RunInputs defaults = located_run_inputs(config_data, config_location);
    patch_file_var.set(QString::fromStdString(defaults.patch_file));
    source_dir_var.set(QString::fromStdString(defaults.source_dir));
    target_dir_var.set(QString::fromStdString(defaults.target_dir));
    // the fields show the defaults, so the status line says why
    const QStringList notes = config_notes();
    status_var.set(notes.isEmpty() ? QStringLiteral("准备就绪...")
                                   : notes.join(QStringLiteral("；")));
}

QStringList PatchAppGUI::config_notes() const {
    QStringList notes;
    if (config_location.beside_patch) {
        notes.append(QString::fromStdString(config_beside_patch_note(
            path_to_utf8(std::filesystem::path(config_location.folder).make_preferred()))));
    }
    if (!config_data.found) {
        notes.append(QStringLiteral(
            "未找到补丁配置：当前文件夹和程序所在文件夹都没有 patch_app_config.json。"
            "请把本程序放到补丁所在文件夹中。"));
    }
    if (config_data.load_error) {
        notes.append(QStringLiteral("读取补丁配置失败: ") +
                     QString::fromStdString(*config_data.load_error));
    }
    for (const RefusedDefault& refused : located_refused_defaults(config_data, config_location)) {
        notes.append(QString::fromStdString(refused_default_note(refused)));
    }
    return notes;
}

PatchConfig PatchAppGUI::load_config() {
    return patch_app::load_config(config_location.file);
}

void PatchAppGUI::create_widgets(const QString& background) {
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    title_label = new QLabel(patch_title, root);
    title_label->setObjectName(QStringLiteral("title_label"));
    // texts from the configuration, file names and errors are shown as typed, never as markup
    title_label->setTextFormat(Qt::PlainText);
    title_label->setFont(window_font(18, true));
    set_text_colour(title_label, QStringLiteral("#333333"));
    add_padded(column, title_label, QMargins(0, 15, 0, 10), Qt::AlignHCenter);

    auto* group = new QGroupBox(QStringLiteral("补丁配置"), root);
    group->setObjectName(QStringLiteral("config_group"));
    set_background(group, background);
    // 10 px from the title line above it, 20 px to the bar below: the title's and the bar's own
    add_padded(column, group, QMargins(20, 0, 20, 0));

    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(15, 10, 15, 10);
    grid->setSpacing(0);
    struct FieldRow {
        const char* name;
        QString label;
        BoundValue<QString>* value;
        bool masked;
        void (PatchAppGUI::*browse)();
    };
    const FieldRow rows[] = {
        {"key", QStringLiteral("解密密码:"), &key_var, true, nullptr},
        {"patch_file", QStringLiteral("补丁文件:"), &patch_file_var, false,
         &PatchAppGUI::browse_patch_file},
        {"source_dir", QStringLiteral("源数据目录:"), &source_dir_var, false,
         &PatchAppGUI::browse_source_dir},
        {"target_dir", QStringLiteral("MOD输出目录:"), &target_dir_var, false,
         &PatchAppGUI::browse_target_dir},
    };
    int row_index = 0;
    for (const FieldRow& row : rows) {
        const QString name = QString::fromLatin1(row.name);
        auto* label = new QLabel(row.label, group);
        label->setObjectName(name + QStringLiteral("_label"));
        label->setFont(window_font(10));
        label->setContentsMargins(5, 8, 5, 8);
        grid->addWidget(label, row_index, 0, Qt::AlignRight | Qt::AlignVCenter);

        QLineEdit* entry = make_entry(group, name + QStringLiteral("_entry"), 50);
        if (row.masked) {
            entry->setEchoMode(QLineEdit::Password);
        }
        auto* entry_cell = new QHBoxLayout;
        entry_cell->setContentsMargins(5, 0, 5, 0);
        entry_cell->addWidget(entry);
        grid->addLayout(entry_cell, row_index, 1, Qt::AlignVCenter);
        BoundValue<QString>* value = row.value;
        value->bind([entry](const QString& text) { entry->setText(text); });
        connect(entry, &QLineEdit::textChanged,
                [value](const QString& text) { value->take_from_view(text); });
        // an entry would otherwise take a dropped file's address as text
        entry->installEventFilter(this);
        if (row.value == &source_dir_var) {
            source_dir_entry = entry;
            // a folder the user typed is never replaced by one found
            connect(entry, &QLineEdit::textEdited, this, [this] { source_dir_typed = true; });
        } else if (row.value == &target_dir_var) {
            target_dir_entry = entry;
        }

        if (row.browse != nullptr) {
            QPushButton* browse = make_themed_button(group, name + QStringLiteral("_browse_btn"),
                                                     QStringLiteral("浏览..."), 8);
            auto* browse_cell = new QHBoxLayout;
            browse_cell->setContentsMargins(5, 0, 5, 0);
            browse_cell->addWidget(browse);
            grid->addLayout(browse_cell, row_index, 2, Qt::AlignVCenter);
            connect(browse, &QPushButton::clicked, this, row.browse);
        }
        ++row_index;
    }
    // The grid keeps its natural width at the group's left edge.
    grid->setColumnStretch(3, 1);

    progress_bar = new QProgressBar(root);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    // tenths of a percent: a multi-gigabyte output moves the bar between whole percents
    progress_bar->setRange(0, 1000);
    progress_bar->setTextVisible(false);
    progress_var.bind([this](double percent) {
        progress_bar->setValue(static_cast<int>(std::lround(percent * 10.0)));
    });
    add_padded(column, progress_bar, QMargins(20, 20, 20, 5));

    auto* button_row = new QHBoxLayout;
    button_row->setContentsMargins(0, 10, 0, 10);
    button_row->setSpacing(0);
    apply_btn = make_plain_button(root, QStringLiteral("apply_btn"), QStringLiteral("生 成 MOD"),
                                  window_font(11, true), 20, 2, QStringLiteral("#4CAF50"));
    exit_btn = make_plain_button(root, QStringLiteral("exit_btn"), QStringLiteral("退 出"),
                                 window_font(10), 15, 2, QStringLiteral("#f44336"));
    button_row->addStretch(1);
    button_row->addSpacing(15);
    button_row->addWidget(apply_btn);
    button_row->addSpacing(30);
    button_row->addWidget(exit_btn);
    button_row->addSpacing(15);
    button_row->addStretch(1);
    column->addLayout(button_row);
    connect(apply_btn, &QPushButton::clicked, this, &PatchAppGUI::start_apply_patch);
    // as closing the window does: during a run it asks first
    connect(exit_btn, &QPushButton::clicked, root, &QWidget::close);

    readme_text = new QPlainTextEdit(root);
    readme_text->setObjectName(QStringLiteral("readme_text"));
    readme_text->setFont(window_font(10));
    readme_text->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    readme_text->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background-color: #ffffff; border: 1px solid black; }"));
    readme_text->setPlainText(QStringLiteral("加载中..."));
    readme_text->setReadOnly(true);
    readme_text->viewport()->installEventFilter(this);
    add_padded(column, readme_text, QMargins(20, 10, 20, 10), {}, 1);

    status_bar = new StatusLine(root);
    status_bar->setObjectName(QStringLiteral("status_bar"));
    status_bar->setFont(window_font(9));
    status_bar->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    status_bar->setLineWidth(1);
    status_bar->setMargin(1);
    status_bar->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    set_background(status_bar, QStringLiteral("#e0e0e0"));
    status_var.bind([this](const QString& text) { status_bar->show_text(text); });
    column->addWidget(status_bar);

    // Widgets that take no drops pass them up to the window.
    root->setAcceptDrops(true);
    root->installEventFilter(this);
}

void PatchAppGUI::check_readme() {
    readme_text->setReadOnly(false);
    readme_text->clear();
    const std::string readme_path = beside_config(config_location, "readme.txt");
    if (!QFileInfo::exists(QString::fromStdString(readme_path))) {
        // The row keeps its share of the height, so the status bar stays at the bottom.
        readme_text->hide();
        return;
    }
    QString text;
    QString error;
    if (read_utf8_text(readme_path, text, error)) {
        readme_text->setPlainText(text);
    } else {
        readme_text->setPlainText(QStringLiteral("读取 readme.txt 失败: ") + error);
    }
    readme_text->setReadOnly(true);
    readme_text->show();
}

void PatchAppGUI::browse_patch_file() {
    const QString chosen = choose_file(root, QStringLiteral("选择补丁文件"),
                                       QStringLiteral("DAT files (*.dat);;All files (*.*)"));
    if (!chosen.isEmpty()) {
        patch_file_var.set(chosen);
    }
}

void PatchAppGUI::browse_source_dir() {
    const QString chosen =
        choose_folder(root, QStringLiteral("选择源数据目录"), source_browse_start);
    if (!chosen.isEmpty()) {
        source_dir_var.set(chosen);
    }
}

void PatchAppGUI::browse_target_dir() {
    const QString chosen = choose_folder(root, QStringLiteral("选择目标输出目录"), QString());
    if (!chosen.isEmpty()) {
        target_dir_var.set(chosen);
    }
}

bool PatchAppGUI::eventFilter(QObject* watched, QEvent* event) {
    if (watched == root && event->type() == QEvent::Close) {
        return handle_close(event);
    }
    if (watched == root && event->type() == QEvent::ChildPolished && quit_question != nullptr) {
        // A box that opens while the question is open is the run's outcome, about to show: the
        // question goes first.
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child != quit_question && qobject_cast<QMessageBox*>(child) != nullptr) {
            close_quit_question();
        }
    }
    return handle_drop(watched, event) || QObject::eventFilter(watched, event);
}

bool PatchAppGUI::handle_close(QEvent* event) {
    if (run_thread == nullptr) {
        return false;
    }
    const bool stop = !closing && confirm_stop();
    // The run may have ended while the question was open: there is nothing left to stop.
    if (stop && run_thread == nullptr) {
        return false;
    }
    // the window closes once the run has stopped
    event->ignore();
    if (stop) {
        closing = true;
        exit_btn->setEnabled(false);
        status_var.set(QStringLiteral("正在停止生成..."));
        run_thread->request_stop();
    }
    return true;
}

bool PatchAppGUI::confirm_stop() {
    QMessageBox box(QMessageBox::Question, QStringLiteral("确认退出"),
                    QStringLiteral("正在生成 MOD。退出将停止生成：已写好的输出文件保持完整，"
                                   "未写完的不会留下。\n确定要停止生成并退出吗？"),
                    QMessageBox::NoButton, root);
    box.setTextFormat(Qt::PlainText);
    QPushButton* stop = box.addButton(QStringLiteral("停止生成并退出"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("继续生成"), QMessageBox::RejectRole);
    box.setDefaultButton(stop);
    quit_question = &box;
    box.exec();
    quit_question = nullptr;
    return box.clickedButton() == stop;
}

void PatchAppGUI::close_quit_question() {
    if (quit_question != nullptr) {
        // unanswered: neither stop nor quit
        quit_question->reject();
    }
}

bool PatchAppGUI::handle_drop(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) {
        return false;
    }
    // QDragEnterEvent and QDragMoveEvent are drop events too
    auto* drop_event = static_cast<QDropEvent*>(event);
    const QMimeData* data = drop_event->mimeData();
    if (data == nullptr || !data->hasUrls()) {
        return false;  // text dragged between the entries stays theirs
    }
    const DropSpot spot = watched == source_dir_entry   ? DropSpot::source_dir
                          : watched == target_dir_entry ? DropSpot::target_dir
                                                        : DropSpot::elsewhere;
    // A path dropped now would look as if it changed the run in progress, which took its
    // inputs at its start.
    const PathDrop drop = apply_btn->isEnabled() ? interpret_drop(*data, spot) : PathDrop{};
    if (drop.field == DropField::none) {
        drop_event->ignore();
        return true;
    }
    drop_event->setDropAction(Qt::CopyAction);
    drop_event->accept();
    if (type == QEvent::Drop) {
        fill_field(drop);
    }
    return true;
}

void PatchAppGUI::fill_field(const PathDrop& drop) {
    switch (drop.field) {
        case DropField::patch_file:
            patch_file_var.set(drop.path);
            break;
        case DropField::source_dir:
            source_dir_var.set(drop.path);
            break;
        case DropField::target_dir:
            target_dir_var.set(drop.path);
            break;
        case DropField::none:
            break;
    }
}

QString PatchAppGUI::other_configuration_note() const {
    const QString note = QStringLiteral("注意：补丁所在文件夹有自己的 patch_app_config.json，");
    if (!config_data.found) {
        return note + QStringLiteral("但本程序只读取当前文件夹或程序所在文件夹的配置。");
    }
    if (config_location.beside_program) {
        return note + QStringLiteral("当前使用的是程序所在文件夹的配置。");
    }
    return QStringLiteral(
        "注意：补丁所在文件夹有自己的 patch_app_config.json，"
        "当前使用的是本文件夹的配置。");
}

void PatchAppGUI::take_start_arguments(const std::vector<std::string>& arguments) {
    const StartArguments start = interpret_start_arguments(arguments);
    if (start.path.field == DropField::patch_file) {
        // as if started in the patch's folder: its configuration, readme and defaults
        if (const auto beside = config_beside_patch(
                config_location, path_from_utf8(start.path.path.toStdString()))) {
            config_location = *beside;
            config_data = load_config();
            show_config();
            check_readme();
        }
    }
    fill_field(start.path);
    // the configuration's notes first: they matter more than any argument
    QStringList notes = config_notes();
    if (!start.ignored.isEmpty()) {
        QStringList shown;
        for (const QString& argument : start.ignored) {
            shown.append(argument.contains(QLatin1Char(' ')) || argument.isEmpty()
                             ? QLatin1Char('"') + argument + QLatin1Char('"')
                             : argument);
        }
        notes.append(QStringLiteral("已忽略启动参数: ") + shown.join(QLatin1Char(' ')));
    }
    if (start.path.field == DropField::patch_file) {
        // A patch dropped from another distribution would otherwise run with this one's checks.
        const QDir patch_folder = QFileInfo(start.path.path).absoluteDir();
        const QDir config_folder(QString::fromStdString(path_to_utf8(config_location.folder)));
        if (patch_folder.canonicalPath() != config_folder.canonicalPath() &&
            patch_folder.exists(QString::fromUtf8(kConfigFileName))) {
            notes.append(other_configuration_note());
        }
    }
    if (!notes.isEmpty()) {
        status_var.set(notes.join(QStringLiteral("；")));
    }
}

void PatchAppGUI::start_apply_patch() {
    if (!apply_btn->isEnabled() || run_thread != nullptr) {
        return;  // a run is in progress
    }
    apply_btn->setEnabled(false);
    run_started = true;
    progress_var.set(0.0);
    // Widgets belong to this thread, so the run's inputs are copied here, once.
    RunInputs inputs{patch_file_var.get().toStdString(), source_dir_var.get().toStdString(),
                     target_dir_var.get().toStdString(), key_var.get().toStdString()};
    run_thread = new RunThread(std::move(inputs), config_data, this);
    connect_reporter(run_thread->reporter());
    connect(run_thread, &QThread::finished, this, &PatchAppGUI::end_run);
    if (!start_thread(*run_thread)) {
        // never started, so there is nothing to wait for
        delete run_thread;
        apply_btn->setEnabled(true);
        show_message(QMessageBox::Critical, QStringLiteral("错误"),
                     QStringLiteral("无法开始生成，请关闭一些程序后重试。"));
    }
}

void PatchAppGUI::look_for_sources() {
    if (source_search.joinable() || !find_sources) {
        return;
    }
    const std::optional<SourceSearchRequest> request = source_search_request(
        config_data, path_from_utf8(source_dir_var.get().toStdString()), config_location.folder);
    if (!request) {
        return;
    }
    searched_source_dir = source_dir_var.get();
    // the walk may take a while; the window goes on meanwhile
    source_search =
        std::jthread([this, request = *request, finder = find_sources](std::stop_token stop) {
            SourceSearchResult result = finder(request, stop);
            if (stop.stop_requested()) {
                return;
            }
            QMetaObject::invokeMethod(
                this, [this, result = std::move(result)] { take_found_sources(result); },
                Qt::QueuedConnection);
        });
}

void PatchAppGUI::take_found_sources(const SourceSearchResult& result) {
    if (result.folders.empty()) {
        return;
    }
    // the user's own choice stands, and so does the field a run has taken
    if (source_dir_typed || run_started || source_dir_var.get() != searched_source_dir) {
        return;
    }
    const std::string folder =
        path_to_utf8(std::filesystem::path(result.folders.front()).make_preferred());
    source_dir_var.set(QString::fromStdString(folder));
    source_browse_start = QString::fromStdString(folder);
    const QString note = QString::fromStdString(found_sources_note(result.folders.size(), folder));
    const QString ready = QStringLiteral("准备就绪...");
    status_var.set(status_var.get() == ready ? note
                                             : status_var.get() + QStringLiteral("；") + note);
}

void PatchAppGUI::connect_reporter(QueuedRunReporter& reporter) {
    // queued: the reporter is called on the run's thread, the widgets live on this one
    connect(&reporter, &QueuedRunReporter::status_updated, this, &PatchAppGUI::show_status,
            Qt::QueuedConnection);
    connect(&reporter, &QueuedRunReporter::progress_updated, this, &PatchAppGUI::show_progress,
            Qt::QueuedConnection);
    connect(
        &reporter, &QueuedRunReporter::error_shown, this,
        [this](const QString& title, const QString& message) {
            show_message(QMessageBox::Critical, title, message);
        },
        Qt::QueuedConnection);
    connect(
        &reporter, &QueuedRunReporter::info_shown, this,
        [this](const QString& title, const QString& message) {
            show_message(QMessageBox::Information, title, message);
        },
        Qt::QueuedConnection);
    connect(
        &reporter, &QueuedRunReporter::failure_shown, this,
        [this](const QString& title, const QString& message, const QString& advice,
               const QString& details) {
            show_message(QMessageBox::Critical, title, message, advice, details);
        },
        Qt::QueuedConnection);
    connect(
        &reporter, &QueuedRunReporter::success_shown, this,
        [this](const QString& title, const QString& message, const QString& note) {
            show_message(QMessageBox::Information, title, message, note);
        },
        Qt::QueuedConnection);
    connect(
        &reporter, &QueuedRunReporter::success_notes_shown, this,
        [this](const QString& title, const QString& message, const QString& saved_to,
               const QString& next_step, const QString& folder) {
            QStringList notes{saved_to, next_step};
            notes.removeAll(QString());
            show_message(QMessageBox::Information, title, message, notes.join(QLatin1Char('\n')),
                         {}, folder);
        },
        Qt::QueuedConnection);
    connect(
        &reporter, &QueuedRunReporter::run_finished, this, [this] { apply_btn->setEnabled(true); },
        Qt::QueuedConnection);
    connect(
        &reporter, &QueuedRunReporter::replace_asked, this,
        [this, asked = QPointer<QueuedRunReporter>(&reporter)](
            qulonglong count, const QStringList& names, const QString& folder) {
            const ReplaceAnswer answer = confirm_replace(count, names, folder);
            if (asked != nullptr) {
                asked->answer_replace(answer);
            }
        },
        Qt::QueuedConnection);
}

ReplaceAnswer PatchAppGUI::confirm_replace(qulonglong count, const QStringList& names,
                                           const QString& folder) {
    std::vector<std::string> listed;
    for (const QString& name : names) {
        listed.push_back(name.toStdString());
    }
    const ReplaceQuestionText text =
        replace_question_text(static_cast<std::size_t>(count), listed, folder.toStdString());
    QMessageBox box(QMessageBox::Question, QString::fromStdString(text.title),
                    QString::fromStdString(text.message), QMessageBox::NoButton, root);
    box.setTextFormat(Qt::PlainText);
    QPushButton* replace = box.addButton(QStringLiteral("替换"), QMessageBox::AcceptRole);
    QPushButton* keep = box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    // the user's files are kept unless they choose otherwise
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    replace_question = &box;
    box.exec();
    replace_question = nullptr;
    return box.clickedButton() == replace ? ReplaceAnswer::replace : ReplaceAnswer::cancel;
}

void PatchAppGUI::show_status(const QString& text) {
    status_var.set(text);
}

void PatchAppGUI::show_progress(double fraction) {
    progress_var.set(fraction * 100.0);
}

void PatchAppGUI::show_message(QMessageBox::Icon icon, const QString& title, const QString& message,
                               const QString& informative, const QString& details,
                               const QString& folder) {
    QMessageBox box(icon, title, message, QMessageBox::Ok, root);
    box.setTextFormat(Qt::PlainText);
    if (!informative.isEmpty()) {
        box.setInformativeText(informative);
        // as typed too: the format set above is the main text's alone, and a name may look like
        // markup
        if (auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
            label->setTextFormat(Qt::PlainText);
        }
    }
    if (!details.isEmpty()) {
        // plain text that the reader can select and copy for the patch's author
        box.setDetailedText(details);
    }
    QPushButton* open = nullptr;
    if (!folder.isEmpty()) {
        open = box.addButton(QString::fromUtf8(kOpenOutputFolder), QMessageBox::ActionRole);
        // Return still only closes the box
        box.setDefaultButton(QMessageBox::Ok);
    }
    ++boxes_open;
    box.exec();
    --boxes_open;
    if (open != nullptr && box.clickedButton() == open && !open_folder(folder)) {
        status_var.set(QString::fromStdString(open_folder_failed(folder.toStdString())));
    }
    close_if_quitting();
}

void PatchAppGUI::close_if_quitting() {
    // a quit waits for the run to end and for its outcome to be read
    if (closing && run_thread == nullptr && boxes_open == 0) {
        root->close();
    }
}

void PatchAppGUI::end_run() {
    close_quit_question();
    if (replace_question != nullptr) {
        // the run stopped while it asked: nothing is left to replace
        replace_question->reject();
    }
    if (run_thread != nullptr) {
        run_thread->deleteLater();
        run_thread = nullptr;
    }
    close_if_quitting();
}

}  // namespace patch_app
