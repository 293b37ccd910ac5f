// SetEditor: the modal window in which a backup set is created or changed. It shows the record's user-chosen
// keys as a form, hides what does not apply to the chosen backup type and destination, checks the input with
// the core's set rules (the CLI refuses the same values with the same sentences), asks before a key change,
// and hands the store to the controller's worker (HalvaneApp::store_job): the set on the service first for a
// cloud set, the passwords in the credential store, then the record and a configuration save.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/shell/backup_set.h"
#include "util/json_io.h"

namespace halvane::desktop {

class HalvaneApp;
class RoundedButton;

// What the worker needs to store a set: the checked form and what it was checked against.
struct JobStoreRequest {
    SetForm form;
    std::optional<BackupSet> existing;  // a copy of the edited record as it was opened; none for a new set
    long long retention_ceiling = LOCAL_RETENTION_CEILING;
    bool firebird_password_saved = false;
};

// The days and time the editor shows for a stored schedule text.
struct SchedulePrefill {
    std::vector<std::string> days;
    std::string time;
};
SchedulePrefill schedule_prefill(const std::string& schedule);

class SetEditor : public QDialog {
    Q_OBJECT

public:
    // The file pickers. Native pickers cannot be driven under a test display, so tests replace an editor's own;
    // an empty answer is a cancelled picker.
    struct Pickers {
        std::function<QString(QWidget* parent, const QString& title)> folder;
        std::function<QStringList(QWidget* parent)> files;
        std::function<QString(QWidget* parent)> gbak;
    };
    // The system's pickers.
    static Pickers native_pickers();

    // `existing` is a copy of the record to change, or none for a new set.
    SetEditor(HalvaneApp& app, std::optional<BackupSet> existing, QWidget* parent);

    bool editing() const { return _existing.has_value(); }
    // Whether a store is under way (the footer says "Saving…" and the window does not close).
    bool storing() const { return _storing; }
    // The form as the user filled it.
    SetForm form() const;

    // The fields, for tests and the screenshot tour.
    QLineEdit* name_field() const { return _name; }
    QComboBox* kind_choice() const { return _kind; }
    QComboBox* destination_choice() const { return _destination; }
    QListWidget* source_list() const { return _source_list; }
    const std::vector<std::string>& sources() const { return _sources; }
    QComboBox* image_scope_choice() const { return _image_scope; }
    QLineEdit* volume_field() const { return _volume; }
    QLineEdit* disk_target_field() const { return _disk_target; }
    QLineEdit* local_target_field() const { return _local_target; }
    QComboBox* snapshot_choice() const { return _snapshot; }
    QCheckBox* firebird_check() const { return _firebird; }
    QLineEdit* gbak_field() const { return _gbak; }
    QLineEdit* firebird_host_field() const { return _firebird_host; }
    QLineEdit* firebird_user_field() const { return _firebird_user; }
    QLineEdit* firebird_password_field() const { return _firebird_password; }
    QCheckBox* raw_snapshot_check() const { return _raw_snapshot; }
    QCheckBox* run_automatically_check() const { return _run_automatically; }
    QCheckBox* day_box(int index) const { return _days.at(static_cast<std::size_t>(index)); }
    QLineEdit* time_field() const { return _time; }
    QCheckBox* pause_check() const { return _pause; }
    QCheckBox* retry_check() const { return _retry; }
    QLineEdit* retry_attempts_field() const { return _retry_attempts; }
    QLineEdit* retry_base_field() const { return _retry_base; }
    QLineEdit* retry_cap_field() const { return _retry_cap; }
    QLineEdit* retention_days_field() const { return _retention_days; }
    QLineEdit* retention_versions_field() const { return _retention_versions; }
    QCheckBox* encrypt_check() const { return _encrypt; }
    QLineEdit* password_field() const { return _password; }
    QLineEdit* confirmation_field() const { return _confirmation; }
    RoundedButton* save_button() const { return _save; }
    // The pickers this editor opens.
    Pickers pickers = native_pickers();
    QScrollArea* body() const { return _scroll; }
    // A section by name ("Sources", "Image", "Local target", "Reliability", "Schedule", "Retention",
    // "Encryption"); null for another name.
    QWidget* section(const std::string& name) const;
    QWidget* firebird_fields() const { return _firebird_fields; }
    QWidget* volume_fields() const { return _volume_fields; }
    QWidget* schedule_fields() const { return _schedule_fields; }
    QWidget* retry_fields() const { return _retry_fields; }
    QWidget* password_fields() const { return _password_fields; }

public slots:
    void add_folder();
    void add_files();
    void remove_selected();
    void browse_image_target();
    void browse_local_target();
    void choose_gbak();
    // Shows the sections and fields that apply to the chosen type, destination and options.
    void refresh_fields();
    // "Create backup set" / "Save changes".
    void save();
    // Closes the editor, except while a store is under way.
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _build_sources(QWidget* body);
    void _build_image(QWidget* body);
    void _build_local_target(QWidget* body);
    void _build_reliability(QWidget* body);
    void _build_schedule(QWidget* body);
    void _build_retention(QWidget* body);
    void _build_encryption(QWidget* body);
    QWidget* _section(QWidget* body, const std::string& name);
    QCheckBox* _check(QWidget* parent, const QString& text, bool on);
    QLabel* _note(QWidget* parent, const QString& text, double points, int wrap);
    void _add_sources(const QStringList& chosen);
    void _after_store(const ordered_json& record, std::exception_ptr error);
    // Messages over the editor, through the controller's modal runner.
    void _message(int icon, const QString& title, const QString& text);
    bool _ask(const QString& title, const QString& text);

    HalvaneApp& _app;
    std::optional<BackupSet> _existing;
    std::vector<std::string> _sources;
    bool _storing = false;
    QString _save_text;

    QScrollArea* _scroll = nullptr;
    std::vector<std::pair<std::string, QWidget*>> _sections;
    QLineEdit* _name = nullptr;
    QComboBox* _kind = nullptr;
    QComboBox* _destination = nullptr;
    QListWidget* _source_list = nullptr;
    QComboBox* _image_scope = nullptr;
    QWidget* _volume_fields = nullptr;
    QLineEdit* _volume = nullptr;
    QLineEdit* _disk_target = nullptr;
    QLineEdit* _local_target = nullptr;
    QComboBox* _snapshot = nullptr;
    QCheckBox* _firebird = nullptr;
    QWidget* _firebird_fields = nullptr;
    QLineEdit* _gbak = nullptr;
    QLineEdit* _firebird_host = nullptr;
    QLineEdit* _firebird_user = nullptr;
    QLineEdit* _firebird_password = nullptr;
    QCheckBox* _raw_snapshot = nullptr;
    QCheckBox* _run_automatically = nullptr;
    QWidget* _schedule_fields = nullptr;
    std::array<QCheckBox*, 7> _days{};
    QLineEdit* _time = nullptr;
    QCheckBox* _pause = nullptr;
    QCheckBox* _retry = nullptr;
    QWidget* _retry_fields = nullptr;
    QLineEdit* _retry_attempts = nullptr;
    QLineEdit* _retry_base = nullptr;
    QLineEdit* _retry_cap = nullptr;
    QLineEdit* _retention_days = nullptr;
    QLineEdit* _retention_versions = nullptr;
    QCheckBox* _encrypt = nullptr;
    QWidget* _password_fields = nullptr;
    QLineEdit* _password = nullptr;
    QLineEdit* _confirmation = nullptr;
    RoundedButton* _save = nullptr;
};

}  // namespace halvane::desktop
