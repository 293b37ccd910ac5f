// LocalRestoreBrowser: the local recovery window. It opens a local catalogue (a set folder or an image
// archive folder, chosen with a folder dialog or from the user's active local sets), lists its restore points,
// browses the chosen point one folder page at a time, and hands a verification or a restore of the selection
// (or of the whole point) to the controller, which runs it as the application's one operation.
//
// The window only reads. Opening a catalogue and every folder listing run on worker threads; each result is
// applied only while its generation is still current, so late answers for replaced content are dropped.
#pragma once

#include <QPointer>
#include <QWidget>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/catalog/local_catalog.h"
#include "core/scheduling/set_record.h"
#include "util/json_io.h"

class QComboBox;
class QFont;
class QLabel;
class QProgressBar;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;

namespace halvane::desktop {

class HalvaneApp;
class RoundedButton;

class LocalRestoreBrowser : public QWidget {
    Q_OBJECT

public:
    // Asks for a folder; nullopt when none was chosen.
    using FolderPicker = std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& title)>;

    LocalRestoreBrowser(HalvaneApp& app, QWidget* parent);

    // The native folder dialog by default; tests put a script here, since a native dialog cannot be driven.
    void set_folder_picker(FolderPicker picker) { _pick_folder = std::move(picker); }

    // True while the window exists and, with a generation, while that one is current.
    bool live(std::optional<long long> generation = std::nullopt) const;
    void update_buttons();
    // Shows or hides the progress indicator by whether anything loads; a given note replaces the note text.
    void busy(const std::optional<std::string>& note = std::nullopt);
    void choose();
    void choose_set();
    void load_catalog(const std::filesystem::path& path);
    // The point record the drop-down names, or nullopt.
    std::optional<ordered_json> current_point() const;
    void load_point();
    void load_directory(QTreeWidgetItem* node, long long offset = 0);
    void open_selected();
    // A double click (the item under the pointer) or Enter (the focused item); true when it was handled here.
    bool activate(QTreeWidgetItem* item);
    // The records of the selected files and folders.
    ordered_json selections() const;
    void restore(bool all_files);
    void verify();
    void operation_done(const ordered_json& result, std::exception_ptr error);

    // What tests and the screenshot tour read and drive.
    QTreeWidget* tree() const { return _tree; }
    QComboBox* point_box() const { return _point_box; }
    QComboBox* set_box() const { return _set_box; }
    QLabel* note() const { return _note; }
    QLabel* warning() const { return _warning; }
    QProgressBar* progress() const { return _progress; }
    RoundedButton* choose_button() const { return _choose_button; }
    RoundedButton* verify_button() const { return _verify_button; }
    RoundedButton* restore_selection_button() const { return _restore_selection_button; }
    RoundedButton* restore_all_button() const { return _restore_all_button; }
    std::shared_ptr<const LocalCatalog> catalog() const { return _catalog; }
    long long generation() const { return _generation; }
    // Whether nothing is loading (catalogue or folder).
    bool idle() const { return _loading.empty(); }
    // The tree item of an item id ("root" is the top item), or null when it is gone.
    QTreeWidgetItem* item(const std::string& id) const;
    // The item of the loaded file or folder at `relative_path` ("" for the top item), or null.
    QTreeWidgetItem* item_at(const std::string& relative_path) const;
    // The record of a tree item (empty for a hint without one).
    ordered_json record(QTreeWidgetItem* item) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The constructor's steps: the user's local sets for the drop-down, then the rows from top to bottom.
    void _list_local_sets();
    void _build_header(QVBoxLayout* column);
    void _build_tools(QVBoxLayout* column);
    void _build_tree(QVBoxLayout* column);
    void _build_footer(QVBoxLayout* column);
    // A length in the window's scale; a wrapping label at most `width` (unscaled) wide.
    int _scaled(int value) const;
    QLabel* _wrapped(const char* text, const char* color, int width, const QFont& font);
    std::string _id_of(QTreeWidgetItem* item) const;
    QTreeWidgetItem* _add_hint(QTreeWidgetItem* parent, const QString& text);
    void _forget(QTreeWidgetItem* item);
    void _clear_children(QTreeWidgetItem* item);
    void _show_point_note();

    HalvaneApp& _app;
    FolderPicker _pick_folder;
    std::shared_ptr<LocalCatalog> _catalog;
    std::map<std::string, ordered_json> _entries;
    std::set<std::string> _loaded;
    std::set<std::string> _loading;
    long long _generation = 0;
    long long _next_id = 0;
    std::string _point;
    std::vector<std::pair<std::string, ordered_json>> _points;  // label, record; in listing order
    std::vector<std::pair<std::string, BackupSet>> _sets;       // label, record
    bool _icons = false;

    QComboBox* _set_box = nullptr;
    QComboBox* _point_box = nullptr;
    QLabel* _warning = nullptr;
    QLabel* _note = nullptr;
    QProgressBar* _progress = nullptr;
    QTreeWidget* _tree = nullptr;
    RoundedButton* _choose_button = nullptr;
    RoundedButton* _verify_button = nullptr;
    RoundedButton* _restore_selection_button = nullptr;
    RoundedButton* _restore_all_button = nullptr;
};

}  // namespace halvane::desktop
