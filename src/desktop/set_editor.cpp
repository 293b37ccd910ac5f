// The backup set editor: the form, the pickers, the checks and questions before a save, and the store on a
// worker thread (HalvaneApp::store_job), opened by the set editing part (set_editing.h).
#include "desktop/set_editor.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "core/capture/crypto.h"
#include "core/scheduling/schedules.h"
#include "core/shell/image_target.h"
#include "desktop/app.h"
#include "desktop/form_parts.h"
#include "desktop/page_parts.h"
#include "util/errors.h"
#include "util/ids.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

// These four type and destination labels, and the two scope labels below, are both the text on
// screen and the values the code compares: refresh_fields and form test currentText() against
// them. A changed wording must go through the constant, or the comparison falls to its other
// branch.
constexpr const char* FILES_LABEL = "Files and folders";
constexpr const char* IMAGE_LABEL = "Disk image";
constexpr const char* CLOUD_LABEL = "Halvane cloud";
constexpr const char* LOCAL_LABEL = "Local folder";
constexpr const char* SYSTEM_SCOPE_LABEL = "Windows system image";
constexpr const char* VOLUME_SCOPE_LABEL = "Selected volume";
constexpr const char* MASK = "•";
// The schedule a new set starts with, also used when a stored record has no schedule text. It has
// the stored form days:<list>:<hour>:<minute>, which schedule_prefill splits at the colons into
// exactly four parts.
constexpr const char* ALL_DAYS = "days:mon,tue,wed,thu,fri,sat,sun:02:00";

// Pairs the text shown in the combo box with the mode word kept in the record. snapshot_label and
// snapshot_mode translate in the two directions by walking the same table, so a new choice needs
// one new row here.
struct SnapshotChoice {
    const char* label;
    const char* mode;
};
// The first row doubles as the default: snapshot_label falls back to it, and a new set starts with
// its label. Its mode has to stay "auto" to agree with the fallback in snapshot_mode.
constexpr SnapshotChoice SNAPSHOT_CHOICES[] = {
    {"Automatic (recommended)", "auto"},
    {"Require Windows snapshot", "required"},
    {"Checked file capture only", "off"},
};
// Matched by position with DAY_NAMES and the _days boxes: box i shows DAY_LABELS[i] and stands for
// DAY_NAMES[i]. Reordering one of them alone would save a different day from the one ticked.
constexpr const char* DAY_LABELS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

const char* EDITING_NOTE =
    "The backup type and destination stay fixed; sources, image scope, schedule, retention and protection can be "
    "changed.";
const char* SCOPE_NOTE =
    "System images include Windows and its critical boot/recovery volumes, not a sector-by-sector clone of every "
    "partition. Windows asks for administrator approval when needed. Native imaging cannot be paused; cancel stops "
    "after imaging finishes, before upload.";
const char* TARGET_NOTE =
    "Use another drive root (E:\\), not E:\\Backups, or a writable UNC share. Cloud images still need local staging "
    "space. Windows manages local image history; reusing a network destination may overwrite its prior image.";
const char* RELIABILITY_NOTE =
    "Windows requests administrator approval when a required snapshot is needed. Busy files retry 3 times and are "
    "reported if still unreadable; other files continue. Live database files are skipped by default, even with VSS. "
    "Use native exports for reliable database recovery.";
const char* FIREBIRD_NOTE =
    "Creates a temporary, unencrypted .FBK export locally, then applies your cloud encryption setting. Does not stop "
    "or overwrite the database. Restored .FBK exports must be restored using Firebird tools; test recovery "
    "separately.";
const char* RETRY_NOTE =
    "Retries use exponential backoff with a small random delay and survive app restarts. Cancellation, quota, "
    "access/password and configuration errors need your attention and are not retried. The PC must stay awake and "
    "signed in.";
const char* RETENTION_NOTE =
    "Cleanup runs after a successful backup. The latest complete image is always kept. Local images use verified "
    "Halvane archives; Windows staging history is managed by Windows and needs additional disk space.";
const char* PASSWORD_NOTE =
    "Leave both fields blank to keep the current key. Changing the password protects future runs with a NEW key. "
    "Older restore points still require their OLD password: save it somewhere safe before changing.";

QString q(const std::string& text) { return QString::fromStdString(text); }
std::string s(const QString& text) { return text.toStdString(); }

// Keeps empty parts, so a text with n separators gives n + 1 parts: "mon,,fri" gives "mon", "" and
// "fri", and an empty text gives one empty part. schedule_prefill relies on this when it checks
// for exactly four parts.
std::vector<std::string> split_text(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// An unknown stored mode is shown as the first choice. Saving the form afterwards then writes
// "auto", because form() reads the mode back from the label on screen.
QString snapshot_label(const std::string& mode) {
    for (const auto& choice : SNAPSHOT_CHOICES)
        if (mode == choice.mode) return choice.label;
    return SNAPSHOT_CHOICES[0].label;
}

std::string snapshot_mode(const QString& label) {
    for (const auto& choice : SNAPSHOT_CHOICES)
        if (label == choice.label) return choice.mode;
    return "auto";
}

QStringList all_labels(const auto& choices) {
    QStringList labels;
    for (const auto& choice : choices) labels << choice.label;
    return labels;
}

// A Windows drive path that is not the drive root itself ("E:\Backups"): the image tool cannot write there.
std::optional<QString> drive_of_ordinary_folder(const QString& path) {
    // isLetter() also accepts letters outside ASCII, so the code point is limited to 127 as well.
    // Paths too short for a drive prefix, and UNC shares, which begin with a slash, leave here
    // with no value and are used as chosen.
    if (path.size() < 2 || !path.at(0).isLetter() || path.at(0).unicode() > 127 || path.at(1) != ':') return {};
    if (path.startsWith("\\\\")) return {};
    // Trailing slashes of both kinds are stripped before the comparison, since Qt's folder dialog
    // returns forward slashes. "E:/" becomes "E:", equals the drive and counts as a root;
    // "E:/Backups/" becomes "E:/Backups", differs, and the function returns "E:".
    QString bare = path;
    while (bare.endsWith('\\') || bare.endsWith('/')) bare.chop(1);
    const QString drive = path.left(2);
    if (bare == drive) return {};
    return drive;
}

// A button of the form. The dialog rules of the theme give every push button in a dialog a minimum width and
// padding, which would widen a RoundedButton beyond its painted face; the button's own rule lifts them.
RoundedButton* editor_button(QObject* context, QWidget* parent, const QString& text, std::function<void()> command,
                             bool secondary = true) {
    RoundedButton* button = make_button(context, parent, text, std::move(command), secondary);
    button->setStyleSheet("QPushButton { min-width: 0px; padding: 0px; border: none; }");
    return button;
}

}  // namespace

// Turns a stored schedule text into the ticked days and the time of the form. Three stored forms
// are understood: days:, daily: and weekly:. The time itself contains a colon, so it comes out of
// the split as two parts and is joined again. The text is not checked here beyond its shape.
SchedulePrefill schedule_prefill(const std::string& schedule) {
    const std::vector<std::string> all(DAY_NAMES.begin(), DAY_NAMES.end());
    const auto parts = split_text(schedule, ':');
    // For example "days:mon,fri:21:30" splits into "days", "mon,fri", "21" and "30", which gives
    // the days mon and fri and the time "21:30".
    if (schedule.starts_with("days:") && parts.size() == 4)
        return {split_text(parts[1], ','), parts[2] + ":" + parts[3]};
    // The prefix "daily:" is six characters long, so "daily:02:00" leaves "02:00", with every day
    // ticked.
    if (schedule.starts_with("daily:")) return {all, schedule.substr(6)};
    if (schedule.starts_with("weekly:") && parts.size() == 4) {
        // The day is cut to three letters and put in lower case to match the names used by the day
        // boxes: "weekly:Monday:02:00" gives "mon" and "02:00".
        std::string day = parts[1].substr(0, 3);
        std::transform(day.begin(), day.end(), day.begin(), [](unsigned char c) { return std::tolower(c); });
        return {{day}, parts[2] + ":" + parts[3]};
    }
    // Reached by "manual" and by text in no known form. The day boxes and the time then hold a
    // usable default if the user ticks "Run automatically".
    return {all, "02:00"};
}

// ---- Pickers --------------------------------------------------------------------------------------------------

SetEditor::Pickers SetEditor::native_pickers() {
    // The form opens its file dialogs through these three functions, so a caller can put others in
    // their place without touching the form. Qt returns an empty string or an empty list when the
    // user cancels, and a replacement has to do the same.
    Pickers native;
    native.folder = [](QWidget* parent, const QString& title) {
        return QFileDialog::getExistingDirectory(parent, title);
    };
    native.files = [](QWidget* parent) { return QFileDialog::getOpenFileNames(parent); };
    native.gbak = [](QWidget* parent) {
        return QFileDialog::getOpenFileName(parent, QString(), QString(), "Firebird backup utility (gbak.exe)");
    };
    return native;
}

// ---- Building -------------------------------------------------------------------------------------------------

SetEditor::SetEditor(HalvaneApp& app, std::optional<BackupSet> existing, QWidget* parent)
    : QDialog(parent), _app(app), _existing(std::move(existing)) {
    // A new set works from a default-constructed record, so the code below can read record in both
    // cases; its values count only where edit is true.
    const bool edit = editing();
    const BackupSet record = edit ? *_existing : BackupSet();
    setWindowTitle(edit ? "Edit backup set" : "New backup set");
    fill_background(this, QColor(COLORS.bg));
    setSizeGripEnabled(true);

    const double scale = app.ui_scale();
    // primaryScreen() can be null when no screen is attached; the size of a common full HD screen
    // then stands in for it.
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize area = screen ? screen->size() : QSize(1920, 1080);
    // The window wants 800 scaled pixels each way but leaves a margin to the screen edges, and its
    // height does not go below 440 scaled pixels. At scale 1.5 on a 1366 by 768 screen, the width
    // is min(1200, 1286) = 1200 and the height is min(1200, max(660, 648)) = 660.
    const int width = std::min(static_cast<int>(800 * scale), area.width() - 80);
    const int height =
        std::min(static_cast<int>(800 * scale), std::max(static_cast<int>(440 * scale), area.height() - 120));
    resize(width, height);
    // Capped by the size just computed, so the minimum cannot exceed the opening size on a small
    // screen. In the example above it is 960 by 660.
    setMinimumSize(std::min(static_cast<int>(640 * scale), width), std::min(static_cast<int>(440 * scale), height));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    fill_background(_scroll, QColor(COLORS.bg));
    fill_background(_scroll->viewport(), QColor(COLORS.bg));
    auto* body = new QWidget();
    fill_background(body, QColor(COLORS.bg));
    auto* body_column = new QVBoxLayout(body);
    body_column->setContentsMargins(38, 24, 38, 24);
    body_column->setSpacing(0);
    _scroll->setWidget(body);
    column->addWidget(_scroll, 1);

    body_column->addWidget(make_label(body, windowTitle(), ui_font(Face::semibold, 20), COLORS.text));
    if (edit) {
        body_column->addSpacing(4);
        body_column->addWidget(_note(body, EDITING_NOTE, 8, 650));
    }
    _name = dialog_entry(body, "Name", edit ? q(record.name()) : QString("Documents & projects"));
    _kind = dialog_combo(body, "Backup type", (edit && record.is_image()) ? IMAGE_LABEL : FILES_LABEL,
                         {FILES_LABEL, IMAGE_LABEL});
    _destination = dialog_combo(body, "Destination", (edit && record.is_local()) ? LOCAL_LABEL : CLOUD_LABEL,
                                {CLOUD_LABEL, LOCAL_LABEL});
    // Both boxes still show the stored values, and refresh_fields and form() read them as usual,
    // but the user cannot change them. save() takes the destination of an existing set from its
    // record.
    if (edit) {
        _kind->setEnabled(false);
        _destination->setEnabled(false);
    }

    // Each builder appends its section to the body, so the order of these calls is the order on
    // screen. All of them must run before refresh_fields, which uses the section names and the
    // field pointers they set.
    _build_sources(body);
    _build_image(body);
    _build_local_target(body);
    _build_reliability(body);
    _build_schedule(body);
    _build_retention(body);
    _build_encryption(body);
    body_column->addStretch(1);

    // The footer: one primary button under the body.
    auto* footer = new Panel(this);
    auto* footer_row = new QHBoxLayout(footer);
    footer_row->setContentsMargins(1, 1, 1, 1);
    _save_text = edit ? "Save changes" : "Create backup set";
    _save = editor_button(
        this, footer, _save_text, [this] { save(); }, false);
    _save->fill_width = true;
    _save->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    footer_row->addWidget(_save);
    auto* footer_frame = new QVBoxLayout();
    footer_frame->setContentsMargins(38, 10, 38, 22);
    footer_frame->addWidget(footer);
    column->addLayout(footer_frame);

    // Connected after the builders have run, so setting the starting values does not call
    // refresh_fields while some fields are still missing. The direct call at the end then brings
    // the form into its first state.
    const auto refresh = [this] { refresh_fields(); };
    connect(_kind, &QComboBox::currentIndexChanged, this, refresh);
    connect(_destination, &QComboBox::currentIndexChanged, this, refresh);
    connect(_image_scope, &QComboBox::currentIndexChanged, this, refresh);
    for (QCheckBox* box : {_run_automatically, _retry, _encrypt, _firebird})
        connect(box, &QCheckBox::toggled, this, refresh);
    refresh_fields();
}

// Adds an empty column to the body and records it under its name, which refresh_fields later uses
// to show it. The body must already have its layout. Qt's parent link owns the widget; _sections
// only points to it.
QWidget* SetEditor::_section(QWidget* body, const std::string& name) {
    auto* section = new QWidget(body);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 8, 0, 0);
    column->setSpacing(0);
    body->layout()->addWidget(section);
    _sections.emplace_back(name, section);
    return section;
}

// Gives null for an unknown name. refresh_fields uses the result without a test, so a name changed
// in a builder has to change there too.
QWidget* SetEditor::section(const std::string& name) const {
    for (const auto& [key, widget] : _sections)
        if (key == name) return widget;
    return nullptr;
}

// The style text comes from one place for all boxes. Callers that want another colour append a
// second QCheckBox rule, which wins because the later of two equal rules applies.
QCheckBox* SetEditor::_check(QWidget* parent, const QString& text, bool on) {
    auto* box = new QCheckBox(text, parent);
    box->setChecked(on);
    box->setFont(ui_font(Face::regular, 9));
    box->setStyleSheet(QString("QCheckBox { background: %1; color: %2; } QCheckBox::indicator { background: %3; "
                               "border: 1px solid %4; width: 14px; height: 14px; } QCheckBox::indicator:checked { "
                               "background: %5; border-color: %5; }")
                           .arg(COLORS.bg, COLORS.text, COLORS.panel, COLORS.line, COLORS.blue2));
    return box;
}

QLabel* SetEditor::_note(QWidget* parent, const QString& text, double points, int wrap) {
    QLabel* label = make_label(parent, text, ui_font(Face::regular, points), COLORS.muted, true);
    // The wrap width is given for scale 1 and grows with the interface: 650 at scale 1.5 allows
    // 975 pixels.
    label->setMaximumWidth(static_cast<int>(wrap * _app.ui_scale()));
    label->setContentsMargins(0, 5, 0, 0);  // set off from the field above it
    return label;
}

void SetEditor::_build_sources(QWidget* body) {
    QWidget* section = _section(body, "Sources");
    QWidget* frame = dialog_labeled_frame(section, "Files and folders to protect");
    _source_list = new QListWidget(frame);
    _source_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _source_list->setFont(ui_font(Face::regular, 9));
    _source_list->setStyleSheet(QString("QListWidget { background: %1; color: %2; border: 1px solid %3; } "
                                        "QListWidget::item:selected { background: %4; color: white; }")
                                    .arg(COLORS.panel, COLORS.text, COLORS.line, COLORS.blue2));
    // The row height is estimated from the font plus six pixels of air, and the list is fixed at
    // three rows; longer lists scroll inside it. A font height of 15 gives rows of 21 and a list
    // of 67 pixels.
    const int row = QFontMetrics(_source_list->font()).height() + 6;
    _source_list->setFixedHeight(row * 3 + 4);
    frame->layout()->addWidget(_source_list);
    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->setSpacing(8);
    buttons->addWidget(editor_button(this, frame, "+ Folder", [this] { add_folder(); }));
    buttons->addWidget(editor_button(this, frame, "+ Files", [this] { add_files(); }));
    buttons->addWidget(editor_button(this, frame, "Remove selected", [this] { remove_selected(); }));
    buttons->addStretch(1);
    // The cast is unchecked: it holds as long as dialog_labeled_frame gives its frame a
    // QVBoxLayout. The other builders depend on the same thing when they add a row to a frame.
    static_cast<QVBoxLayout*>(frame->layout())->addLayout(buttons);
    // Stored sources go through _add_sources like picked ones, so the visible list and _sources
    // are filled together and a source stored twice appears once.
    if (_existing) {
        std::vector<std::string> stored;
        for (const auto& source : _existing->sources()) stored.push_back(source);
        QStringList chosen;
        for (const auto& source : stored) chosen << q(source);
        _add_sources(chosen);
    }
}

void SetEditor::_build_image(QWidget* body) {
    const BackupSet record = _existing.value_or(BackupSet());
    QWidget* section = _section(body, "Image");
    // A new set starts with the system image. For an existing one, a scope other than "system" is
    // shown as the selected volume.
    const bool system = !_existing || record.image_scope() == "system";
    _image_scope = dialog_combo(section, "Image scope", system ? SYSTEM_SCOPE_LABEL : VOLUME_SCOPE_LABEL,
                                {SYSTEM_SCOPE_LABEL, VOLUME_SCOPE_LABEL});
    section->layout()->addWidget(_note(section, SCOPE_NOTE, 8, 650));
    _volume_fields = new QWidget(section);
    _volume = dialog_entry(_volume_fields, "Source volume", _existing ? q(record.volume()) : "C:");
    section->layout()->addWidget(_volume_fields);
    QWidget* frame = dialog_labeled_frame(section, "Disk-image target (another drive or network share)");
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    _disk_target = flat_entry(frame, _existing ? q(record.disk_target()) : QString());
    _disk_target->setAccessibleName("Disk-image target (another drive or network share)");
    row->addWidget(_disk_target, 1);
    row->addWidget(editor_button(this, frame, "Browse", [this] { browse_image_target(); }));
    static_cast<QVBoxLayout*>(frame->layout())->addLayout(row);
    section->layout()->addWidget(_note(section, TARGET_NOTE, 8, 650));
}

void SetEditor::_build_local_target(QWidget* body) {
    QWidget* section = _section(body, "Local target");
    QWidget* frame = dialog_labeled_frame(section, "Local backup destination");
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    _local_target = flat_entry(frame, QString());
    _local_target->setAccessibleName("Local backup destination");
    if (_existing) _local_target->setText(q(_existing->local_target()));
    row->addWidget(_local_target, 1);
    row->addWidget(editor_button(this, frame, "Browse", [this] { browse_local_target(); }));
    static_cast<QVBoxLayout*>(frame->layout())->addLayout(row);
}

void SetEditor::_build_reliability(QWidget* body) {
    const BackupSet record = _existing.value_or(BackupSet());
    QWidget* section = _section(body, "Reliability");
    auto* column = static_cast<QVBoxLayout*>(section->layout());
    // The combo box holds labels only; the stored mode is translated here and back again in
    // form().
    _snapshot = dialog_combo(section, "Open-file protection",
                             _existing ? snapshot_label(record.snapshot_mode()) : SNAPSHOT_CHOICES[0].label,
                             all_labels(SNAPSHOT_CHOICES));
    column->addWidget(_note(section, RELIABILITY_NOTE, 9, 650));
    column->addSpacing(12);
    _firebird = _check(section, "Create native Firebird exports for selected .FDB / .GDB databases",
                       _existing && record.firebird_export());
    column->addWidget(_firebird);

    _firebird_fields = new QWidget(section);
    auto* fields = new QVBoxLayout(_firebird_fields);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(0);
    QWidget* frame = dialog_labeled_frame(_firebird_fields, "Matching gbak.exe path (blank to find automatically)");
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    _gbak = flat_entry(frame, _existing ? q(record.firebird_gbak()) : QString());
    _gbak->setAccessibleName("Matching gbak.exe path (blank to find automatically)");
    row->addWidget(_gbak, 1);
    row->addWidget(editor_button(this, frame, "Choose gbak.exe", [this] { choose_gbak(); }));
    static_cast<QVBoxLayout*>(frame->layout())->addLayout(row);
    _firebird_host =
        dialog_entry(_firebird_fields, "Firebird host (local database: localhost; custom port: server/3050)",
                     _existing ? q(record.firebird_host()) : "localhost");
    _firebird_user = dialog_entry(_firebird_fields, "Database user with backup privileges",
                                  _existing ? q(record.firebird_user()) : "SYSDBA");
    // The field starts empty even when a password is saved. Blank means no change: store_job
    // writes the password only when something was typed, and save() tells the checks whether one
    // is already stored.
    _firebird_password =
        dialog_entry(_firebird_fields,
                     "Database password (Windows Credential Manager; leave blank to keep saved password)", "", MASK);
    fields->addSpacing(6);
    fields->addWidget(_note(_firebird_fields, FIREBIRD_NOTE, 9, 650));
    column->addWidget(_firebird_fields);

    column->addSpacing(10);
    _raw_snapshot = _check(section, "Advanced: include raw database snapshots (UNVERIFIED, not recommended)",
                           _existing && record.allow_raw_database_snapshot());
    _raw_snapshot->setStyleSheet(_raw_snapshot->styleSheet() + QString(" QCheckBox { color: %1; }").arg(COLORS.muted));
    column->addWidget(_raw_snapshot);
}

void SetEditor::_build_schedule(QWidget* body) {
    const BackupSet record = _existing.value_or(BackupSet());
    QWidget* section = _section(body, "Schedule");
    auto* column = static_cast<QVBoxLayout*>(section->layout());
    // The stored text is read directly, and one that is missing or not a string leaves the default
    // in place. "manual" is kept as it is: it clears the "Run automatically" box below, while
    // schedule_prefill supplies the days and the time behind it.
    std::string stored = ALL_DAYS;
    if (const auto schedule = record.stored("schedule"); _existing && schedule && schedule->is_string())
        stored = schedule->get<std::string>();
    const SchedulePrefill prefill = schedule_prefill(stored);

    column->addSpacing(14);
    _run_automatically = _check(section, "Run automatically", stored != "manual");
    _run_automatically->setFont(ui_font(Face::semibold, 9));
    column->addWidget(_run_automatically);

    _schedule_fields = new QWidget(section);
    auto* fields = new QVBoxLayout(_schedule_fields);
    fields->setContentsMargins(0, 8, 0, 0);
    fields->setSpacing(0);
    auto* days = new QHBoxLayout();
    days->setSpacing(12);
    for (std::size_t i = 0; i < _days.size(); ++i) {
        const bool ticked = std::find(prefill.days.begin(), prefill.days.end(), DAY_NAMES[i]) != prefill.days.end();
        _days[i] = _check(_schedule_fields, DAY_LABELS[i], ticked);
        _days[i]->setFont(ui_font(Face::regular, 8));
        _days[i]->setStyleSheet(_days[i]->styleSheet() + QString(" QCheckBox { color: %1; }").arg(COLORS.muted));
        days->addWidget(_days[i]);
    }
    days->addStretch(1);
    fields->addLayout(days);
    fields->addSpacing(12);
    fields->addWidget(make_label(_schedule_fields, "Backup time", ui_font(Face::semibold, 8), COLORS.text));
    fields->addSpacing(6);
    auto* time_row = new QHBoxLayout();
    time_row->setSpacing(10);
    _time = new QLineEdit(q(prefill.time), _schedule_fields);
    _time->setAccessibleName("Backup time");
    _time->setFont(ui_font(Face::regular, 10));
    _time->setAlignment(Qt::AlignCenter);
    _time->setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; padding: 7px 4px; }")
                             .arg(COLORS.panel, COLORS.text, COLORS.line));
    // Wide enough for eight digits of the chosen font plus 16 pixels, which leaves room for HH:MM,
    // the border and the padding at any font size.
    _time->setFixedWidth(QFontMetrics(_time->font()).horizontalAdvance("0") * 8 + 16);
    time_row->addWidget(_time);
    QLabel* hint = make_label(_schedule_fields, "24-hour format (HH:MM)", ui_font(Face::regular, 8), COLORS.muted);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    time_row->addWidget(hint);
    time_row->addStretch(1);
    fields->addLayout(time_row);
    column->addWidget(_schedule_fields);

    column->addSpacing(12);
    // Pausing is kept apart from "Run automatically": it follows the enabled flag of the schedule,
    // so a paused set still shows its days and time and can be resumed with them.
    _pause = _check(section, "Pause automatic runs and retries (keep the schedule)",
                    _existing && !record.schedule().enabled);
    column->addWidget(_pause);
    column->addSpacing(8);
    _retry = _check(section, "Automatically retry temporary failures", !_existing || retry_policy(record).enabled);
    column->addWidget(_retry);

    // For a new set the numbers come from a default-constructed RetryPolicy, so the form's
    // defaults are those of the type and are not repeated here.
    const RetryPolicy policy = _existing ? retry_policy(record) : RetryPolicy{};
    _retry_fields = new QWidget(section);
    _retry_attempts = dialog_entry(_retry_fields, "Maximum retry attempts after the initial run (0–10)",
                                   QString::number(policy.max_attempts));
    _retry_base =
        dialog_entry(_retry_fields, "First retry delay in minutes (1–240)", QString::number(policy.base_minutes));
    _retry_cap = dialog_entry(_retry_fields, "Maximum delay in minutes (1–1440)", QString::number(policy.cap_minutes));
    column->addWidget(_retry_fields);
    column->addSpacing(10);
    column->addWidget(_note(section, RETRY_NOTE, 9, 640));
}

void SetEditor::_build_retention(QWidget* body) {
    const BackupSet record = _existing.value_or(BackupSet());
    QWidget* section = _section(body, "Retention");
    _retention_days = dialog_entry(section, "Retain changed and deleted versions (days)",
                                   _existing ? QString::number(record.retention().days) : "30");
    _retention_versions = dialog_entry(section, "Maximum retained versions / image restore points (0 = no count limit)",
                                       _existing ? QString::number(record.retention().max_versions) : "0");
    section->layout()->addItem(new QSpacerItem(0, 10));
    section->layout()->addWidget(_note(section, RETENTION_NOTE, 9, 640));
}

void SetEditor::_build_encryption(QWidget* body) {
    QWidget* section = _section(body, "Encryption");
    auto* column = static_cast<QVBoxLayout*>(section->layout());
    // True only for an existing set whose encryption mode is "client". Only such a set has a
    // current key that blank password fields could keep, so the note about keeping it is tied to
    // this flag.
    const bool stored_client = _existing && _existing->encryption().mode == "client";
    column->addSpacing(14);
    _encrypt = _check(section, "Encrypt before upload (recommended)", !_existing || stored_client);
    _encrypt->setFont(ui_font(Face::semibold, 9));
    column->addWidget(_encrypt);
    _password_fields = new QWidget(section);
    _password = dialog_entry(
        _password_fields,
        editing() ? "New encryption password" : "Encryption password (stored in Windows Credential Manager)", "", MASK);
    _confirmation = dialog_entry(_password_fields, "Confirm new encryption password", "", MASK);
    if (stored_client) {
        _password_fields->layout()->addItem(new QSpacerItem(0, 8));
        _password_fields->layout()->addWidget(_note(_password_fields, PASSWORD_NOTE, 8, 640));
    }
    column->addWidget(_password_fields);
}

// ---- Showing what applies -------------------------------------------------------------------------------------

void SetEditor::refresh_fields() {
    for (const auto& [name, widget] : _sections) widget->hide();
    const bool files = _kind->currentText() == FILES_LABEL;
    const bool local = _destination->currentText() == LOCAL_LABEL;
    if (files) {
        section("Sources")->show();
        if (local) section("Local target")->show();
        section("Reliability")->show();
        _firebird_fields->setVisible(_firebird->isChecked());
    } else {
        section("Image")->show();
        _volume_fields->setVisible(_image_scope->currentText() == VOLUME_SCOPE_LABEL);
    }
    section("Schedule")->show();
    _schedule_fields->setVisible(_run_automatically->isChecked());
    _retry_fields->setVisible(_retry->isChecked());
    section("Retention")->show();
    if (!local) {
        section("Encryption")->show();
        _password_fields->setVisible(_encrypt->isChecked());
    }
    // The body is given its new height at once, so the scroll range fits the sections now shown.
    if (QWidget* content = _scroll->widget()) content->adjustSize();
}

// ---- Sources and pickers ----------------------------------------------------------------------------------------

void SetEditor::_add_sources(const QStringList& chosen) {
    for (const QString& value : chosen) {
        const std::string text = s(value);
        if (text.empty() || std::find(_sources.begin(), _sources.end(), text) != _sources.end()) continue;
        _sources.push_back(text);
        _source_list->addItem(value);
    }
}

void SetEditor::add_folder() {
    const QString chosen = pickers.folder(this, QString());
    if (!chosen.isEmpty()) _add_sources({chosen});
}

void SetEditor::add_files() { _add_sources(pickers.files(this)); }

void SetEditor::remove_selected() {
    std::vector<int> rows;
    for (const QListWidgetItem* item : _source_list->selectedItems()) rows.push_back(_source_list->row(item));
    // Sorting through the reverse iterators puts the highest row first. Removing rows 1 and 3 in
    // the order 3, 1 leaves row 1 where it was; in rising order, the old row 3 would have moved to
    // 2 before its turn.
    std::sort(rows.rbegin(), rows.rend());
    for (int row : rows) {
        // takeItem hands the item over to the caller, so it has to be deleted here. The matching
        // entry of _sources goes in the same step to keep the two lists aligned.
        delete _source_list->takeItem(row);
        _sources.erase(_sources.begin() + row);
    }
}

void SetEditor::browse_image_target() {
    QString chosen = pickers.folder(this, "Select a backup drive root (E:\\) or a UNC network folder");
    if (chosen.isEmpty()) return;
    // Choosing E:/Backups asks whether to use E:\WindowsImageBackup instead. Yes puts the drive
    // root "E:\" in the field; No returns and leaves the earlier target as it was. A drive root or
    // a network share is taken without a question.
    if (const auto drive = drive_of_ordinary_folder(chosen)) {
        if (!_ask("Windows image destination", QString("Windows cannot save an image to an ordinary local folder. "
                                                       "Use %1\\WindowsImageBackup instead?")
                                                   .arg(*drive)))
            return;
        chosen = *drive + "\\";
    }
    _disk_target->setText(chosen);
}

void SetEditor::browse_local_target() {
    const QString chosen = pickers.folder(this, QString());
    if (!chosen.isEmpty()) _local_target->setText(chosen);
}

void SetEditor::choose_gbak() {
    _gbak->clear();
    _gbak->setText(pickers.gbak(this));
}

// ---- Messages ---------------------------------------------------------------------------------------------------

void SetEditor::_message(int icon, const QString& title, const QString& text) {
    auto* box = new QMessageBox(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
    // The modal call runs its own event loop, in which the editor can be destroyed and take its
    // child box with it. The guard then becomes null, and the box is not touched again.
    QPointer<QMessageBox> guard(box);
    _app.dialogs().run_modal(*box);
    if (guard) guard->deleteLater();
}

bool SetEditor::_ask(const QString& title, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
    QPointer<QMessageBox> guard(box);
    _app.dialogs().run_modal(*box);
    // Only a click on Yes counts as consent. No, closing the box, or the box being destroyed
    // during the modal call all give false, so the caller stops.
    const bool yes = guard && guard->standardButton(guard->clickedButton()) == QMessageBox::Yes;
    if (guard) guard->deleteLater();
    return yes;
}

// ---- Saving -----------------------------------------------------------------------------------------------------

SetForm SetEditor::form() const {
    SetForm form;
    form.name = s(_name->text());
    form.kind = _kind->currentText() == IMAGE_LABEL ? "disk_image" : "files";
    form.destination = _destination->currentText() == LOCAL_LABEL ? "local" : "cloud";
    form.sources = _sources;
    form.image_scope = _image_scope->currentText() == VOLUME_SCOPE_LABEL ? "volume" : "system";
    form.volume = s(_volume->text());
    form.disk_target = s(_disk_target->text());
    form.local_target = s(_local_target->text());
    form.snapshot_mode = snapshot_mode(_snapshot->currentText());
    form.firebird_export = _firebird->isChecked();
    form.firebird_gbak = s(_gbak->text());
    form.firebird_host = s(_firebird_host->text());
    form.firebird_user = s(_firebird_user->text());
    form.firebird_password = s(_firebird_password->text());
    form.allow_raw_database_snapshot = _raw_snapshot->isChecked();
    form.run_automatically = _run_automatically->isChecked();
    form.days.clear();
    for (std::size_t i = 0; i < _days.size(); ++i)
        if (_days[i]->isChecked()) form.days.push_back(DAY_NAMES[i]);
    form.time = s(_time->text());
    form.pause_automatic_runs = _pause->isChecked();
    form.retry_enabled = _retry->isChecked();
    form.retry_max_attempts = s(_retry_attempts->text());
    form.retry_base_minutes = s(_retry_base->text());
    form.retry_cap_minutes = s(_retry_cap->text());
    form.retention_days = s(_retention_days->text());
    form.retention_max_versions = s(_retention_versions->text());
    form.encrypt = _encrypt->isChecked();
    form.password = s(_password->text());
    form.confirmation = s(_confirmation->text());
    return form;
}

// Runs on the user-interface thread up to the hand-over to the worker: refuse when busy, gather
// the request, check the basics, ask about a password change, check the options, then take the
// saving ticket. A return before the ticket leaves the editor open with its entries intact, and
// nothing has been stored.
void SetEditor::save() {
    if (_storing) return;
    if (_app.running_job() || _app.saving_job()) {
        _message(QMessageBox::Information, "Operation in progress", "Wait for the current operation to finish.");
        return;
    }
    // Holds by value what store_job needs from the editor, since the worker must not read the
    // widgets and the editor may be gone before it finishes.
    JobStoreRequest request;
    request.form = form();
    request.existing = _existing;
    const std::string destination = editing() ? (_existing->is_local() ? "local" : "cloud") : request.form.destination;
    const auto account = _app.connection().account();
    // Without a signed-in account, an empty object goes to the ceiling function. The result
    // travels in the request, so store_job works with the same limit the user's entries were
    // checked against.
    request.retention_ceiling = retention_ceiling(destination, account ? *account : ordered_json::object());
    // Lets the checks accept a blank database password when one is already saved for this set. For
    // a new set the field keeps its default value.
    if (editing()) request.firebird_password_saved = _app.config().firebird_password(_existing->id()).has_value();

    const std::vector<BackupSet> sets = _app.config().sets().all();
    SetContext context;
    // The context borrows plain pointers to request and sets, both local to this function, so it
    // must not leave it. store_job builds a context of its own.
    context.existing = request.existing ? &*request.existing : nullptr;
    context.sets = &sets;
    context.retention_ceiling = request.retention_ceiling;
    context.firebird_password_saved = request.firebird_password_saved;

    const auto failed = [this](const RuleFailure& failure) {
        _message(QMessageBox::Warning, q(failure.title), q(failure.message));
    };
    if (const auto failure = validate_set_basics(request.form, context)) {
        // The basics check can rewrite the image target in the form. It is copied back on failure
        // as well, so the user sees the text the message is about.
        _disk_target->setText(q(request.form.disk_target));
        return failed(*failure);
    }
    _disk_target->setText(q(request.form.disk_target));  // the normalised image target
    // The question is asked only when a key is really replaced: a cloud set that is already
    // encrypted, stays encrypted and has a new password typed in. A set without client encryption
    // has no old password to keep, and blank fields keep the current key.
    if (destination == "cloud" && request.form.encrypt && editing() && _existing->encryption().mode == "client" &&
        !request.form.password.empty()) {
        if (!_ask("Keep your old encryption password",
                  "This changes the encryption key for future backups. Older restore points cannot be opened with "
                  "the new password.\n\nHave you saved the OLD password somewhere safe, and do you want to continue?"))
            return;
    }
    if (const auto failure = validate_set_options(request.form, context)) return failed(*failure);

    // The busy test at the top is not enough, because the questions above run event loops in which
    // a scheduled backup can start. Taking the ticket settles it; from here on the saving
    // operation holds the gate.
    OperationTicket taken = _app.try_begin(OperationKind::saving);
    if (!taken) {
        _message(QMessageBox::Information, "Operation in progress",
                 "A backup or another operation started. Wait for it to finish before saving these changes.");
        return;
    }
    // Set before the worker starts. It blocks a second save and stops closeEvent and reject from
    // closing the editor until _after_store clears it.
    _storing = true;
    _save->setEnabled(false);
    _save->set_text("Saving…");
    // The completion callback can run after the editor has been destroyed, so it reaches the
    // editor through this guard. The application is captured separately, because the ticket has to
    // be released in that case too.
    QPointer<SetEditor> guard(this);
    HalvaneApp& app = _app;
    // The worker gets its own copy of the request. The ticket moves into the completion callback,
    // so the gate stays held for the whole save, whether it succeeds or fails.
    app.run_async<ordered_json>(
        [&app, request] { return app.store_job(request); },
        [guard, &app, ticket = share(std::move(taken))](const ordered_json& record, std::exception_ptr error) {
            // Released before the controls are refreshed, so they are updated with the gate
            // already free, and before _after_store, whose error message would otherwise hold the
            // ticket until the user closes it.
            ticket->release();
            app.runs().update_operation_controls();
            if (guard) guard->_after_store(record, error);
        });
}

// Back on the editor after the worker. On failure the button is restored first and the message
// shown after it; the entries remain, so the user can correct them and save again. On success the
// dialog closes as accepted.
void SetEditor::_after_store(const ordered_json&, std::exception_ptr error) {
    _storing = false;
    if (error) {
        _save->set_text(_save_text);
        _save->setEnabled(true);
        _message(QMessageBox::Critical, "Could not save backup set", q(error_text(error)));
        return;
    }
    accept();
}

// Covers the window's close button. Ignoring the event keeps the editor open during a save, so
// that a failure can still be shown with the entries in place.
void SetEditor::closeEvent(QCloseEvent* event) {
    if (_storing) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

// The Escape key calls reject() directly in Qt, without going through closeEvent first, so the
// same rule is needed here.
void SetEditor::reject() {
    if (!_storing) QDialog::reject();
}

// ---- The controller's part --------------------------------------------------------------------------------------

ordered_json HalvaneApp::store_job(const JobStoreRequest& request) {
    SetStore& store = _config->sets();
    const SetForm& form = request.form;
    const std::vector<BackupSet> sets = store.all();
    SetContext context;
    context.sets = &sets;
    context.retention_ceiling = request.retention_ceiling;
    context.firebird_password_saved = request.firebird_password_saved;

    std::optional<BackupSet> existing;
    std::string stored_id;  // the id the edited record is stored under now
    SetIdentity identity;
    identity.owner_id = _connection.current_owner();
    // Reads the record afresh, because the copy in the request dates from when the editor opened.
    // A removed set can stay in the store marked as deleted, so a record that is found is tested
    // for that as well.
    const auto current_record = [&store](const std::string& id) {
        std::optional<BackupSet> found = store.get(id);
        if (!found || is_deleted(*found))
            throw std::runtime_error(
                "This backup set was removed meanwhile. Close the editor to see the current sets.");
        return *found;
    };
    if (request.existing) {
        stored_id = request.existing->id();
        existing = current_record(stored_id);
        if (!existing->is_local()) {
            std::optional<std::string> password;
            // Only client encryption has a password to pass on; for other modes the optional stays
            // empty.
            if (existing->encryption().mode == "client") password = _config->encryption_password(stored_id);
            ensure_cloud_set(stored_id, password);
            // Read again because ensure_cloud_set comes between and may take time: the set can
            // have been changed or removed meanwhile. The request body must be built from the
            // current record.
            existing = current_record(stored_id);
            context.existing = &*existing;
            // No device id is sent with an update; only the creation of a set passes one.
            const ordered_json answer =
                _api->update_backup_set(stored_id, backup_set_body(form, context, std::nullopt));
            // A member missing from the answer falls back to what is known here: the stored id,
            // and the trimmed name from the form.
            identity.id = text_member(answer, "id").empty() ? stored_id : text_member(answer, "id");
            identity.name = text_member(answer, "name").empty() ? trim(form.name) : text_member(answer, "name");
        } else {
            identity.id = stored_id;
            identity.name = trim(form.name);
        }
        // Set for both local and cloud sets, because build_set_record below needs the existing
        // record in either case. For a new set the pointer stays null.
        context.existing = &*existing;
    } else if (form.destination == "cloud") {
        std::string device_id;
        // The device record of the connection comes first, and the saved setting is the fallback.
        // If both are empty, the set is created without a device id.
        if (const auto record = _connection.device(); record && record->is_object())
            device_id = text_member(*record, "id");
        if (device_id.empty()) device_id = _config->setting_text("device_id");
        const ordered_json created = _api->create_backup_set(
            backup_set_body(form, context, device_id.empty() ? std::nullopt : std::optional<std::string>(device_id)));
        identity.id = text_member(created, "id");
        // The id is the key for the local record and its passwords, so an answer without one ends
        // the save before anything is written on this computer.
        if (identity.id.empty())
            throw ApiError("The server did not return a backup set id. Please retry or contact your administrator.");
        identity.name = text_member(created, "name").empty() ? trim(form.name) : text_member(created, "name");
    } else {
        // A local set is not registered with the server, so its id is made here.
        identity.id = uuid4();
        identity.name = trim(form.name);
    }

    // The salt is passed as a function, so build_set_record decides whether a new one is drawn.
    // Calling it regardless would produce salts for sets that are not to get one.
    BackupSet record = build_set_record(form, context, identity, [] { return new_salt(); });
    // Passwords are written before the record, so a failure to store one stops the save while the
    // set store is still unchanged. A blank field skips the write and leaves a saved password in
    // place.
    if (record.encryption().mode == "client" && !form.password.empty())
        _config->set_encryption_password(identity.id, form.password);
    if (record.firebird_export() && !form.firebird_password.empty())
        _config->set_firebird_password(identity.id, form.firebird_password);
    if (existing) {
        // The lookup uses stored_id, since identity.id may come from the server's answer. The
        // change is merged into the record inside the store's transaction; a false result means
        // the set went away after the last read, and the save ends with the same message as above.
        if (!store.update(stored_id, [&record](BackupSet& set) { set.merge(record); }))
            throw std::runtime_error(
                "This backup set was removed meanwhile. Close the editor to see the current sets.");
        // Only an edited set can have something pending in the scheduler from before the change,
        // so a new set skips this.
        _scheduler->clear_pending(identity.id);
    } else {
        store.add(record);
    }
    // Both branches change the store first and write it out here. An exception at this point
    // reaches the editor as a failed save.
    store.save();
    return record.to_json();
}

}  // namespace halvane::desktop
