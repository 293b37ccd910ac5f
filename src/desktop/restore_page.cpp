// The Restore page: the run list, the lazy folder tree of the chosen run, the search, and the buttons that hand a
// selection to the controller's cloud restore or delete the run.
#include "desktop/restore_page.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "desktop/app.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

// Turns service answers about backup runs into tree rows, and selected rows back into the records
// a restore needs. Listing runs, browsing a folder and searching share one path: note the request
// in `_loading`, call busy, let a worker fetch with copied arguments, then have the answer check
// that it is still wanted before it touches a widget. Rows carry only a number; their records live
// in `_entries`, so `_items`, `_entries` and `_loaded` must change together with the tree.
// Choosing a run leads from load_points through load_point and load_files to load_directory for
// the top folder.
constexpr int ID_ROLE = Qt::UserRole + 1;
// Set on rows that are messages or commands rather than backup entries; the answer handler in
// load_directory uses it to find its own loading row.
constexpr int HINT_ROLE = Qt::UserRole + 2;
// Serves both the run list and the search, as the page length asked for and as the step between
// offsets. Folder listings advance by the number of entries received instead.
constexpr long long PAGE_SIZE = 100;
constexpr std::size_t NOTE_LIMIT = 400;

const char* const LOADING_HISTORY = "Loading backup history\xe2\x80\xa6";
const char* const LOADING_CONTENTS = "Loading contents\xe2\x80\xa6";
const char* const OPEN_TO_LOAD = "Open to load files";
const char* const EXPLORE_NOTE =
    "Open folders to explore. Selected folders restore with their original paths. Partial "
    "backups may have skipped files; check History.";

QString q(const std::string& text) { return QString::fromStdString(text); }

// A record that is no object, a missing key, a value of another type and an empty string all give
// the fallback, so odd service data shows up as blank text or a default instead of throwing.
std::string text_of(const ordered_json& record, const char* key, const std::string& fallback = "") {
    if (!record.is_object()) return fallback;
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string() || found->get<std::string>().empty()) return fallback;
    return found->get<std::string>();
}

bool flag_of(const ordered_json& record, const char* key) {
    if (!record.is_object()) return false;
    const auto found = record.find(key);
    return found != record.end() && found->is_boolean() && found->get<bool>();
}

double number_of(const ordered_json& record, const char* key) {
    if (!record.is_object()) return 0.0;
    const auto found = record.find(key);
    return found != record.end() && found->is_number() ? found->get<double>() : 0.0;
}

QString note_text(std::exception_ptr error) { return q(cut_code_points(error_text(error), NOTE_LIMIT)); }

QImage folder_image() {
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(COLORS.blue2));
    painter.drawRoundedRect(QRectF(1, 5, 18, 12), 3, 3);
    painter.drawRoundedRect(QRectF(2, 3, 8, 6), 2, 2);
    return image;
}

QImage file_image() {
    QImage image(20, 20, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QColor(COLORS.muted));
    painter.setBrush(QColor(COLORS.panel2));
    painter.drawRoundedRect(QRectF(4, 2, 12, 16), 2, 2);
    painter.drawLine(QPointF(7, 8), QPointF(13, 8));
    painter.drawLine(QPointF(7, 11), QPointF(13, 11));
    return image;
}

}  // namespace

// The 16 characters of an ISO 8601 start reach as far as the minutes: YYYY-MM-DDTHH:MM:SS becomes
// YYYY-MM-DD HH:MM. A run without a set name is shown as "Backup"; a missing start, status or id
// leaves its place between the separators blank.
std::string run_label(const ordered_json& run) {
    std::string started = text_of(run, "started_at");
    std::replace(started.begin(), started.end(), 'T', ' ');
    const std::string separator = "  \xc2\xb7  ";
    return cut_code_points(started, 16) + separator + text_of(run, "backup_set_name", "Backup") + separator +
           text_of(run, "status") + separator + cut_code_points(text_of(run, "id"), 8);
}

RestoreBrowser::RestoreBrowser(HalvaneApp& app, QWidget* parent)
    : Page(parent), _app(app), _folder_icon(folder_image()), _file_icon(file_image()) {
    // Scales a design size to the app's UI scale and drops the fraction: at a scale of 1.5, 105
    // becomes 157.
    const auto px = [&app](int value) { return static_cast<int>(value * app.ui_scale()); };
    add_header("Your files, ready to recover",
               "Open a folder to load its contents. Restore a file, a folder, or the entire backup.");
    auto* area = new QWidget(this);
    fill_background(area, QColor(COLORS.bg));
    auto* area_layout = new QVBoxLayout(area);
    area_layout->setContentsMargins(px(38), 0, px(38), px(24));
    static_cast<QVBoxLayout*>(layout())->addWidget(area, 1);
    auto* panel = new Panel(area);
    area_layout->addWidget(panel);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(px(18), px(16), px(18), px(14));
    column->setSpacing(px(10));

    // The run list and its pages.
    auto* tools = new QHBoxLayout();
    tools->setSpacing(px(6));
    _points_box = new QComboBox(panel);
    _points_box->setEditable(false);
    _points_box->setFont(ui_font(Face::regular, 10));
    _points_box->setMinimumWidth(px(360));
    _points_box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // `activated` fires for a choice by the user, not for setCurrentIndex, so code that sets the
    // index itself must also call load_point or load_files.
    connect(_points_box, &QComboBox::activated, this, [this](int) { load_point(); });
    tools->addWidget(_points_box, 1);
    _newer = make_button(
        this, panel, "\xe2\x80\xb9 Newer", [this] { page_points(-PAGE_SIZE); }, true);
    _older = make_button(
        this, panel, "Older \xe2\x80\xba", [this] { page_points(PAGE_SIZE); }, true);
    tools->addWidget(_newer);
    tools->addWidget(_older);
    tools->addStretch(0);
    tools->addSpacing(px(12));
    _local_recovery = make_button(
        this, panel, "Local recovery\xe2\x80\xa6", [&app] { app.local_recovery_dialog(); }, true);
    tools->addWidget(_local_recovery);
    column->addLayout(tools);

    // The search.
    auto* search_row = new QHBoxLayout();
    search_row->setSpacing(px(6));
    _search = new QLineEdit(panel);
    _search->setPlaceholderText("Search this backup by file name");
    connect(_search, &QLineEdit::returnPressed, this, [this] { search_files(); });
    search_row->addWidget(_search, 1);
    search_row->addWidget(make_button(
        this, panel, "Find file", [this] { search_files(); }, true));
    search_row->addWidget(make_button(
        this, panel, "Folders", [this] { load_files(_session_id); }, true));
    column->addLayout(search_row);

    // The tree.
    _tree = new QTreeWidget(panel);
    _tree->setHeaderLabels({"Folders and files", "Size", "Protection"});
    _tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _tree->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _tree->setExpandsOnDoubleClick(false);  // activate() opens folders itself
    _tree->setIconSize(QSize(px(20), px(20)));
    QHeaderView* header = _tree->header();
    header->setMinimumSectionSize(px(80));
    header->setStretchLastSection(false);
    header->resizeSection(0, px(425));
    header->resizeSection(1, px(105));
    header->resizeSection(2, px(110));
    _tree->setMinimumHeight(px(34) * 7 + header->sizeHint().height() + 2);
    // Expanding is what triggers loading. The signal also comes when code expands an item, so
    // load_directory has to tolerate being called for a folder that is already on its way.
    connect(_tree, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem* item) {
        const ordered_json* record = record_of(item);
        if (record && text_of(*record, "kind") == "folder" && !is_loaded(item)) load_directory(item);
    });
    connect(_tree, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item, int) { activate(item); });
    connect(_tree, &QTreeWidget::itemSelectionChanged, this, &RestoreBrowser::update_buttons);
    column->addWidget(_tree, 1);

    // The status row.
    auto* status_row = new QHBoxLayout();
    status_row->setSpacing(px(8));
    _busy_bar = new QProgressBar(panel);
    _busy_bar->setRange(0, 0);  // indeterminate: it runs while shown
    _busy_bar->setTextVisible(false);
    _busy_bar->setFixedWidth(px(100));
    _busy_bar->setFixedHeight(px(8));
    _busy_bar->hide();
    status_row->addWidget(_busy_bar, 0, Qt::AlignVCenter);
    _note = make_label(panel, LOADING_HISTORY, ui_font(Face::regular, 9), COLORS.muted, true);
    _note->setMaximumWidth(px(590));
    status_row->addWidget(_note, 1);
    column->addLayout(status_row);

    // The actions.
    auto* actions = new QHBoxLayout();
    actions->setSpacing(px(8));
    _delete = make_button(
        this, panel, "Delete this backup\xe2\x80\xa6", [this] { delete_backup(); }, true);
    actions->addWidget(_delete);
    actions->addStretch(1);
    _restore_all = make_button(
        this, panel, "Restore all", [this] { restore_all(); }, true);
    _restore_selection = make_button(this, panel, "Restore selection", [this] { restore_selected(); });
    actions->addWidget(_restore_all);
    actions->addWidget(_restore_selection);
    column->addLayout(actions);

    // Comes last because it writes to the note, the progress bar and the buttons at once, through
    // busy and update_buttons.
    load_points();
}

// ---- Items and records ---------------------------------------------------------------------------------------

QTreeWidgetItem* RestoreBrowser::_item(std::uint64_t id) const {
    const auto found = _items.find(id);
    return found == _items.end() ? nullptr : found->second;
}

// Zero stands for "no item": `_next_id` starts at 1, and an item without the role reads as 0 as
// well, so lookups with the result simply find nothing.
std::uint64_t RestoreBrowser::_id_of(QTreeWidgetItem* item) const {
    return item ? item->data(0, ID_ROLE).toULongLong() : 0;
}

// The pointer leads into `_entries`. Adding other rows leaves it valid, as std::map does not move
// its nodes, but _forget or _clear_tree on that row ends its life; copy what is needed before
// calling them.
const ordered_json* RestoreBrowser::record_of(QTreeWidgetItem* item) const {
    const auto found = _entries.find(_id_of(item));
    return found == _entries.end() ? nullptr : &found->second;
}

QTreeWidgetItem* RestoreBrowser::item_for_path(const std::string& relative_path) const {
    for (const auto& [id, record] : _entries) {
        const std::string kind = text_of(record, "kind");
        // The default "-" keeps a record without a path from matching the empty path, which
        // belongs to the top item.
        if ((kind == "file" || kind == "folder") && record.value("relative_path", std::string("-")) == relative_path)
            return _item(id);
    }
    return nullptr;
}

bool RestoreBrowser::is_loaded(QTreeWidgetItem* item) const { return _loaded.count(_id_of(item)) > 0; }

// Each row gets an id, but a null record leaves it out of `_entries`; record_of then returns null
// and the row can be neither restored nor activated.
QTreeWidgetItem* RestoreBrowser::_add_item(QTreeWidgetItem* parent, const QString& text, ordered_json record) {
    auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(_tree);
    item->setText(0, text);
    const std::uint64_t id = _next_id++;
    item->setData(0, ID_ROLE, QVariant::fromValue<qulonglong>(id));
    _items[id] = item;
    if (!record.is_null()) _entries[id] = std::move(record);
    return item;
}

void RestoreBrowser::_add_hint(QTreeWidgetItem* parent, const QString& text, ordered_json record) {
    QTreeWidgetItem* item = _add_item(parent, text, std::move(record));
    item->setData(0, HINT_ROLE, true);
    item->setForeground(0, QColor(COLORS.muted));
}

// Works from the leaves up and reads the id from the item, so it must run before the item is
// deleted. It clears the bookkeeping only; the caller deletes the item. Taking the id out of
// `_loading` as well keeps a removed folder from counting as still loading.
void RestoreBrowser::_forget(QTreeWidgetItem* item) {
    for (int i = 0; i < item->childCount(); ++i) _forget(item->child(i));
    const std::uint64_t id = _id_of(item);
    _items.erase(id);
    _entries.erase(id);
    _loaded.erase(id);
    _loading.erase(std::to_string(id));
}

void RestoreBrowser::_remove_children(QTreeWidgetItem* item) {
    // takeChildren detaches the children and passes their ownership here, hence the explicit
    // delete.
    for (QTreeWidgetItem* child : item->takeChildren()) {
        _forget(child);
        delete child;
    }
}

// `_next_id` is not reset, so an id from the old tree cannot match a row of the new one.
// `_root_id` at 0 means no run's top folder is shown, which is also the state while search results
// are listed.
void RestoreBrowser::_clear_tree() {
    _tree->clear();
    _items.clear();
    _entries.clear();
    _loaded.clear();
    _root_id = 0;
}

void RestoreBrowser::_show_entry(QTreeWidgetItem* parent, const ordered_json& entry, const QString& text) {
    const bool folder = text_of(entry, "kind") == "folder";
    QTreeWidgetItem* item = _add_item(parent, text, entry);
    item->setIcon(0, QIcon(QPixmap::fromImage(folder ? _folder_icon : _file_icon)));
    item->setText(1, q(human_bytes(number_of(entry, "size_bytes"))));
    item->setText(2, flag_of(entry, "encrypted") ? "Encrypted" : "Unencrypted");
    // The hint child gives the folder something to expand, and expanding it is what requests the
    // real contents. load_directory removes the hint when it loads from offset 0.
    if (folder) _add_hint(item, OPEN_TO_LOAD);
}

// ---- State shown ---------------------------------------------------------------------------------------------

bool RestoreBrowser::live(std::uint64_t generation) const { return generation == _generation; }

QString RestoreBrowser::point_text() const {
    return _points_box->currentIndex() >= 0 ? _points_box->currentText() : _points_box->placeholderText();
}

// Restore all needs the top folder's first page, so it is off during a search, where `_root_id` is
// 0. Restore selection needs at least one file or folder row: selecting just "Load more entries"
// does not enable it. While the run list loads, the drop-down and the three actions are all off.
void RestoreBrowser::update_buttons() {
    const bool history_loading = _loading.count("history") > 0;
    const bool ready = !_session_id.empty() && !history_loading;
    _points_box->setEnabled(!history_loading);
    bool chosen = false;
    for (QTreeWidgetItem* item : _tree->selectedItems()) {
        const ordered_json* record = record_of(item);
        const std::string kind = record ? text_of(*record, "kind") : "";
        chosen = chosen || kind == "file" || kind == "folder";
    }
    _restore_selection->setEnabled(ready && chosen);
    _restore_all->setEnabled(ready && _root_id != 0 && _loaded.count(_root_id) > 0);
    _delete->setEnabled(ready);
}

// The bar and the buttons are derived from `_loading`, so change that set before calling this. A
// null text, the default, keeps the current note.
void RestoreBrowser::busy(const QString& text) {
    _busy_bar->setVisible(!_loading.empty());
    if (!text.isNull()) _note->setText(text);
    update_buttons();
}

// ---- The run list --------------------------------------------------------------------------------------------

void RestoreBrowser::page_points(long long delta) {
    // Newer on the first page gives max(0, 0 - 100) = 0 and so reloads that page.
    _point_offset = std::max(0LL, _point_offset + delta);
    load_points();
}

void RestoreBrowser::load_points() {
    // The run list has its own counter because a search may raise `_generation` while the list is
    // still out, and the list is wanted all the same. With two quick clicks on Older, only the
    // answer to the second request is used.
    const std::uint64_t request = ++_point_request;
    const long long offset = _point_offset;
    _loading.insert("history");
    busy(LOADING_HISTORY);
    QPointer<RestoreBrowser> page(this);
    // The worker holds copies of the API handle and the offset and does not touch the page, which
    // may be destroyed before the answer comes; the QPointer lets the callback notice that.
    _app.run_async<ordered_json>(
        [api = _app.api(), offset] { return api->backup_history(PAGE_SIZE, offset, true); },
        [page, request](const ordered_json& runs, std::exception_ptr error) {
            if (!page || request != page->_point_request) return;
            // Must go before load_point or load_files below, since load_files returns at once
            // while "history" is in the set.
            page->_loading.erase("history");
            const bool empty = !runs.is_array() || runs.empty();
            if (error || empty) {
                // With a run still chosen, an empty page leaves the earlier list in the drop-down,
                // so its tree keeps a matching label.
                if (!error && page->_session_id.empty()) {
                    page->_points.clear();
                    page->_points_box->clear();
                    page->_points_box->setPlaceholderText({});
                }
                // Takes back a step that led past the end: Older from offset 100 asks for 200,
                // finds nothing, and the offset is 100 again, as is the list still shown.
                page->_point_offset = std::max(0LL, page->_point_offset - PAGE_SIZE);
                page->busy(error ? note_text(error)
                                 : QString("No retained backups on this page. Use Newer to return, or run your first "
                                           "cloud backup."));
                return;
            }
            page->_points.clear();
            page->_points_box->clear();
            for (const ordered_json& run : runs) {
                const std::string label = run_label(run);
                page->_points.emplace_back(label, run);
                page->_points_box->addItem(q(label));
            }
            // The run another part of the app asked for is taken once and then cleared, so later
            // reloads of the list start at their first run again.
            const std::string asked = page->_app.restore_session_id();
            page->_app.set_restore_session_id({});
            int shown = 0;
            bool found = false;
            for (std::size_t i = 0; i < page->_points.size(); ++i)
                if (!asked.empty() && text_of(page->_points[i].second, "id") == asked) {
                    shown = static_cast<int>(i);
                    found = true;
                }
            // The wanted run may lie on another page of the list. Its tree is loaded by id all the
            // same, with no drop-down entry selected and a placeholder text naming it; load_point
            // could not do this, as it needs a valid index.
            if (!asked.empty() && !found) {
                page->_points_box->setCurrentIndex(-1);
                page->_points_box->setPlaceholderText(
                    q("Selected history backup \xc2\xb7 " + cut_code_points(asked, 8)));
                page->load_files(asked);
            } else {
                page->_points_box->setCurrentIndex(shown);
                page->load_point();
            }
        });
}

void RestoreBrowser::load_point() {
    const int index = _points_box->currentIndex();
    // The drop-down and `_points` are filled together in the same order, so one index serves both;
    // -1, no choice, ends here.
    if (index < 0 || index >= static_cast<int>(_points.size())) return;
    load_files(text_of(_points[static_cast<std::size_t>(index)].second, "id"));
}

// ---- The folder tree -----------------------------------------------------------------------------------------

void RestoreBrowser::load_files(const std::string& session_id) {
    if (session_id.empty() || _loading.count("history")) return;
    // Answers still out for the old tree no longer pass live(), and so would never take their keys
    // out of `_loading`; that is why the whole set is cleared below.
    ++_generation;
    _session_id = session_id;
    _clear_tree();
    _loading.clear();
    _search->clear();
    // The top row gets a record shaped like a service folder, so browsing and restoring need no
    // special case for it. Its empty path is the prefix of the first listing, and "encrypted" is
    // provisional until that listing arrives.
    QTreeWidgetItem* root =
        _add_item(nullptr, "This backup",
                  ordered_json{{"kind", "folder"}, {"relative_path", ""}, {"encrypted", true}, {"size_bytes", 0}});
    root->setIcon(0, QIcon(QPixmap::fromImage(_folder_icon)));
    _root_id = _id_of(root);
    root->setExpanded(true);
    // Expanding the root may already have started this load through itemExpanded; the check of
    // `_loading` in load_directory then makes this call do nothing.
    load_directory(root);
}

void RestoreBrowser::load_directory(QTreeWidgetItem* node, long long offset) {
    const std::uint64_t id = _id_of(node);
    if (!id || !_item(id) || _loading.count(std::to_string(id))) return;
    const ordered_json* record = record_of(node);
    if (!record) return;
    const std::string prefix = text_of(*record, "relative_path");
    const std::uint64_t generation = _generation;
    const std::string session_id = _session_id;
    // Entered before setExpanded below, whose signal can call this method again for the same
    // folder; the key stops a second request.
    _loading.insert(std::to_string(id));
    // Offset 0 starts the folder afresh and drops the hint or earlier rows. A later offset keeps
    // them and appends.
    if (offset == 0) _remove_children(node);
    _add_hint(node, LOADING_CONTENTS);
    node->setExpanded(true);
    busy(q("Loading /" + prefix + "\xe2\x80\xa6"));
    QPointer<RestoreBrowser> page(this);
    _app.run_async<ordered_json>(
        [api = _app.api(), session_id, prefix, offset] { return api->browse_directory(session_id, prefix, offset); },
        [page, generation, id, offset](const ordered_json& listing, std::exception_ptr error) {
            if (!page || !page->live(generation)) return;
            // The folder is found again by id, because a stored item pointer would dangle if the
            // row had been deleted in the meantime.
            QTreeWidgetItem* item = page->_item(id);
            if (!item) return;
            page->_loading.erase(std::to_string(id));
            // Runs backwards because deleting a child shifts the indexes of those after it.
            for (int i = item->childCount() - 1; i >= 0; --i) {
                QTreeWidgetItem* child = item->child(i);
                if (child->data(0, HINT_ROLE).toBool() && child->text(0) == LOADING_CONTENTS) {
                    page->_forget(child);
                    delete child;
                }
            }
            // The retry row carries the failed offset, so rows from earlier pages stay and only
            // the missing page is asked for again. After a failed first page the folder is not in
            // `_loaded`, so expanding it again also retries.
            if (error) {
                page->_add_hint(item, "Could not load \xe2\x80\x94 double-click to retry",
                                ordered_json{{"kind", "more"}, {"parent", id}, {"offset", offset}});
                page->busy(note_text(error));
                return;
            }
            // Names that differ only by letter case cannot live side by side in one Windows folder.
            std::set<std::string> seen;
            // Starts from the rows already present, so a clash between two pages is found too:
            // Docs/A.txt on the first and Docs/a.txt on the second.
            for (int i = 0; i < item->childCount(); ++i)
                if (const ordered_json* child = page->record_of(item->child(i))) {
                    const std::string kind = text_of(*child, "kind");
                    if (kind == "file" || kind == "folder") seen.insert(casefold(text_of(*child, "relative_path")));
                }
            const ordered_json empty = ordered_json::array();
            const ordered_json& entries = listing.contains("entries") ? listing["entries"] : empty;
            for (const ordered_json& entry : entries) {
                // Stopping here skips the insert into `_loaded`. If this happens on the first page
                // of the top folder, Restore all stays disabled.
                if (!seen.insert(casefold(text_of(entry, "relative_path"))).second) {
                    page->busy(
                        "This folder contains colliding Windows paths. Contact your administrator before "
                        "restoring it.");
                    return;
                }
                page->_show_entry(item, entry, q(text_of(entry, "name")));
            }
            page->_loaded.insert(id);
            // restore_all hands over this record, so the provisional flag from load_files is
            // replaced by what the service reports for the run.
            if (id == page->_root_id) page->_entries[id]["encrypted"] = flag_of(listing, "encrypted");
            if (flag_of(listing, "has_more"))
                page->_add_hint(
                    item, "Load more entries\xe2\x80\xa6",
                    ordered_json{
                        {"kind", "more"}, {"parent", id}, {"offset", offset + static_cast<long long>(entries.size())}});
            page->busy(EXPLORE_NOTE);
        });
}

void RestoreBrowser::open_selected() {
    QTreeWidgetItem* item = _tree->currentItem();
    const ordered_json* record = record_of(item);
    if (record && text_of(*record, "kind") == "folder" && !is_loaded(item)) load_directory(item);
}

// Rows act by their record's kind. A row without a record, such as the loading hint, and a file
// row return false.
bool RestoreBrowser::activate(QTreeWidgetItem* item) {
    const ordered_json* record = record_of(item);
    if (!record) return false;
    const std::string kind = text_of(*record, "kind");
    if (kind == "search_more") {
        // The offset is passed by value, since search_files clears the tree and with it the
        // record.
        search_files(record->value("offset", 0LL));
        return true;
    }
    if (kind == "more") {
        // Both values are read out first because _forget erases the record they come from. The
        // command row must also go before loading, as an appended page would otherwise leave it
        // among the entries.
        const std::uint64_t parent = record->value("parent", std::uint64_t{0});
        const long long offset = record->value("offset", 0LL);
        _forget(item);
        delete item;
        if (QTreeWidgetItem* folder = _item(parent)) load_directory(folder, offset);
        return true;
    }
    if (kind == "folder") {
        // open_selected works on the current item, so this one has to be made current first. If
        // setExpanded has already begun the load, the second attempt ends at the `_loading` check.
        _tree->setCurrentItem(item);
        item->setExpanded(true);
        open_selected();
        return true;
    }
    return false;
}

// ---- Search --------------------------------------------------------------------------------------------------

void RestoreBrowser::search_files(long long offset) {
    const std::string text = trim(_search->text().toStdString());
    if (text.empty() || _session_id.empty()) return;
    const std::uint64_t generation = ++_generation;
    const std::string session_id = _session_id;
    _clear_tree();
    // Assigning the set drops the keys of folder loads too; their answers fail the generation
    // check and could not remove them.
    _loading = {"search"};
    busy("Searching this backup\xe2\x80\xa6");
    QPointer<RestoreBrowser> page(this);
    _app.run_async<ordered_json>(
        [api = _app.api(), text, offset, session_id] { return api->files(offset, text, PAGE_SIZE, session_id); },
        [page, generation, session_id, offset](const ordered_json& results, std::exception_ptr error) {
            if (!page || !page->live(generation)) return;
            page->_loading.erase("search");
            if (error) {
                page->busy(note_text(error));
                return;
            }
            const ordered_json empty = ordered_json::array();
            const ordered_json& found = results.is_array() ? results : empty;
            // All results are checked before the first row is added, so a mismatch leaves no rows
            // to select. A restore pairs the selected records with `_session_id`, so they must
            // belong to that run.
            for (const ordered_json& result : found)
                if (text_of(result, "session_id") != session_id) {
                    page->busy("The server returned another backup. Update the server before restoring.");
                    return;
                }
            for (const ordered_json& result : found) {
                ordered_json record = result;
                // The buttons and restore_selected recognise entries by "kind", so the copy is
                // marked as a file before it is stored.
                record["kind"] = "file";
                page->_show_entry(nullptr, record, q(text_of(result, "relative_path")));
            }
            // A full page is taken as a sign of more: 100 results add the row with the next
            // offset, 37 do not. Exactly 100 matches in total therefore lead to an empty next
            // page.
            if (static_cast<long long>(found.size()) == PAGE_SIZE)
                page->_add_hint(nullptr, "More search results \xe2\x80\x94 press Enter",
                                ordered_json{{"kind", "search_more"}, {"offset", offset + PAGE_SIZE}});
            page->busy(q(std::to_string(found.size()) +
                         " results shown. Select files to restore, or choose Folders to browse."));
        });
}

// ---- Restore and delete --------------------------------------------------------------------------------------

void RestoreBrowser::restore_selected() {
    // Whole records are passed on, not just paths. Hint rows caught in an extended selection are
    // skipped, and a folder selected along with a file inside it contributes both records.
    ordered_json selections = ordered_json::array();
    for (QTreeWidgetItem* item : _tree->selectedItems())
        if (const ordered_json* record = record_of(item)) {
            const std::string kind = text_of(*record, "kind");
            if (kind == "file" || kind == "folder") selections.push_back(*record);
        }
    if (selections.empty()) {
        _app.dialogs().show_info("Restore", "Select one or more folders or files first.");
        return;
    }
    _app.restore_from_selection(_session_id, selections);
}

// The whole run is a selection of one, the top folder with its empty path, so it takes the same
// way through the controller as a partial restore. During a search there is no such folder and
// nothing happens.
void RestoreBrowser::restore_all() {
    if (_session_id.empty() || !_root_id) return;
    const ordered_json* root = record_of(_item(_root_id));
    if (!root) return;
    _app.restore_from_selection(_session_id, ordered_json::array({*root}));
}

void RestoreBrowser::delete_backup() {
    if (_session_id.empty()) return;
    QPointer<RestoreBrowser> page(this);
    const std::string session_id = _session_id;  // the page may be gone by the time the confirmation ends
    _app.set_editing().delete_cloud_backup(session_id, point_text().toStdString(), [page] {
        if (page) page->deleted();
    });
}

// The run id is cleared before load_points, so an empty answer also empties the drop-down.
// `_point_offset` is kept and the same page is read again; if the deleted run was the last one at
// offset 100, the empty answer moves the offset to 0.
void RestoreBrowser::deleted() {
    ++_generation;
    _session_id.clear();
    _clear_tree();
    _points_box->setCurrentIndex(-1);
    _points_box->setPlaceholderText({});
    load_points();
}

}  // namespace halvane::desktop
