// The local recovery window and the controller operations that run a local verification or restore as the
// application's single operation (activity panel, pause, cancel, history entry).
#include "desktop/local_recovery.h"

#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <algorithm>

#include "core/engine/disk_image.h"
#include "core/shell/backup_set.h"
#include "core/shell/history.h"
#include "desktop/app.h"
#include "desktop/page_parts.h"
#include "desktop/ui/icons.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane::desktop {
namespace fs = std::filesystem;

namespace {

// Shows the restore points of a local catalogue as a tree that is filled folder by folder, and
// starts restores and verifications from it. Choosing a set or folder leads to load_catalog, which
// picks a point and calls load_point, which makes the root row and asks load_directory for its
// first page. Rows carry string ids; _entries maps an id to its record, while _loaded and _loading
// track folders already fetched and requests under way. Reads run through run_async, and their
// results are dropped if the window is gone or _generation has moved on. Changes to _loading must
// be made before busy or update_buttons, which derive the progress bar and the buttons from it.
constexpr const char* LOG_MODULE = "desktop";
// Counted in code points, so a long error text is not cut inside a UTF-8 sequence.
constexpr std::size_t NOTE_LIMIT = 450;
// The item data slot that holds a row's id, the key into _entries, _loaded and _loading.
constexpr int ID_ROLE = Qt::UserRole + 1;
constexpr const char* ROOT_ID = "root";
// Shares the _loading set with row ids. Those are "root", "item-N" or "hint-N", so this key cannot
// collide with one.
constexpr const char* POINTS_LOADING = "points";

constexpr const char* INITIAL_NOTE =
    "Choose a set folder inside Halvane Backups, or a set/archive folder inside Halvane Images.";
constexpr const char* LOADING_CONTENTS = "Loading contents\xe2\x80\xa6";
constexpr const char* OPEN_TO_LOAD = "Open to load contents";
constexpr const char* RETRY_HINT = "Could not load \xe2\x80\x94 double-click to retry";
constexpr const char* LOAD_MORE = "Load more entries\xe2\x80\xa6";
constexpr const char* POINT_NOTE =
    "Open a folder to load it. Restore keeps original relative paths, empty folders and modification dates. ACLs, "
    "ownership and alternate data streams are not restored.";

// A cancelled dialog yields an empty string, which becomes nullopt, so callers can tell it from a
// chosen path.
std::optional<fs::path> native_folder(QWidget* parent, const QString& title) {
    const QString chosen = QFileDialog::getExistingDirectory(parent, title);
    return chosen.isEmpty() ? std::nullopt : std::optional<fs::path>(path_from_utf8(chosen.toStdString()));
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// A missing key, a value that is not a string and a null record all give an empty string. Callers
// rely on this when they ask the kind of a hint row, which has no record.
std::string text_of(const ordered_json& record, const char* key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::string cut_note(const std::string& text) { return cut_code_points(text, NOTE_LIMIT); }

// What opening a catalogue hands back to the window.
struct CatalogListing {
    std::shared_ptr<LocalCatalog> catalog;
    std::vector<ordered_json> points;
};

// The folder of a set: the image archive folder of an image set, the set folder of a file set.
fs::path set_folder(const BackupSet& set) {
    if (set.is_image()) return image_archive_folder(set);
    return path_from_utf8(set.local_target()) / BACKUP_FOLDER / set.run_local_storage_name();
}

// "Halvane Recovery 2026-12-21 09-30-00-123456" in local time.
std::string recovery_folder_name() {
    // The stamp of the wall-clock reading gives the local fields in the stamp's form.
    std::string text = stamp(Instant(local_now().time_since_epoch()));
    std::replace(text.begin(), text.end(), 'T', ' ');
    return "Halvane Recovery " + text;
}

}  // namespace

// ---- Layout ---------------------------------------------------------------------------------------------------

LocalRestoreBrowser::LocalRestoreBrowser(HalvaneApp& app, QWidget* parent)
    : QWidget(parent, Qt::Window), _app(app), _pick_folder(native_folder) {
    // The window can be destroyed while a read or a modal dialog is still pending. This is why
    // callbacks and dialog code in this class hold it through a QPointer and test it before use.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromUtf8("Local recovery \xc2\xb7 Halvane"));
    resize(_scaled(940), _scaled(650));
    setMinimumSize(_scaled(700), _scaled(480));
    fill_background(this, QColor(COLORS.panel));

    // Must come before _build_header, which creates the set box only if this list has entries.
    _list_local_sets();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(_scaled(24), _scaled(20), _scaled(24), _scaled(18));
    column->setSpacing(_scaled(8));
    _build_header(column);
    _build_tools(column);
    _build_tree(column);
    _build_footer(column);

    // A trial load decides once whether icons are used. If it throws, _icons keeps its earlier
    // value and the later code skips its icon_image calls, so the window works without pictures.
    try {
        (void)icon_image(this, "folder", 20, QColor(COLORS.blue2));
        _icons = true;
    } catch (const std::exception& error) {
        log::warning(LOG_MODULE, std::string("The recovery window shows no icons: ") + error.what());
    }

    // Touches buttons from both the tools row and the footer, so the whole layout has to exist by
    // now.
    update_buttons();
    // With at least one local set, the first is opened at once. setCurrentIndex does not emit
    // activated, so choose_set is called directly.
    if (_set_box) {
        _set_box->setCurrentIndex(0);
        choose_set();
    }
}

// The cast drops the fraction: 85 at a scale of 1.25 is 106.25 and becomes 106.
int LocalRestoreBrowser::_scaled(int value) const { return static_cast<int>(value * _app.ui_scale()); }

QLabel* LocalRestoreBrowser::_wrapped(const char* text, const char* color, int width, const QFont& font) {
    QLabel* label = make_label(this, QString::fromUtf8(text), font, color, true);
    label->setMaximumWidth(_scaled(width));
    return label;
}

// Labels end in the last eight characters of the id, so sets with the same name can be told apart:
// "a1b2c3d4e5f6" shows as "c3d4e5f6". The order of _sets is also the order of the box, and
// choose_set uses the box index to look up the set.
void LocalRestoreBrowser::_list_local_sets() {
    for (const BackupSet& set : _app.active_jobs()) {
        if (!set.is_local()) continue;
        std::string name = set.name();
        if (name.empty()) name = "Backup";
        const std::string id = set.id();
        const std::string tail = id.size() > 8 ? id.substr(id.size() - 8) : id;
        _sets.emplace_back(name + " \xc2\xb7 " + tail, set);
    }
}

void LocalRestoreBrowser::_build_header(QVBoxLayout* column) {
    column->addWidget(make_label(this, "Recover from your local backup", ui_font(Face::semibold, 18), COLORS.text));
    column->addWidget(
        _wrapped("Browse a full restore point, an image archive, or legacy changed files. Your backup "
                 "stays untouched.",
                 COLORS.muted, 850, ui_font(Face::regular, 10)));

    // Without local sets _set_box is not created, so code that uses it has to test it for null.
    if (!_sets.empty()) {
        auto* set_row = new QHBoxLayout();
        set_row->addWidget(make_label(this, "Backup set", ui_font(Face::regular, 10), COLORS.muted), 0,
                           Qt::AlignVCenter);
        _set_box = new QComboBox(this);
        _set_box->setEditable(false);
        for (const auto& [label, set] : _sets) _set_box->addItem(q(label));
        _set_box->setMinimumWidth(_scaled(320));
        // The activated signal comes from the user's choice, not from setCurrentIndex, and also
        // when the same entry is picked again, which reloads that set.
        connect(_set_box, &QComboBox::activated, this, [this](int) { choose_set(); });
        set_row->addWidget(_set_box);
        set_row->addStretch(1);
        column->addLayout(set_row);
    }
}

void LocalRestoreBrowser::_build_tools(QVBoxLayout* column) {
    auto* tools = new QHBoxLayout();
    _choose_button = make_button(
        this, this, QString::fromUtf8("Choose backup folder\xe2\x80\xa6"), [this] { choose(); }, true);
    tools->addWidget(_choose_button);
    _point_box = new QComboBox(this);
    _point_box->setEditable(false);
    _point_box->setEnabled(false);
    _point_box->setMinimumWidth(_scaled(380));
    // The label is stored as the key that current_point searches for, so it must match the text in
    // _points exactly.
    connect(_point_box, &QComboBox::activated, this, [this](int) {
        _point = _point_box->currentText().toStdString();
        load_point();
    });
    tools->addWidget(_point_box);
    tools->addStretch(1);
    column->addLayout(tools);

    _warning = _wrapped("", COLORS.orange, 850, ui_font(Face::regular, 10));
    _warning->hide();
    column->addWidget(_warning);
}

void LocalRestoreBrowser::_build_tree(QVBoxLayout* column) {
    _tree = new QTreeWidget(this);
    _tree->setColumnCount(3);
    _tree->setHeaderLabels({"Folders and files", "Size", "Type"});
    _tree->header()->setMinimumSectionSize(_scaled(70));
    _tree->setColumnWidth(0, _scaled(520));
    _tree->setColumnWidth(1, _scaled(100));
    _tree->setColumnWidth(2, _scaled(105));
    _tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _tree->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _tree->header()->setStretchLastSection(false);
    _tree->setIconSize(QSize(_scaled(20), _scaled(20)));
    // Loads a folder the first time it is opened. Later expansions find its id in _loaded and keep
    // the rows already there, including pages added by "Load more entries".
    connect(_tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* expanded) {
        if (text_of(record(expanded), "kind") == "folder" && !_loaded.contains(_id_of(expanded)))
            load_directory(expanded, 0);
    });
    connect(_tree, &QTreeWidget::itemSelectionChanged, this, [this] { update_buttons(); });
    // Key presses arrive at the tree itself, but mouse events go to its viewport, so eventFilter
    // has to watch both.
    _tree->installEventFilter(this);
    _tree->viewport()->installEventFilter(this);
    column->addWidget(_tree, 1);
}

void LocalRestoreBrowser::_build_footer(QVBoxLayout* column) {
    auto* status_row = new QHBoxLayout();
    _progress = new QProgressBar(this);
    _progress->setRange(0, 0);  // indeterminate
    _progress->setTextVisible(false);
    _progress->setFixedWidth(_scaled(85));
    _progress->hide();
    status_row->addWidget(_progress);
    _note = _wrapped(INITIAL_NOTE, COLORS.muted, 780, ui_font(Face::regular, 10));
    // The note wraps narrower than the row: the spacer takes what is left, so the note keeps to the left.
    status_row->addWidget(_note, 100);
    status_row->addStretch(1);
    column->addLayout(status_row);

    auto* actions = new QHBoxLayout();
    _verify_button = make_button(
        this, this, "Verify selection", [this] { verify(); }, true);
    actions->addWidget(_verify_button);
    actions->addStretch(1);
    _restore_selection_button = make_button(this, this, "Restore selection", [this] { restore(false); });
    actions->addWidget(_restore_selection_button);
    _restore_all_button = make_button(
        this, this, "Restore entire point", [this] { restore(true); }, true);
    actions->addWidget(_restore_all_button);
    column->addLayout(actions);
}

// ---- State ------------------------------------------------------------------------------------------------------

bool LocalRestoreBrowser::live(std::optional<long long> generation) const {
    return !generation || *generation == _generation;
}

void LocalRestoreBrowser::update_buttons() {
    // Restoring and verifying wait until the root's first page is in and no request is pending, so
    // loading a subfolder also disables them for a while.
    const bool ready = _catalog && current_point() && _loaded.contains(ROOT_ID) && _loading.empty();
    _restore_selection_button->setEnabled(ready && !selections().empty());
    _verify_button->setEnabled(ready);
    _restore_all_button->setEnabled(ready);
    // The point box is held back just while points are being listed. It stays usable during a
    // folder load, because switching points discards that load.
    _point_box->setEnabled(_catalog && !_loading.contains(POINTS_LOADING));
}

// Without a note the text on screen stays. The progress bar follows _loading as it is at the time
// of the call.
void LocalRestoreBrowser::busy(const std::optional<std::string>& note) {
    _progress->setVisible(!_loading.empty());
    if (note) _note->setText(q(*note));
    update_buttons();
}

// Looks the point up by its label and returns a copy. An empty _point, as load_catalog leaves it,
// normally matches nothing and gives nullopt.
std::optional<ordered_json> LocalRestoreBrowser::current_point() const {
    for (const auto& [label, point] : _points)
        if (label == _point) return point;
    return std::nullopt;
}

// Hint and "more" rows can be selected but are left out here, because their kind is neither file
// nor folder. The root row counts as a folder with an empty relative path, so selecting it stands
// for the whole point.
ordered_json LocalRestoreBrowser::selections() const {
    ordered_json chosen = ordered_json::array();
    for (QTreeWidgetItem* selected : _tree->selectedItems()) {
        const ordered_json found = record(selected);
        const std::string kind = text_of(found, "kind");
        if (kind == "file" || kind == "folder") chosen.push_back(found);
    }
    return chosen;
}

std::string LocalRestoreBrowser::_id_of(QTreeWidgetItem* node) const {
    return node ? node->data(0, ID_ROLE).toString().toStdString() : std::string();
}

// Returns a copy, so the caller's record stays valid after _forget or a reload. A null or unknown
// row gives JSON null.
ordered_json LocalRestoreBrowser::record(QTreeWidgetItem* node) const {
    const auto found = _entries.find(_id_of(node));
    return found == _entries.end() ? ordered_json() : found->second;
}

// Asynchronous code keeps ids and finds the row again here, because a stored row pointer could
// refer to an item deleted in the meantime. The search walks the tree, and null means the row no
// longer exists.
QTreeWidgetItem* LocalRestoreBrowser::item(const std::string& id) const {
    if (id.empty()) return nullptr;
    const QString wanted = q(id);
    for (QTreeWidgetItemIterator it(_tree); *it; ++it)
        if ((*it)->data(0, ID_ROLE).toString() == wanted) return *it;
    return nullptr;
}

// Sees just the rows loaded so far; a path inside a folder that has not been opened gives null.
QTreeWidgetItem* LocalRestoreBrowser::item_at(const std::string& relative_path) const {
    for (QTreeWidgetItemIterator it(_tree); *it; ++it) {
        const ordered_json found = record(*it);
        const std::string kind = text_of(found, "kind");
        if ((kind == "file" || kind == "folder") && text_of(found, "relative_path") == relative_path) return *it;
    }
    return nullptr;
}

// A hint gets an id but no record, so it does nothing when activated. Callers that want it to load
// something add a "more" record under its id. The counter is shared with the entry rows and is not
// reset, so an id is not reused within a window.
QTreeWidgetItem* LocalRestoreBrowser::_add_hint(QTreeWidgetItem* parent, const QString& text) {
    auto* hint = new QTreeWidgetItem(parent, QStringList{text});
    hint->setForeground(0, QColor(COLORS.muted));
    hint->setData(0, ID_ROLE, q("hint-" + std::to_string(++_next_id)));
    return hint;
}

// Drops the records of an item and of everything below it.
void LocalRestoreBrowser::_forget(QTreeWidgetItem* node) {
    // The id is read from the item's data, so this has to run before the row is deleted.
    for (int i = 0; i < node->childCount(); ++i) _forget(node->child(i));
    const std::string id = _id_of(node);
    _entries.erase(id);
    _loaded.erase(id);
    _loading.erase(id);
}

void LocalRestoreBrowser::_clear_children(QTreeWidgetItem* node) {
    // takeChildren detaches the rows and passes their ownership to this loop, which therefore has
    // to delete them.
    for (QTreeWidgetItem* child : node->takeChildren()) {
        _forget(child);
        delete child;
    }
}

// ---- Opening a catalogue --------------------------------------------------------------------------------------

void LocalRestoreBrowser::choose() {
    const std::optional<fs::path> chosen = _pick_folder(this, "Select an Halvane local set or image archive folder");
    if (chosen) load_catalog(*chosen);
}

void LocalRestoreBrowser::choose_set() {
    if (!_set_box) return;
    const int index = _set_box->currentIndex();
    // Index -1 means that the box has no current entry.
    if (index < 0 || index >= static_cast<int>(_sets.size())) return;
    fs::path folder;
    try {
        // Working out the folder can be refused. In that case the catalogue already open stays as
        // it is, and the reason appears in the note.
        folder = set_folder(_sets[static_cast<std::size_t>(index)].second);
    } catch (const ValueError& refused) {
        busy(cut_note(refused.what()));
        return;
    }
    load_catalog(folder);
}

void LocalRestoreBrowser::load_catalog(const fs::path& path) {
    // Raised before anything is cleared, so a folder page or listing still on its way is ignored
    // when it arrives.
    const long long generation = ++_generation;
    _catalog.reset();
    _warning->clear();
    _warning->hide();
    _entries.clear();
    _loaded.clear();
    // Assigned, not inserted: keys of abandoned requests must go, because their callbacks return
    // early without erasing them, and one left behind would keep the buttons disabled.
    _loading = {POINTS_LOADING};
    _tree->clear();
    _points.clear();
    _point.clear();
    _point_box->clear();
    busy("Reading local restore points\xe2\x80\xa6");

    QPointer<LocalRestoreBrowser> self(this);
    _app.run_async<CatalogListing>(
        [path] {
            CatalogListing listing;
            listing.catalog = std::make_shared<LocalCatalog>(path);
            listing.points = listing.catalog->points();
            return listing;
        },
        [self, generation](const CatalogListing& listing, std::exception_ptr error) {
            // A stale result must leave _loading alone, since the points key in it now belongs to
            // the newer request. The null test comes first because live reads a member.
            if (!self || !self->live(generation)) return;
            self->_loading.erase(POINTS_LOADING);
            // _catalog is still null here, so after a failure the restore and verify buttons and
            // the point box stay disabled.
            if (error) {
                self->busy(cut_note(error_text(error)));
                return;
            }
            const std::vector<std::string>& warnings = listing.catalog->warnings;
            // Handled before the empty check, so the user also learns of unreadable points when no
            // readable one is left.
            if (!warnings.empty()) {
                self->_warning->setText(q(std::to_string(warnings.size()) +
                                          " restore point(s) could not be read. Healthy points remain available; no "
                                          "data was deleted. " +
                                          warnings.front()));
                self->_warning->show();
            }
            if (listing.points.empty()) {
                self->busy(
                    "No restore points found here. Choose the individual set directory, not the parent "
                    "destination drive.");
                return;
            }
            // Set after the failure and empty cases have returned, so a non-null _catalog comes
            // with at least one point.
            self->_catalog = listing.catalog;
            for (const ordered_json& point : listing.points) {
                const std::string label = text_of(point, "label");
                self->_points.emplace_back(label, point);
                self->_point_box->addItem(q(label));
            }
            // The newest dated full point, else the first one.
            std::size_t chosen = 0;
            // Takes the first "snapshot" in the order listed: for kinds current, snapshot,
            // snapshot the choice is index 1. With no snapshot it stays at index 0.
            for (std::size_t i = 0; i < listing.points.size(); ++i)
                if (text_of(listing.points[i], "kind") == "snapshot") {
                    chosen = i;
                    break;
                }
            // Setting the index in code does not emit activated, so _point is filled and
            // load_point is called by hand.
            self->_point_box->setCurrentIndex(static_cast<int>(chosen));
            self->_point = self->_points[chosen].first;
            self->load_point();
        });
}

// ---- Browsing -------------------------------------------------------------------------------------------------

void LocalRestoreBrowser::load_point() {
    if (!_catalog || !current_point()) return;
    // Makes folder pages requested for the previous point stale, so they cannot be added to the
    // new tree.
    ++_generation;
    _entries.clear();
    _loaded.clear();
    _loading.clear();
    _tree->clear();
    auto* top = new QTreeWidgetItem(_tree, QStringList{"This restore point"});
    top->setData(0, ID_ROLE, q(ROOT_ID));
    if (_icons) top->setIcon(0, icon_image(this, "folder", 20, QColor(COLORS.blue2)));
    // The root is not an entry of the catalogue, so it gets a record of its own. Its empty
    // relative path makes load_directory browse from the top of the point.
    _entries[ROOT_ID] = ordered_json{{"name", ""}, {"relative_path", ""}, {"kind", "folder"}, {"size_bytes", 0}};
    top->setExpanded(true);  // before loading, so the expansion's own request finds nothing to do
    load_directory(top, 0);
}

void LocalRestoreBrowser::load_directory(QTreeWidgetItem* node, long long offset) {
    const std::string id = _id_of(node);
    // Refuses a second request for the same folder while one is pending, and rows that have left
    // the tree. Taking the id before the null test is fine, as _id_of accepts null.
    if (!node || _loading.contains(id) || !item(id) || !_catalog) return;
    const std::optional<ordered_json> point = current_point();
    if (!point) return;
    // Read but not raised, so several folders can load side by side without cancelling one
    // another.
    const long long generation = _generation;
    _loading.insert(id);
    const bool open = node->isExpanded();
    // The first page replaces what is below the folder, such as the "Open to load contents" hint;
    // later pages are added after the existing rows.
    if (offset == 0) _clear_children(node);
    // Kept as an id, because the tree may be rebuilt before the callback wants to remove the hint.
    const std::string hint_id = _id_of(_add_hint(node, QString::fromUtf8(LOADING_CONTENTS)));
    if (open) node->setExpanded(true);  // removing every child may have closed it
    const std::string prefix = text_of(_entries[id], "relative_path");
    busy("Loading /" + prefix + "\xe2\x80\xa6");

    QPointer<LocalRestoreBrowser> self(this);
    // The task keeps its own share of the catalogue, since load_catalog may reset _catalog while
    // the page is being read.
    std::shared_ptr<const LocalCatalog> catalog = _catalog;
    const std::string point_id = text_of(*point, "id");
    _app.run_async<ordered_json>(
        [catalog, point_id, prefix, offset] { return catalog->browse(point_id, prefix, offset); },
        [self, generation, id, hint_id, offset](const ordered_json& page, std::exception_ptr error) {
            if (!self || !self->live(generation)) return;
            QTreeWidgetItem* parent = self->item(id);
            if (!parent) return;
            // Cleared on success and on failure alike; otherwise the folder could not be requested
            // again and the buttons would stay disabled.
            self->_loading.erase(id);
            delete self->item(hint_id);
            if (error) {
                // The retry row repeats the failed offset. If the first page failed, the folder is
                // not in _loaded, so opening it again also retries; after a later page fails, this
                // row is the way to continue.
                QTreeWidgetItem* retry = self->_add_hint(parent, QString::fromUtf8(RETRY_HINT));
                self->_entries[self->_id_of(retry)] =
                    ordered_json{{"kind", "more"}, {"parent", id}, {"offset", offset}};
                self->busy(cut_note(error_text(error)));
                return;
            }
            const QIcon folder_icon =
                self->_icons ? icon_image(self.data(), "folder", 20, QColor(COLORS.blue2)) : QIcon();
            const QIcon file_icon = self->_icons ? icon_image(self.data(), "file", 20, QColor(COLORS.muted)) : QIcon();
            long long received = 0;
            for (const ordered_json& entry : page.at("entries")) {
                ++received;
                const bool folder = text_of(entry, "kind") == "folder";
                const std::string size =
                    folder ? "\xe2\x80\x94" : human_bytes(entry.value("size_bytes", ordered_json(0)).get<double>());
                auto* child = new QTreeWidgetItem(
                    parent, QStringList{q(text_of(entry, "name")), q(size), folder ? "Folder" : "File"});
                const std::string child_id = "item-" + std::to_string(++self->_next_id);
                child->setData(0, ID_ROLE, q(child_id));
                child->setIcon(0, folder ? folder_icon : file_icon);
                self->_entries[child_id] = entry;
                // A child row makes the folder expandable before its contents are known. The first
                // expansion replaces it.
                if (folder) self->_add_hint(child, OPEN_TO_LOAD);
            }
            self->_loaded.insert(id);
            // The next offset adds the entries received to the one requested: 200 rows from offset
            // 400 continue at 600. The offset is kept in the row's record until activate reads it.
            if (page.value("has_more", false)) {
                QTreeWidgetItem* more = self->_add_hint(parent, QString::fromUtf8(LOAD_MORE));
                self->_entries[self->_id_of(more)] =
                    ordered_json{{"kind", "more"}, {"parent", id}, {"offset", offset + received}};
            }
            // Ends in busy, which hides the progress bar if nothing else is pending and refreshes
            // the buttons. _loaded and _loading must be up to date by then.
            self->_show_point_note();
        });
}

// The text depends on the kind of point, to say what a restore of it will and will not give. Kinds
// not named here, such as "snapshot", get the general note.
void LocalRestoreBrowser::_show_point_note() {
    const std::optional<ordered_json> point = current_point();
    const std::string kind = point ? text_of(*point, "kind") : std::string();
    if (kind == "legacy")
        busy(
            "Legacy history contains only files changed/deleted at that time, not a full snapshot. New full points "
            "reconstruct the entire folder tree.");
    else if (kind == "image")
        busy(
            "Windows system/volume image archive, not a sector clone. Restore the entire WindowsImageBackup "
            "structure, then use Windows System Image Recovery.");
    else if (kind == "current")
        busy(std::string("Current mirror may contain partial changes after an interrupted run; prefer a dated full "
                         "point. ") +
             POINT_NOTE);
    else
        busy(std::string(POINT_NOTE));
}

// Works on the current row, not on the selection, and does nothing for a folder that is already
// loaded.
void LocalRestoreBrowser::open_selected() {
    QTreeWidgetItem* focused = _tree->currentItem();
    if (!focused) return;
    const std::string id = _id_of(focused);
    if (text_of(record(focused), "kind") == "folder" && !_loaded.contains(id)) load_directory(focused, 0);
}

// Returns true when the row was handled, which tells eventFilter to swallow the event. Files and
// plain hints give false and keep the tree's default behaviour.
bool LocalRestoreBrowser::activate(QTreeWidgetItem* node) {
    if (!node) return false;
    const ordered_json found = record(node);
    const std::string kind = text_of(found, "kind");
    if (kind == "more") {
        // Parent and offset are taken out before the row is deleted. A parent no longer in the
        // tree gives null, and then nothing is loaded.
        QTreeWidgetItem* parent = item(text_of(found, "parent"));
        const long long offset = found.value("offset", 0LL);
        _forget(node);
        delete node;
        if (parent) load_directory(parent, offset);
        return true;
    }
    if (kind == "folder") {
        // NoUpdate moves the current row, which open_selected reads, without changing what the
        // user has selected for a restore.
        _tree->selectionModel()->setCurrentIndex(_tree->indexFromItem(node), QItemSelectionModel::NoUpdate);
        node->setExpanded(true);
        // Expanding a closed folder already starts its load through itemExpanded, and
        // load_directory then refuses this second request. The call matters for a folder that is
        // open but not loaded, for example after a failed first page.
        open_selected();
        return true;
    }
    return false;
}

bool LocalRestoreBrowser::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _tree->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        const auto* mouse = static_cast<QMouseEvent*>(event);
        // Returning true keeps the double-click from the tree's own handling, which could close
        // the folder that activate has just opened.
        if (activate(_tree->itemAt(mouse->position().toPoint()))) return true;
    } else if (watched == _tree && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if ((key == Qt::Key_Return || key == Qt::Key_Enter) && activate(_tree->currentItem())) return true;
    }
    return QWidget::eventFilter(watched, event);
}

// ---- Verification and restore ----------------------------------------------------------------------------------

void LocalRestoreBrowser::restore(bool all_files) {
    const std::optional<ordered_json> point = current_point();
    const ordered_json selection =
        all_files ? ordered_json::array(
                        {ordered_json{{"name", ""}, {"relative_path", ""}, {"kind", "folder"}, {"size_bytes", 0}}})
                  : selections();
    if (!point || !_catalog || selection.empty()) return;
    QPointer<LocalRestoreBrowser> self(this);
    // An image archive is useful for Windows recovery just as a complete structure, so the user
    // has to confirm before a folder is asked for.
    if (text_of(*point, "kind") == "image") {
        auto* box = new QMessageBox(QMessageBox::Question, "Windows image recovery",
                                    "For Windows System Image Recovery, restore the entire point and place its "
                                    "WindowsImageBackup folder at the root of a separate recovery drive. This copies "
                                    "an archive; it does not overwrite a disk or test bootability. Continue?",
                                    QMessageBox::Ok | QMessageBox::Cancel, this);
        // The box is a child of this window, so closing the window during the modal loop destroys
        // both. The guard tells whether the box may still be touched, and self whether the method
        // may go on.
        QPointer<QMessageBox> guard(box);
        _app.dialogs().run_modal(*box);
        const bool accepted = guard && guard->standardButton(guard->clickedButton()) == QMessageBox::Ok;
        if (guard) guard->deleteLater();
        if (!accepted || !self) return;
    }
    const std::optional<fs::path> chosen = _pick_folder(this, "Choose where to create a NEW recovered folder");
    // The folder dialog also lets events run, so the window is tested again before its members are
    // used.
    if (!chosen || !self) return;
    // The files go into a new, time-stamped folder inside the chosen one, not directly among what
    // is already there.
    const fs::path destination = *chosen / recovery_folder_name();
    _app.start_local_restore(_catalog, text_of(*point, "id"), selection, destination,
                             [self](const ordered_json& result, std::exception_ptr error) {
                                 // The operation may outlast the window. Its history and messages
                                 // are handled by the application, so a closed window simply
                                 // misses the closing note.
                                 if (self) self->operation_done(result, error);
                             });
}

void LocalRestoreBrowser::verify() {
    const std::optional<ordered_json> point = current_point();
    if (!point || !_catalog) return;
    const ordered_json chosen = selections();
    QPointer<LocalRestoreBrowser> self(this);
    // With nothing selected the catalogue receives JSON null in place of an empty array. Unlike a
    // restore, a verification does not need a selection.
    _app.start_local_verification(_catalog, text_of(*point, "id"), chosen.empty() ? ordered_json() : chosen,
                                  [self](const ordered_json& result, std::exception_ptr error) {
                                      if (self) self->operation_done(result, error);
                                  });
}

// Also runs when the start was refused, and then shows the busy message as the note. It changes
// just the text, because the operation leaves the loaded tree and _loading untouched.
void LocalRestoreBrowser::operation_done(const ordered_json&, std::exception_ptr error) {
    _note->setText(error ? q(cut_note(error_text(error)))
                         : "Recovery operation finished. See History for the result; your original backup was not "
                           "changed.");
}

}  // namespace halvane::desktop
