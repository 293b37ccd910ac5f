// RestoreBrowser: the Restore page. It lists the account's restorable cloud runs a hundred at a time and shows
// the chosen run's folder tree lazily, one folder level per request to the service, so that a run of many
// thousands of files opens at once. It searches the run by name and hands a selection, or the whole run, to the
// controller's cloud restore (restores.cpp). Every answer from a worker carries the generation of the tree it was
// asked for: choosing another run, searching, going back to the folders or deleting the run raise it, so a late
// answer never lands in the wrong tree.
#pragma once

#include <QImage>
#include <QPointer>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/page_parts.h"
#include "util/json_io.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace halvane::desktop {

class HalvaneApp;

// The label of a run in the drop-down: its start (16 characters), set name, status and the id's first 8 characters.
std::string run_label(const ordered_json& run);

class RestoreBrowser : public Page {
    Q_OBJECT

public:
    RestoreBrowser(HalvaneApp& app, QWidget* parent);

    QComboBox* points_box() const { return _points_box; }
    QTreeWidget* tree() const { return _tree; }
    QLineEdit* search_box() const { return _search; }
    QLabel* note() const { return _note; }
    QProgressBar* busy_bar() const { return _busy_bar; }
    QPushButton* restore_selection_button() const { return _restore_selection; }
    QPushButton* restore_all_button() const { return _restore_all; }
    QPushButton* delete_button() const { return _delete; }
    QPushButton* newer_button() const { return _newer; }
    QPushButton* older_button() const { return _older; }
    QPushButton* local_recovery_button() const { return _local_recovery; }

    // The chosen run's id (empty for none), the offset of the shown page of runs, the tree's generation.
    const std::string& session_id() const { return _session_id; }
    long long point_offset() const { return _point_offset; }
    std::uint64_t generation() const { return _generation; }
    // The drop-down's text: the shown label, or the text shown without one.
    QString point_text() const;
    // Whether nothing is loading: no run list, folder or search is out.
    bool idle() const { return _loading.empty(); }
    // The record of a tree item (null for a hint item), and the item whose record has `relative_path` (null for
    // none); the top item "This backup" has the empty path.
    const ordered_json* record_of(QTreeWidgetItem* item) const;
    QTreeWidgetItem* item_for_path(const std::string& relative_path) const;
    // Whether a folder item's first page has arrived.
    bool is_loaded(QTreeWidgetItem* item) const;

public slots:
    bool live(std::uint64_t generation) const;
    void update_buttons();
    void busy(const QString& text = {});
    void page_points(long long delta);
    void load_points();
    void load_point();
    void load_files(const std::string& session_id);
    void load_directory(QTreeWidgetItem* node, long long offset = 0);
    void open_selected();
    // What a double click or Enter on `item` does: more entries, more results, or open a folder. False leaves the
    // item to the default handling.
    bool activate(QTreeWidgetItem* item);
    void search_files(long long offset = 0);
    void restore_selected();
    void restore_all();
    void delete_backup();
    void deleted();

private:
    // A tree item's id is kept in the item; the records are kept here by id.
    QTreeWidgetItem* _item(std::uint64_t id) const;
    std::uint64_t _id_of(QTreeWidgetItem* item) const;
    QTreeWidgetItem* _add_item(QTreeWidgetItem* parent, const QString& text, ordered_json record);
    void _add_hint(QTreeWidgetItem* parent, const QString& text, ordered_json record = nullptr);
    void _remove_children(QTreeWidgetItem* item);
    void _forget(QTreeWidgetItem* item);
    void _clear_tree();
    void _show_entry(QTreeWidgetItem* parent, const ordered_json& entry, const QString& text);

    HalvaneApp& _app;
    QComboBox* _points_box = nullptr;
    QPushButton* _newer = nullptr;
    QPushButton* _older = nullptr;
    QPushButton* _local_recovery = nullptr;
    QLineEdit* _search = nullptr;
    QTreeWidget* _tree = nullptr;
    QProgressBar* _busy_bar = nullptr;
    QLabel* _note = nullptr;
    QPushButton* _delete = nullptr;
    QPushButton* _restore_all = nullptr;
    QPushButton* _restore_selection = nullptr;
    QImage _folder_icon;
    QImage _file_icon;

    std::vector<std::pair<std::string, ordered_json>> _points;  // label → run record, in service order
    std::map<std::uint64_t, ordered_json> _entries;             // item id → record
    std::map<std::uint64_t, QTreeWidgetItem*> _items;           // item id → item, for every item with an id
    std::uint64_t _next_id = 1;
    std::uint64_t _root_id = 0;
    std::set<std::uint64_t> _loaded;
    std::set<std::string> _loading;  // item ids as text, or "history" and "search"
    std::uint64_t _generation = 0;
    std::uint64_t _point_request = 0;
    long long _point_offset = 0;
    std::string _session_id;
};

}  // namespace halvane::desktop
