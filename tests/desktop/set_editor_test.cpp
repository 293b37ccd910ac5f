// The set editor on real folders and, for cloud sets, the real reference server: a table of refused inputs that
// store nothing, a local set made, run, verified by the CLI and changed through the dialog alone, an encrypted
// cloud set made and run, the key-change question, and the pre-filled form of stored records.
#include "desktop/set_editor.h"

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <deque>
#include <future>

#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "desktop/support/desktop_support.h"
#include "desktop/ui/ui_theme.h"

using namespace halvane;
using namespace halvane::testing;
using namespace std::chrono_literals;
using desktop::HalvaneApp;
using desktop::SetEditor;

namespace {

// Used for the stored sets and for the saved sign-in alike, so the client lists these sets as the
// account's own.
constexpr const char* OWNER = "account-editor";
// 21 characters, above the minimum of 12 that the editor asks for, so the cases using it are not
// refused for its length.
const QString PASSWORD = "correct horse battery";

QString q(const std::string& text) { return QString::fromStdString(text); }
// Anything that is not text, including null, becomes an empty text, so a comparison with the
// expected value fails without the exception that get() would throw.
std::string text_of(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// The answers the folder and file pickers give, in order; an exhausted list is a cancelled picker.
std::deque<QString> folder_answers;
// Both lists are shared by the whole file because a test refills them after the editor has been
// given its pickers, and the pickers have to see the new answers.
std::deque<QStringList> file_answers;

// The scripted user for the editor tests. A message over an editor that runs modally closes that editor too once
// the script is used up, so a refused save cannot hold a test forever. Keeps "title | text" of every window seen.
class Answerer : public ScriptedUser {
public:
    // Hands the base class its two rules: how a window is written down, and what to do with one
    // that comes after the scripted answers are used up.
    explicit Answerer(std::deque<Answer> answers = {}) : ScriptedUser(std::move(answers), describe, close_all()) {}

private:
    // The editor window has no message text of its own, so it is recorded as "New backup set | "
    // with nothing after the bar.
    static QString describe(QWidget* dialog) { return dialog_title(dialog) + " | " + dialog_text(dialog); }
    static Answer close_all() {
        return [](QWidget* dialog) {
            // The parent has to be read before the box is rejected, as the box may not outlast its
            // closing. It is null when the message does not belong to an editor.
            auto* editor = qobject_cast<SetEditor*>(dialog->parentWidget());
            if (auto* box = qobject_cast<QDialog*>(dialog)) box->reject();
            // Put off until the event loop runs again, so the message box can return to the
            // editor's code first. Having the editor as context drops the call if it is destroyed
            // before then. An editor opened with show() is not modal and stays open, which the
            // table of refused inputs relies on.
            if (editor && editor->isModal()) QTimer::singleShot(0, editor, [editor] { editor->reject(); });
        };
    }
};

// An answer for the editor window: `fill` sets its fields, then the footer button is pressed.
Answerer::Answer in_editor(std::function<void(SetEditor*)> fill) {
    // Runs while the dialog call is blocked in its own event loop: new_job_dialog() and
    // edit_job_dialog() return only after the editor has closed. If the save is refused, the
    // message that opens is the business of the next answer.
    return [fill = std::move(fill)](QWidget* dialog) {
        auto* editor = qobject_cast<SetEditor*>(dialog);
        // Inside a lambda a failed QVERIFY leaves the lambda and not the test. The failure is
        // recorded, but the test function itself goes on.
        QVERIFY(editor);
        // Set before `fill` runs, because `fill` may call add_folder(), which would otherwise open
        // a real file dialog.
        editor->pickers = scripted_pickers(folder_answers, &file_answers);
        fill(editor);
        editor->save_button()->click();
    };
}

std::unique_ptr<HalvaneApp> start_offline(DesktopSandbox& sandbox, const std::vector<ordered_json>& sets) {
    return sandbox.start_offline(OWNER, "device-editor", sets, DesktopSandbox::quiet_timings(false));
}

// Two files, one of them in a subfolder, so a run over this folder has to go below the top level
// to reach the count of 2.
std::filesystem::path source_folder(const DesktopSandbox& sandbox, const std::string& name) {
    const auto folder = sandbox.dir / name;
    put_file(folder / "report.txt", "quarterly figures");
    put_file(folder / "sub" / "notes.txt", "notes of " + name);
    return folder;
}

// Gives the editor all that a valid local file set needs, leaving the other fields at their
// defaults. It uses up one picker answer for the source and one for the target.
void fill_local(SetEditor* editor, const std::string& name, const std::filesystem::path& source,
                const std::filesystem::path& target) {
    editor->name_field()->setText(q(name));
    editor->destination_choice()->setCurrentText("Local folder");
    // Each list holds exactly one answer and is filled just before its picker is used, so the
    // source cannot end up as the target.
    folder_answers = {q(source.string())};
    editor->add_folder();
    folder_answers = {q(target.string())};
    editor->browse_local_target();
}

// The raw bytes, not the parsed settings. An equal result means that the content is unchanged down
// to the order of the keys.
std::string config_bytes(const DesktopSandbox& sandbox) {
    return read_file(sandbox.dir / "appdata" / "Halvane" / "config.json");
}

// Gives the exit code of the program, or -1 when it did not start, did not end within 60 seconds
// or crashed. The output is set only when the program has ended, with its error channel mixed in.
int run_cli(const QStringList& arguments, QString* output = nullptr) {
    QProcess cli;
    cli.setProcessChannelMode(QProcess::MergedChannels);
    cli.start(HALVANE_CLI_EXE, arguments);
    if (!cli.waitForFinished(60000)) return -1;
    if (output) *output = QString::fromUtf8(cli.readAll());
    return cli.exitStatus() == QProcess::NormalExit ? cli.exitCode() : -1;
}

}  // namespace

class SetEditorTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this before each test function. A picker answer that one test left over would
    // otherwise be taken by the next one in place of a cancelled picker.
    void init() {
        folder_answers.clear();
        file_answers.clear();
    }
    void refused_inputs_show_their_message_and_store_nothing();
    void sections_follow_type_destination_and_options();
    void sources_and_pickers();
    void stored_schedules_fill_the_form();
    void a_local_set_is_made_run_verified_and_changed_through_the_dialog();
    void an_encrypted_cloud_set_is_made_on_the_service_and_uploads();
    void a_store_the_service_refuses_keeps_the_editor_and_stores_nothing();
    void an_image_set_and_firebird_options_are_stored_as_chosen();
};

// Starts from a valid form in each case, changes it and saves. The one message, the open editor
// and the unchanged configuration file are what all the cases have in common.
void SetEditorTest::refused_inputs_show_their_message_and_store_nothing() {
    DesktopSandbox sandbox;
    const auto taken_target = sandbox.dir / "taken-target";
    // The set already in store. The last but one case collides with its name and target, and it is
    // the one set that must still be counted after each refusal.
    const ordered_json other{{"id", "taken"},
                             {"owner_id", OWNER},
                             {"name", "Docs"},
                             {"destination", "local"},
                             {"kind", "files"},
                             {"sources", {(sandbox.dir / "elsewhere").string()}},
                             {"local_target", taken_target.string()},
                             {"encryption_mode", "none"},
                             {"schedule", "manual"}};
    auto app = start_offline(sandbox, {other});
    const auto source = source_folder(sandbox, "docs");
    // Taken after the client has started, so that what the start itself writes is not mistaken for
    // a stored set.
    const std::string before = config_bytes(sandbox);
    const QString retry =
        "Retry policy | Use 0–10 retry attempts, a first delay of 1–240 minutes and a maximum delay "
        "of 1–1440 minutes that is at least the first delay.";
    const QString schedule = "Schedule | Select at least one day and enter a valid 24-hour time such as 02:30.";
    const QString password_short =
        "Encryption password | Use at least 12 characters. Halvane cannot recover this "
        "password.";

    // `what` names the case when a check fails, `change` spoils the form that was filled in
    // correctly, and `message` is the whole text expected, with the window's title before the bar.
    struct Case {
        const char* what;
        std::function<void(SetEditor*)> change;
        QString message;
    };
    const auto cloud = [](SetEditor* editor) { editor->destination_choice()->setCurrentText("Halvane cloud"); };
    // The local target is emptied because an image goes to the disk target instead. Whatever the
    // case then refuses cannot be a matter of the local folder.
    const auto image = [](SetEditor* editor) {
        editor->kind_choice()->setCurrentText("Disk image");
        editor->local_target_field()->clear();
    };
    // Declared outside the cases because the ticket has to outlive the function that takes it: it
    // must still be held while save() runs.
    halvane::desktop::OperationTicket held;  // the save of the last case
    const std::vector<Case> cases = {
        {"blank name", [](SetEditor* e) { e->name_field()->setText("   "); },
         "Backup set | Use a name from 1 to 180 characters."},
        {"name too long", [](SetEditor* e) { e->name_field()->setText(QString(181, 'n')); },
         "Backup set | Use a name from 1 to 180 characters."},
        {"no source",
         [](SetEditor* e) {
             // Takes out the folder that the common form has added, through the same two steps a
             // user would take.
             e->source_list()->selectAll();
             e->remove_selected();
         },
         "Backup set | Add at least one file or folder."},
        {"volume image without volume",
         [&](SetEditor* e) {
             image(e);
             e->image_scope_choice()->setCurrentText("Selected volume");
             // A blank counts as no volume. The target is a proper network share here, so the
             // volume is the only part of the message that applies.
             e->volume_field()->setText(" ");
             e->disk_target_field()->setText("\\\\nas\\images");
         },
         "Disk image | Choose a target on another drive or network share and, for selected-volume images, a source "
         "volume."},
        {"image into an ordinary folder",
         [&](SetEditor* e) {
             image(e);
             e->disk_target_field()->setText("E:\\Backups");
         },
         "Image destination | For a Windows image, choose a drive root such as E:\\ or a network share such as "
         "\\\\NAS\\Backups. Ordinary local folders (for example E:\\Backups) are not accepted by Windows imaging."},
        {"local set without target", [](SetEditor* e) { e->local_target_field()->setText("  "); },
         "Local destination | Choose where the local backup should be stored."},
        {"cloud password of 11 characters",
         [&](SetEditor* e) {
             cloud(e);
             // Eleven characters, one short of the minimum of 12. Both fields agree, so the length
             // is what gets refused and not a difference between them.
             e->password_field()->setText("elevenchars");
             e->confirmation_field()->setText("elevenchars");
         },
         password_short},
        {"cloud set without a password", cloud, password_short},
        {"passwords differ",
         [&](SetEditor* e) {
             // The password is long enough and the confirmation has one character more, so the
             // comparison is what refuses it.
             cloud(e);
             e->password_field()->setText(PASSWORD);
             e->confirmation_field()->setText(PASSWORD + "!");
         },
         "Encryption password | The new encryption passwords do not match."},
        {"retry cap below the first delay",
         [](SetEditor* e) {
             // Each number is within its own range; they are refused because the maximum of 4
             // minutes lies below the first delay of 5.
             e->retry_base_field()->setText("5");
             e->retry_cap_field()->setText("4");
         },
         retry},
        {"hidden retry numbers are still checked",
         [](SetEditor* e) {
             // Switching the retries off hides the fields but does not clear them. 11 attempts is
             // one above the limit of 10 and still stops the save.
             e->retry_check()->setChecked(false);
             e->retry_attempts_field()->setText("11");
         },
         retry},
        {"retention above the local ceiling", [](SetEditor* e) { e->retention_days_field()->setText("3651"); },
         "Retention | Enter 1–3650 days and 0–10000 versions (0 means no count limit)."},
        {"versions not a number", [](SetEditor* e) { e->retention_versions_field()->setText("ten"); },
         "Retention | Enter 1–3650 days and 0–10000 versions (0 means no count limit)."},
        {"time 24:00", [](SetEditor* e) { e->time_field()->setText("24:00"); }, schedule},
        {"time 2:30", [](SetEditor* e) { e->time_field()->setText("2:30"); }, schedule},
        {"no day ticked",
         [](SetEditor* e) {
             // All seven boxes are cleared while the time stays valid, so the missing day alone is
             // the reason.
             for (int day = 0; day < 7; ++day) e->day_box(day)->setChecked(false);
         },
         schedule},
        {"Firebird exports without a password", [](SetEditor* e) { e->firebird_check()->setChecked(true); },
         "Firebird export | Enter the Firebird host, database user and password to create native exports."},
        {"same storage name and target as another set",
         [&](SetEditor* e) {
             // The stored set is called "Docs", so "DOCS" shows that upper and lower case make no
             // difference. The target has to be the same as well for the two to collide.
             e->name_field()->setText("DOCS");
             e->local_target_field()->setText(q(taken_target.string()));
         },
         "Local backup name | Another backup set uses this name and destination. Choose a different name to keep "
         "their retained files separate."},
        {"another save under way",
         [&](SetEditor*) {
             // Takes the client's one operation slot as another save would. The form itself is
             // valid, so this case gets through the checks of the input.
             held = app->try_begin(desktop::OperationKind::saving);
             QVERIFY(held);
         },
         "Operation in progress | Wait for the current operation to finish."},
    };
    // A new editor for each case, so that no field keeps the change of the case before.
    for (const Case& test : cases) {
        SetEditor editor(*app, std::nullopt, app->window());
        editor.pickers = scripted_pickers(folder_answers, &file_answers);
        // show() and not exec(): save() can then be called directly, and the message over the
        // editor does not close it, so isVisible() can be checked afterwards.
        editor.show();
        // The valid form comes first and the change second; the other way round, filling it in
        // would overwrite some of the changes.
        fill_local(&editor, "Docs new", source, sandbox.dir / "target");
        test.change(&editor);
        Answerer answerer;
        editor.save();
        // Frees the slot that the last case takes. In the other cases the ticket is empty and
        // there is nothing to free.
        held.release();
        QVERIFY2(answerer.seen == QStringList{test.message},
                 (std::string(test.what) + ": " + answerer.seen.join(" / ").toStdString()).c_str());
        // The editor has to stay open with the input in it and must not be left in the state of
        // storing.
        QVERIFY2(editor.isVisible() && !editor.storing(), test.what);
        QVERIFY2(config_bytes(sandbox) == before, test.what);
        QCOMPARE(app->active_jobs().size(), std::size_t(1));
    }
}

// Changes one choice after another on a single editor. Each expected list of sections therefore
// builds on the choices made before it.
void SetEditorTest::sections_follow_type_destination_and_options() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {});
    SetEditor editor(*app, std::nullopt, app->window());
    editor.pickers = scripted_pickers(folder_answers, &file_answers);
    editor.show();
    // Joins the visible sections in the fixed order of the list below, not in the order of the
    // layout. isVisibleTo() asks about a section's own state within the editor, whether or not the
    // window is on the screen.
    const auto shown = [&editor] {
        QStringList names;
        for (const char* name :
             {"Sources", "Image", "Local target", "Reliability", "Schedule", "Retention", "Encryption"})
            if (editor.section(name)->isVisibleTo(&editor)) names << name;
        return names.join(",");
    };
    QCOMPARE(editor.windowTitle(), QString("New backup set"));
    QCOMPARE(editor.name_field()->text(), QString("Documents & projects"));
    // The form starts as an encrypted cloud set of files, so there is an encryption section and no
    // local target.
    QCOMPARE(shown(), QString("Sources,Reliability,Schedule,Retention,Encryption"));
    QVERIFY(editor.password_fields()->isVisibleTo(&editor));
    QCOMPARE(editor.password_field()->echoMode(), QLineEdit::Password);
    // 8226 is the code point of the bullet, which is shown in place of the typed characters.
    QVERIFY(editor.password_field()->styleSheet().contains("lineedit-password-character: 8226"));
    QVERIFY(!editor.firebird_fields()->isVisibleTo(&editor));

    editor.destination_choice()->setCurrentText("Local folder");
    // The local destination swaps the encryption section for the local target. The three sections
    // in between are the same as before.
    QCOMPARE(shown(), QString("Sources,Local target,Reliability,Schedule,Retention"));
    editor.kind_choice()->setCurrentText("Disk image");
    QCOMPARE(shown(), QString("Image,Schedule,Retention"));  // a local image goes to the image target
    QVERIFY(!editor.volume_fields()->isVisibleTo(&editor));
    editor.image_scope_choice()->setCurrentText("Selected volume");
    QVERIFY(editor.volume_fields()->isVisibleTo(&editor));
    QCOMPARE(editor.volume_field()->text(), QString("C:"));

    // The destination is still the local folder here; going back to files also brings back the
    // Firebird option, whose fields appear once it is ticked.
    editor.kind_choice()->setCurrentText("Files and folders");
    editor.firebird_check()->setChecked(true);
    QVERIFY(editor.firebird_fields()->isVisibleTo(&editor));
    QCOMPARE(editor.firebird_host_field()->text(), QString("localhost"));
    QCOMPARE(editor.firebird_user_field()->text(), QString("SYSDBA"));
    // Switching an option off hides the fields that belong to it, while the box itself stays in
    // its section so that it can be ticked again.
    editor.run_automatically_check()->setChecked(false);
    editor.retry_check()->setChecked(false);
    QVERIFY(!editor.schedule_fields()->isVisibleTo(&editor));
    QVERIFY(!editor.retry_fields()->isVisibleTo(&editor));
    editor.destination_choice()->setCurrentText("Halvane cloud");
    editor.encrypt_check()->setChecked(false);
    // The section has to remain although encryption is off, because it holds the box that turns it
    // on again. Only the password fields go.
    QVERIFY(editor.section("Encryption")->isVisibleTo(&editor));
    QVERIFY(!editor.password_fields()->isVisibleTo(&editor));
}

// The first half is about the list of sources, the second about the image target. Neither half
// saves the set.
void SetEditorTest::sources_and_pickers() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {});
    SetEditor editor(*app, std::nullopt, app->window());
    editor.pickers = scripted_pickers(folder_answers, &file_answers);
    editor.show();
    folder_answers = {"/data/a"};
    editor.add_folder();
    folder_answers = {"/data/a"};  // the same folder again
    editor.add_folder();
    // Four picks, two of which count: the empty one is dropped, and /data/a is already in the
    // list. With the folder added before, that makes three sources.
    file_answers = {{"/data/b.txt", "", "/data/a", "/data/c.txt"}};
    editor.add_files();
    editor.add_folder();  // cancelled
    QCOMPARE(editor.sources(), (std::vector<std::string>{"/data/a", "/data/b.txt", "/data/c.txt"}));
    QCOMPARE(editor.source_list()->count(), 3);
    editor.source_list()->item(0)->setSelected(true);
    editor.source_list()->item(2)->setSelected(true);
    // Rows 0 and 2 are removed in one go. Taking row 0 out moves the last entry up to row 1, so
    // the removal must not go by the old row numbers; /data/b.txt has to be what is left.
    editor.remove_selected();
    QCOMPARE(editor.sources(), std::vector<std::string>{"/data/b.txt"});
    // The list on the screen and sources() are compared separately, since both have to follow the
    // removal.
    QCOMPARE(editor.source_list()->item(0)->text(), QString("/data/b.txt"));

    // An image target in an ordinary drive folder: the question, and Yes puts the drive root in.
    editor.kind_choice()->setCurrentText("Disk image");
    {
        Answerer answerer({Answerer::press_button(QMessageBox::Yes)});
        folder_answers = {"E:/Backups"};
        editor.browse_image_target();
        QCOMPARE(answerer.seen, QStringList{"Windows image destination | Windows cannot save an image to an ordinary "
                                            "local folder. Use E:\\WindowsImageBackup instead?"});
        QCOMPARE(editor.disk_target_field()->text(), QString("E:\\"));
    }
    {
        Answerer answerer({Answerer::press_button(QMessageBox::No)});
        // The closing backslash does not make a folder into a drive root, so the question comes
        // here too.
        folder_answers = {"F:\\Images\\"};
        editor.browse_image_target();
        QCOMPARE(answerer.seen.size(), 1);
        QCOMPARE(editor.disk_target_field()->text(), QString("E:\\"));  // No changes nothing
    }
    {
        Answerer answerer;
        // A network share, a drive root and a bare drive letter are taken as they stand, without a
        // question and without being rewritten.
        for (const char* asked_nothing : {"\\\\nas\\images", "G:\\", "G:"}) {
            folder_answers = {asked_nothing};
            editor.browse_image_target();
            QCOMPARE(editor.disk_target_field()->text(), QString(asked_nothing));
        }
        // The list is used up, so this picker counts as cancelled and the last target stays.
        editor.browse_image_target();  // cancelled
        QCOMPARE(editor.disk_target_field()->text(), QString("G:"));
        QVERIFY(answerer.seen.isEmpty());
    }
}

// Opens the editor on records that are handed to it directly and never stored. The expected values
// show how a schedule text is read and what the form falls back to.
void SetEditorTest::stored_schedules_fill_the_form() {
    DesktopSandbox sandbox;
    // `days` lists the ticked boxes in the order of the week, so the text "sun,mon" is expected as
    // "Mon,Sun".
    struct Case {
        const char* schedule;  // nullptr: absent
        bool automatic;
        QString days;
        QString time;
    };
    // The older forms weekly: and daily: are read as well. "days:mon:7" has no valid time, so the
    // whole schedule is dropped in favour of all days at 02:00, not just its time. A manual set
    // shows the same defaults but is not automatic; an absent schedule counts as automatic.
    const std::vector<Case> cases = {
        {"weekly:Friday:03:15", true, "Fri", "03:15"},
        {"days:sun,mon:21:45", true, "Mon,Sun", "21:45"},
        {"daily:06:05", true, "Mon,Tue,Wed,Thu,Fri,Sat,Sun", "06:05"},
        {"manual", false, "Mon,Tue,Wed,Thu,Fri,Sat,Sun", "02:00"},
        {"days:mon:7", true, "Mon,Tue,Wed,Thu,Fri,Sat,Sun", "02:00"},
        {nullptr, true, "Mon,Tue,Wed,Thu,Fri,Sat,Sun", "02:00"},
    };
    auto app = start_offline(sandbox, {});
    for (const Case& test : cases) {
        // 40 attempts and a first delay of 0 minutes lie outside the allowed 0–10 and 1–240, so
        // the form has to show 10 and 1. The disabled schedule has to appear as a ticked pause
        // box.
        ordered_json record{{"id", "stored"},           {"owner_id", OWNER},       {"name", "Stored"},
                            {"destination", "cloud"},   {"kind", "files"},         {"sources", {"/data"}},
                            {"retry_max_attempts", 40}, {"retry_base_minutes", 0}, {"schedule_enabled", false}};
        // The key is added only when there is a text, because an absent schedule is a case of its
        // own and differs from an empty one.
        if (test.schedule) record["schedule"] = test.schedule;
        SetEditor editor(*app, BackupSet(record), app->window());
        editor.pickers = scripted_pickers(folder_answers, &file_answers);
        QStringList days;
        // Box 0 is Monday and box 6 is Sunday; the other tests rely on this order when they clear
        // boxes 5 and 6 for the weekend.
        for (int day = 0; day < 7; ++day)
            if (editor.day_box(day)->isChecked()) days << editor.day_box(day)->text();
        QCOMPARE(editor.run_automatically_check()->isChecked(), test.automatic);
        QCOMPARE(days.join(","), test.days);
        QCOMPARE(editor.time_field()->text(), test.time);
        // Out-of-range retry numbers are shown clamped; absent encryption counts as on here.
        QCOMPARE(editor.retry_attempts_field()->text(), QString("10"));
        QCOMPARE(editor.retry_base_field()->text(), QString("1"));
        QVERIFY(editor.pause_check()->isChecked());
        QVERIFY(editor.encrypt_check()->isChecked());
        // The type and the destination are fixed once a set exists, so both choices are locked
        // when a record is edited.
        QVERIFY(!editor.kind_choice()->isEnabled() && !editor.destination_choice()->isEnabled());
        QCOMPARE(editor.windowTitle(), QString("Edit backup set"));
    }
}

// One set goes through creation, a run, a check by the CLI and two edits. The later steps rely on
// the id and the run state left by the earlier ones.
void SetEditorTest::a_local_set_is_made_run_verified_and_changed_through_the_dialog() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {});
    QVERIFY(app->main_window());
    const auto source = source_folder(sandbox, "daily");
    const auto target = sandbox.dir / "drive";

    {
        Answerer answerer({in_editor([&](SetEditor* editor) { fill_local(editor, "Daily docs", source, target); })});
        app->set_editing().new_job_dialog();
        // The editor is the only window: a save that succeeds closes it without a message.
        QCOMPARE(answerer.seen, QStringList{"New backup set | "});
    }
    QCOMPARE(q(app->current_page()), QString("jobs"));
    QCOMPARE(app->active_jobs().size(), std::size_t(1));
    const ordered_json made = app->active_jobs()[0].to_json();
    const std::string id = text_of(made["id"]);
    QCOMPARE(id.size(), std::size_t(36));
    QCOMPARE(text_of(made["owner_id"]), std::string(OWNER));
    QCOMPARE(text_of(made["name"]), std::string("Daily docs"));
    QCOMPARE(text_of(made["destination"]), std::string("local"));
    QVERIFY(made["sources"] == ordered_json::array({source.string()}));
    QCOMPARE(text_of(made["local_target"]), target.string());
    // The form's defaults, untouched by fill_local(): all seven days at 02:00.
    QCOMPARE(text_of(made["schedule"]), std::string("days:mon,tue,wed,thu,fri,sat,sun:02:00"));
    QCOMPARE(text_of(made["encryption_mode"]), std::string("none"));
    // The key is present but null, since a local set is not encrypted and needs no salt.
    QVERIFY(made["salt"].is_null());
    // The folder name is made of the first name and the id, so two sets can never share it. It is
    // checked again after the set has been renamed.
    QCOMPARE(text_of(made["local_storage_name"]), "Daily docs-" + id);
    QVERIFY(!app->saving_job());

    // "Run now" on it, then the CLI's own verification of the point it made.
    app->runs().start_job(id);
    QVERIFY(wait_until([&] { return !app->running_job(); }, 60s));
    QCOMPARE(q(protection_status(*app->active_job(id)).label), QString("Last backup protected successfully"));
    QString output;
    // The CLI is a process of its own and can go only by what is on disk, so the set and its
    // restore point both have to be there. It finds the set by its name, which is why this comes
    // before the renaming.
    QCOMPARE(run_cli({"verify", "Daily docs", "latest"}, &output), 0);
    QVERIFY2(!output.isEmpty(), qPrintable(output));

    // Change the schedule, pause it and change retention; the pre-filled form is the stored record.
    QStringList prefill;
    {
        Answerer answerer({in_editor([&](SetEditor* editor) {
            prefill << editor->name_field()->text() << editor->time_field()->text()
                    << editor->retention_days_field()->text() << editor->local_target_field()->text()
                    << QString::number(editor->sources().size());
            editor->day_box(5)->setChecked(false);
            editor->day_box(6)->setChecked(false);
            // The spaces around the time have to be trimmed: the stored schedule ends in 03:15.
            editor->time_field()->setText(" 03:15 ");
            editor->pause_check()->setChecked(true);
            editor->retention_days_field()->setText("45");
            editor->retention_versions_field()->setText("5");
            editor->name_field()->setText("Daily documents");
        })});
        app->set_editing().edit_job_dialog(id);
        QCOMPARE(answerer.seen, QStringList{"Edit backup set | "});
    }
    QCOMPARE(prefill, (QStringList{"Daily docs", "02:00", "30", q(target.string()), "1"}));
    // Opened anew from the file, so the check does not depend on what the running client holds in
    // memory.
    const ordered_json changed = sandbox.open_config()->sets().get(id)->to_json();  // as config.json has it
    QCOMPARE(text_of(changed["schedule"]), std::string("days:mon,tue,wed,thu,fri:03:15"));
    QVERIFY(changed["schedule_enabled"] == false);
    QVERIFY(changed["retention_days"] == 45);
    QVERIFY(changed["retention_max_versions"] == 5);
    QCOMPARE(text_of(changed["name"]), std::string("Daily documents"));
    // Renaming the set must not rename its folder, or the restore points made so far would no
    // longer be found under it.
    QCOMPARE(text_of(changed["local_storage_name"]), "Daily docs-" + id);  // the folder stays
    QVERIFY(changed["last_success_at"].is_string());                       // run state survives the edit
    QCOMPARE(q(protection_status(changed).label).isEmpty(), false);

    // Resumed in the editor again.
    {
        Answerer answerer({in_editor([](SetEditor* editor) {
            // The paused state has to come back from the record as a ticked box before it can be
            // cleared.
            QVERIFY(editor->pause_check()->isChecked());
            editor->pause_check()->setChecked(false);
        })});
        app->set_editing().edit_job_dialog(id);
    }
    QVERIFY(sandbox.open_config()->sets().get(id)->to_json().at("schedule_enabled") == true);
}

// Creates one encrypted and one plain set on the real service, runs the first, and then edits it
// three times to show when its key stays and when it changes.
void SetEditorTest::an_encrypted_cloud_set_is_made_on_the_service_and_uploads() {
    DesktopSandbox sandbox;
    sandbox.start_server();
    sandbox.write_config();
    const std::string owner = sandbox.sign_in()["id"];
    auto app = sandbox.make_app(false, std::nullopt, DesktopSandbox::quiet_timings(false));
    // A cloud set is created on the service, so the editor may be opened only after the window is
    // up and the account is a real one and not the offline placeholder.
    QVERIFY(wait_until(
        [&] { return app->main_window() && app->connection().account() && !app->connection().is_offline_account(); }));
    const auto source = source_folder(sandbox, "cloud-docs");

    // Returns the stored record, or a null value when another window than the editor appeared or
    // no set has that name. The caller then notices through the empty id or is_object().
    const auto make_cloud = [&](const std::string& name, bool encrypt) {
        Answerer answerer({in_editor([&](SetEditor* editor) {
            editor->name_field()->setText(q(name));
            folder_answers = {q(source.string())};
            editor->add_folder();
            editor->password_field()->setText(PASSWORD);
            editor->confirmation_field()->setText(PASSWORD);
            // Set after the password has been typed, so the plain set is saved with text left in
            // its hidden fields. That is the case the check of the credential store needs.
            editor->encrypt_check()->setChecked(encrypt);
            // No volume snapshots on this machine: "auto" would end the run with a warning.
            editor->snapshot_choice()->setCurrentText("Checked file capture only");
        })});
        app->set_editing().new_job_dialog();
        if (answerer.seen != QStringList{"New backup set | "}) return ordered_json();
        for (const auto& set : app->active_jobs())
            if (set.name() == name) return set.to_json();
        return ordered_json();
    };
    const ordered_json secret = make_cloud("Cloud docs", true);
    const ordered_json plain = make_cloud("Cloud plain", false);
    const std::string id = text_of(secret["id"]);
    QVERIFY(!id.empty() && plain.is_object());
    QCOMPARE(text_of(secret["owner_id"]), owner);
    QCOMPARE(text_of(secret["encryption_mode"]), std::string("client"));
    QVERIFY(secret["salt"].is_string());
    QCOMPARE(text_of(secret["snapshot_mode"]), std::string("off"));
    QCOMPARE(text_of(plain["encryption_mode"]), std::string("none"));
    // Null for the plain set although a password was typed for it: the ticked box decides, not the
    // content of the fields.
    QVERIFY(plain["salt"].is_null());
    // The typed password is kept only for the set that encrypts.
    QCOMPARE(app->config().encryption_password(id).value_or(""), PASSWORD.toStdString());
    QVERIFY(!app->config().encryption_password(text_of(plain["id"])));

    auto config = sandbox.open_config();
    // A second connection with a configuration of its own, so the answers come from the service
    // and not from the client's memory.
    HalvaneAPI api(*config);
    const auto on_service = [&api](const std::string& set_id) {
        const ordered_json sets = api.backup_sets();
        // The service may answer with a plain list or with an object that holds the list under
        // "items". The conditional yields a copy, which the reference keeps alive until the end of
        // the function.
        const ordered_json& items = sets.is_array() ? sets : sets.value("items", ordered_json::array());
        for (const auto& set : items)
            if (text_of(set.value("id", ordered_json())) == set_id) return set;
        return ordered_json();
    };
    QCOMPARE(text_of(on_service(id)["name"]), std::string("Cloud docs"));
    QCOMPARE(text_of(on_service(id)["encryption_mode"]), std::string("client"));
    QCOMPARE(text_of(on_service(text_of(plain["id"]))["encryption_mode"]), std::string("none"));

    // A run uploads with the saved password, no question asked.
    {
        Answerer answerer;
        app->runs().start_job(id);
        QVERIFY(wait_until([&] { return !app->running_job(); }, 60s));
        // An empty list means that the password was taken from the store: neither a prompt nor the
        // offer to save it appeared.
        QCOMPARE(answerer.seen, QStringList());
    }
    const ordered_json history = app->config().setting("history");
    QVERIFY(history.is_array() && !history.empty());
    QVERIFY2(text_of(history[0]["status"]) == "complete", history[0].dump().c_str());
    QCOMPARE(text_of(history[0]["job_id"]), id);
    // report.txt and sub/notes.txt from source_folder().
    QVERIFY(history[0]["files"] == 2);
    QCOMPARE(q(protection_status(*app->active_job(id)).label), QString("Last backup protected successfully"));

    // Editing with both password fields blank keeps the key; a new password asks first, and No changes nothing.
    const std::string salt = text_of(secret["salt"]);
    {
        Answerer answerer({in_editor([](SetEditor* editor) { editor->name_field()->setText("Cloud documents"); })});
        app->set_editing().edit_job_dialog(id);
    }
    QCOMPARE(text_of(app->active_job(id)->to_json().at("salt")), salt);
    // The new name has to reach the service too and not only the local record.
    QCOMPARE(text_of(on_service(id)["name"]), std::string("Cloud documents"));
    const std::string before = config_bytes(sandbox);
    const QString question =
        "Keep your old encryption password | This changes the encryption key for future "
        "backups. Older restore points cannot be opened with the new password.\n\nHave you "
        "saved the OLD password somewhere safe, and do you want to continue?";
    {
        // Two answers in order: the first fills in and saves the editor, the second answers the
        // question that the save brings up.
        Answerer answerer({in_editor([](SetEditor* editor) {
                               editor->password_field()->setText("a brand new passphrase");
                               editor->confirmation_field()->setText("a brand new passphrase");
                           }),
                           [](QWidget* box) {
                               // Read before the press, because the box may be gone once its
                               // button has been pressed.
                               auto* editor = qobject_cast<SetEditor*>(box->parentWidget());
                               press(box, QMessageBox::No);
                               // After No the editor stays open with the input in it, so
                               // edit_job_dialog() would not return. The editor is closed a little
                               // later, when the question has finished.
                               QTimer::singleShot(50, editor, [editor] { editor->reject(); });
                           }});
        app->set_editing().edit_job_dialog(id);
        QCOMPARE(answerer.seen, (QStringList{"Edit backup set | ", question}));
    }
    // The whole file is compared, so a salt that had been renewed before the question was answered
    // would show. The saved password is checked apart, as it is not kept in this file.
    QVERIFY(config_bytes(sandbox) == before);
    QCOMPARE(app->config().encryption_password(id).value_or(""), PASSWORD.toStdString());
    {
        Answerer answerer({in_editor([](SetEditor* editor) {
                               editor->password_field()->setText("a brand new passphrase");
                               editor->confirmation_field()->setText("a brand new passphrase");
                           }),
                           Answerer::press_button(QMessageBox::Yes)});
        app->set_editing().edit_job_dialog(id);
        QCOMPARE(answerer.seen, (QStringList{"Edit backup set | ", question}));
    }
    // Yes has to change both together: a new salt with the old password, or the reverse, would
    // give a key that does not match what is stored.
    QVERIFY(text_of(app->active_job(id)->to_json().at("salt")) != salt);
    QCOMPARE(app->config().encryption_password(id).value_or(""), std::string("a brand new passphrase"));
}

// Holds the answer of the service back to look at the editor in the middle of a save, then lets it
// fail and checks that input and configuration are as before.
void SetEditorTest::a_store_the_service_refuses_keeps_the_editor_and_stores_nothing() {
    DesktopSandbox sandbox;
    sandbox.start_server();
    sandbox.start_proxy();
    sandbox.write_config();
    sandbox.sign_in();
    auto app = sandbox.make_app(false, std::nullopt, DesktopSandbox::quiet_timings(false));
    QVERIFY(wait_until(
        [&] { return app->main_window() && app->connection().account() && !app->connection().is_offline_account(); }));
    const auto source = source_folder(sandbox, "refused");
    const std::string before = config_bytes(sandbox);

    // The service holds the creation until the test lets it go, then refuses it.
    std::atomic<bool> arrived = false;
    // The proxy's handler waits on another thread until the test sets the value. Should a check
    // fail before that, the promise's destructor makes the future ready, so the handler does not
    // wait forever.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The future is captured by value, so the handler has its own share of the state, and a shared
    // future can be waited on more than once.
    sandbox.proxy->set_alter([&arrived, released](const httplib::Request& request, httplib::Response& response) {
        // Only the creation of a set is held back. Whatever else the client asks of the service in
        // the meantime passes unchanged.
        if (request.method != "POST" || request.path != "/api/v1/backup-sets") return;
        // Set before the wait, so the test can tell that the request is under way and the editor
        // is really in the middle of its save.
        arrived = true;
        released.wait();
        response.status = 503;
        response.body = R"({"detail":"The backup service is down for maintenance."})";
        response.set_header("Content-Type", "application/json");
    });

    SetEditor editor(*app, std::nullopt, app->window());
    editor.pickers = scripted_pickers(folder_answers, &file_answers);
    editor.show();
    editor.name_field()->setText("Refused");
    folder_answers = {q(source.string())};
    editor.add_folder();
    editor.password_field()->setText(PASSWORD);
    editor.confirmation_field()->setText(PASSWORD);
    // Called directly on an editor opened with show(). It returns while the store is still
    // running, which is what allows the checks that follow.
    editor.save();
    QVERIFY(wait_until([&] { return arrived.load(); }));

    // While the store runs: "Saving…", closing does nothing, and no other store or editor starts.
    QVERIFY(editor.storing() && app->saving_job());
    QCOMPARE(editor.save_button()->text(), QString("Saving…"));
    QVERIFY(!editor.save_button()->isEnabled());
    // Escape and the window's close button take these two ways. Neither may close the editor while
    // the store still has to report back to it.
    editor.reject();
    editor.close();
    QVERIFY(editor.isVisible());
    {
        Answerer answerer;
        // No second editor may open either: the message is the only window that the scripted user
        // sees.
        app->set_editing().new_job_dialog();
        QCOMPARE(answerer.seen,
                 QStringList{"Backup in progress | Wait for the current operation before editing backup sets."});
    }

    // Installed before the service is let go, because the error message can come at any moment
    // after that and needs someone to close it.
    Answerer answerer;
    release.set_value();
    QVERIFY(wait_until([&] { return !answerer.seen.isEmpty(); }));
    QVERIFY2(answerer.seen.size() == 1 && answerer.seen[0].startsWith("Could not save backup set | ") &&
                 answerer.seen[0].size() > QString("Could not save backup set | ").size(),
             qPrintable(answerer.seen.join(" / ")));
    // Both marks have to be cleared after the failure. If the client still counted a save as
    // running, it would refuse further edits and backups.
    QVERIFY(!editor.storing() && !app->saving_job());
    QCOMPARE(editor.save_button()->text(), QString("Create backup set"));
    QVERIFY(editor.save_button()->isEnabled());
    QVERIFY(editor.isVisible());
    QCOMPARE(editor.name_field()->text(), QString("Refused"));  // the input as it was
    QVERIFY(config_bytes(sandbox) == before);
    // The set must not exist locally without the service, so neither the file nor the client's
    // list may hold it.
    QVERIFY(app->active_jobs().empty());
    editor.reject();  // closes normally after an error
    QVERIFY(!editor.isVisible());
}

// Stores an image set and then a file set, and checks in each case that the record holds what was
// chosen, tidied up, and nothing from the options that were hidden.
void SetEditorTest::an_image_set_and_firebird_options_are_stored_as_chosen() {
    DesktopSandbox sandbox;
    auto app = start_offline(sandbox, {});
    // Looks among the client's active sets by name and gives a null value when there is none,
    // which the is_object() check would catch.
    const auto made = [&app](const std::string& name) {
        for (const auto& set : app->active_jobs())
            if (set.name() == name) return set.to_json();
        return ordered_json();
    };

    // A local image of one volume: the target is stored in its normalised form, and nothing of a file set.
    {
        Answerer answerer({in_editor([](SetEditor* editor) {
            editor->name_field()->setText("Data volume");
            editor->kind_choice()->setCurrentText("Disk image");
            editor->destination_choice()->setCurrentText("Local folder");
            editor->image_scope_choice()->setCurrentText("Selected volume");
            // Typed with spaces and stored as "D:", while the target "e:\" is stored as "E:": the
            // drive letter is made upper case and the backslash is dropped.
            editor->volume_field()->setText(" D: ");
            editor->disk_target_field()->setText("e:\\");
            editor->firebird_check()->setChecked(true);  // hidden for images, and never stored as on
        })});
        app->set_editing().new_job_dialog();
        QCOMPARE(answerer.seen, QStringList{"New backup set | "});
    }
    const ordered_json image = made("Data volume");
    QVERIFY(image.is_object());
    QCOMPARE(text_of(image["kind"]), std::string("disk_image"));
    QCOMPARE(text_of(image["image_scope"]), std::string("volume"));
    QCOMPARE(text_of(image["volume"]), std::string("D:"));
    // The volume is stored a second time as the source of the image, so the two have to agree.
    QCOMPARE(text_of(image["source"]), std::string("D:"));
    QCOMPARE(text_of(image["disk_target"]), std::string("E:"));
    QVERIFY(image["firebird_export"] == false);
    // The folder name belongs to local file sets; an image goes to its disk target and gets none.
    QVERIFY(!image.contains("local_storage_name"));
    QCOMPARE(text_of(image["id"]).size(), std::size_t(36));

    // A file set with native Firebird exports: the database password goes to the credential store only.
    const auto source = source_folder(sandbox, "database");
    // A text that occurs nowhere else in the configuration, so finding it in the file would mean
    // that the password had been written there.
    const std::string secret = "fb-secret-2027";
    {
        Answerer answerer({in_editor([&](SetEditor* editor) {
            fill_local(editor, "Accounts database", source, sandbox.dir / "drive");
            editor->firebird_check()->setChecked(true);
            // The spaces have to be trimmed; the port after the slash is part of the host and
            // stays.
            editor->firebird_host_field()->setText(" db.example/3050 ");
            editor->firebird_user_field()->setText("BACKUP");
            editor->firebird_password_field()->setText(q(secret));
        })});
        app->set_editing().new_job_dialog();
        QCOMPARE(answerer.seen, QStringList{"New backup set | "});
    }
    const ordered_json database = made("Accounts database");
    const std::string id = text_of(database["id"]);
    QVERIFY(database["firebird_export"] == true);
    QCOMPARE(text_of(database["firebird_host"]), std::string("db.example/3050"));
    QCOMPARE(text_of(database["firebird_user"]), std::string("BACKUP"));
    QCOMPARE(app->config().firebird_password(id).value_or(""), secret);
    // Searches the raw text of the file, so the password would be found under whatever key it was
    // stored.
    QVERIFY(config_bytes(sandbox).find(secret) == std::string::npos);

    // Editing with the password left blank keeps the saved one, and rule 11 counts it as given.
    {
        Answerer answerer({in_editor([](SetEditor* editor) {
            QVERIFY(editor->firebird_fields()->isVisibleTo(editor));
            // The saved password is not put into the form. An empty field therefore means "keep
            // it" when editing, while for a new set it is refused.
            QVERIFY(editor->firebird_password_field()->text().isEmpty());
            editor->retention_days_field()->setText("60");
        })});
        app->set_editing().edit_job_dialog(id);
        QCOMPARE(answerer.seen, QStringList{"Edit backup set | "});
    }
    QVERIFY(app->active_job(id)->to_json().at("retention_days") == 60);
    // The edit changed the retention alone; saving with the blank field must not overwrite the
    // stored password with an empty one.
    QCOMPARE(app->config().firebird_password(id).value_or(""), secret);
}

// Supplies main() with the QApplication for the editor's widgets. The .moc include has to follow
// because the Q_OBJECT class is declared in this source file.
QTEST_MAIN(SetEditorTest)
#include "set_editor_test.moc"
