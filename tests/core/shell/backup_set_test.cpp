// The backup set record: defaults of older records, the editor's rules and their order, the values stored,
// local storage names and their collisions on real folders, and the body sent to the service.
#include "core/shell/backup_set.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/scheduling/schedules.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/text.h"

namespace halvane {
namespace {

using halvane::testing::TempDir;
namespace fs = std::filesystem;

// Compares the backup set functions with expected values: JSON is read through a BackupSet, or a
// SetForm goes through validation and the RuleFailure it returns is matched against the constants
// here. The numbers of these constants follow the order in which the rules are expected to be
// checked. The form builders below give input that passes, and each test breaks or changes the
// part it is about. Validation takes the form by reference and may rewrite its image target, so
// tests that build a record from an image form validate it first. Tables of cases carry most
// tests, with the case printed on failure.
const RuleFailure RULE_1{"Backup set", "Use a name from 1 to 180 characters."};
const RuleFailure RULE_2{"Backup set", "Add at least one file or folder."};
// One failure stands for two faults, a blank target and a blank source volume, so a test that
// mends this rule must mend both.
const RuleFailure RULE_3{"Disk image",
                         "Choose a target on another drive or network share and, for selected-volume images, a source "
                         "volume."};
const RuleFailure RULE_4{"Image destination",
                         "For a Windows image, choose a drive root such as E:\\ or a network share such as "
                         "\\\\NAS\\Backups. Ordinary local folders (for example E:\\Backups) are not accepted by "
                         "Windows imaging."};
const RuleFailure RULE_5{"Local destination", "Choose where the local backup should be stored."};
const RuleFailure RULE_6{"Encryption password", "Use at least 12 characters. Halvane cannot recover this password."};
const RuleFailure RULE_7{"Encryption password", "The new encryption passwords do not match."};
const RuleFailure RULE_8{"Retry policy",
                         "Use 0\u201310 retry attempts, a first delay of 1\u2013240 minutes and a maximum delay of "
                         "1\u20131440 minutes that is at least the first delay."};
// A function rather than a constant because the message names the ceiling in force: rule_9(365)
// reads "Enter 1–365 days and 0–10000 versions (0 means no count limit)."
RuleFailure rule_9(long long ceiling) {
    return {"Retention",
            "Enter 1\u2013" + std::to_string(ceiling) + " days and 0\u201310000 versions (0 means no count limit)."};
}
const RuleFailure RULE_10{"Schedule", "Select at least one day and enter a valid 24-hour time such as 02:30."};
const RuleFailure RULE_11{"Firebird export",
                          "Enter the Firebird host, database user and password to create native exports."};
const RuleFailure RULE_12{"Local backup name",
                          "Another backup set uses this name and destination. Choose a different name to keep their "
                          "retained files separate."};

// 21 characters, above the minimum of 12, so forms that use it for both fields get past rules 6
// and 7.
const std::string PASSWORD = "correct horse battery";

// Leaves the destination, schedule, retry and retention fields at the defaults of SetForm; the
// tests rely on those defaults being valid and on the destination being the cloud.
SetForm cloud_files_form() {
    SetForm form;
    form.name = "Documents";
    form.sources = {"C:\\Data"};
    form.password = form.confirmation = PASSWORD;
    return form;
}

// Sets no password: local sets are expected to pass without one. Tests that compare real folders
// give their own target.
SetForm local_files_form(const std::string& target = "/srv/backups") {
    SetForm form;
    form.name = "Documents";
    form.destination = "local";
    form.sources = {"C:\\Data"};
    form.local_target = target;
    return form;
}

// The target is typed as a lower-case drive with a backslash, so validating this form also changes
// it, to "E:".
SetForm image_form() {
    SetForm form;
    form.name = "System";
    form.kind = "disk_image";
    form.image_scope = "volume";
    form.volume = "C:";
    form.disk_target = "e:\\";
    form.password = form.confirmation = PASSWORD;
    return form;
}

// The salt is what makes this set count as having a key. Tests derive the other states from it:
// mode "none" with a null salt for an unencrypted set, and an erased salt for a set whose key
// cannot be kept.
ordered_json encrypted_cloud_record() {
    return {{"id", "set-1"},           {"name", "Documents"},         {"kind", "files"},   {"destination", "cloud"},
            {"sources", {"C:\\Data"}}, {"encryption_mode", "client"}, {"salt", "OLD-SALT"}};
}

// Text for failure messages alone; the comparisons are made on the RuleFailure itself.
std::string describe(const std::optional<RuleFailure>& failure) {
    return failure ? failure->title + ": " + failure->message : "no failure";
}

// ---- Reading a record ------------------------------------------------------------------------------------------

TEST(SetRecord, AbsentKeysReadAsTheirDefaults) {
    // A stored value that is not an object, here an empty array, has to read like an empty object
    // instead of throwing.
    for (const ordered_json& stored : {ordered_json::object(), ordered_json::array()}) {
        SCOPED_TRACE(stored.dump());
        const BackupSet set(stored);
        EXPECT_EQ(set.id(), "");
        // A missing owner stays apart from an owner with empty text: the reader gives no value,
        // and the set counts as unowned.
        EXPECT_EQ(set.owner_id(), std::nullopt);
        EXPECT_TRUE(set.unowned());
        EXPECT_EQ(set.name(), "");
        EXPECT_FALSE(set.deleted());
        EXPECT_EQ(set.kind(), SetKind::files);
        EXPECT_EQ(set.destination(), SetDestination::cloud);
        EXPECT_EQ(set.sources(), std::vector<std::string>{});
        EXPECT_EQ(set.volume(), "C:");
        EXPECT_EQ(set.image_scope(), "volume");
        EXPECT_EQ(set.disk_target(), "");
        EXPECT_EQ(set.local_target(), "");
        EXPECT_EQ(set.snapshot_mode(), "auto");
        EXPECT_FALSE(set.firebird_export());
        EXPECT_EQ(set.firebird_gbak(), "");
        EXPECT_EQ(set.firebird_host(), "localhost");
        EXPECT_EQ(set.firebird_user(), "SYSDBA");
        EXPECT_FALSE(set.allow_raw_database_snapshot());
        EXPECT_EQ(set.schedule().text, "manual");
        // Enabled even though the text is "manual": the flag and the schedule are read separately,
        // and a missing flag means on.
        EXPECT_TRUE(set.schedule().enabled);
        const RetryPolicy policy = retry_policy(set);
        EXPECT_TRUE(policy.enabled);
        EXPECT_EQ(policy.max_attempts, 3);
        EXPECT_EQ(policy.base_minutes, 5);
        EXPECT_EQ(policy.cap_minutes, 120);
        EXPECT_EQ(set.retention().days, 30);
        EXPECT_EQ(set.retention().max_versions, 0);
        // No mode reads as "client" with an empty salt, so an old record counts as meant to be
        // encrypted but without a key.
        EXPECT_EQ(set.encryption().mode, "client");
        EXPECT_EQ(set.encryption().salt, "");
        EXPECT_EQ(set.local_storage_name(), std::nullopt);
        EXPECT_FALSE(set.retry_state());
    }

    // One record mixes valid values with values of the wrong type, so that a bad key is seen to
    // affect its own reader and not its neighbours.
    const BackupSet stored(ordered_json{{"kind", "disk_image"},
                                        {"schedule_enabled", false},
                                        {"retention_days", 90},
                                        {"owner_id", "acc-1"},
                                        {"volume", 5},
                                        {"retry_enabled", 0},
                                        {"firebird_export", "yes"},
                                        {"allow_raw_database_snapshot", nullptr},
                                        {"retention_max_versions", 2.5},
                                        {"retry_cap_minutes", "sixty"},
                                        {"deleted", 1}});
    EXPECT_EQ(stored.owner_id(), "acc-1");
    EXPECT_FALSE(stored.unowned());
    EXPECT_TRUE(stored.is_image());
    EXPECT_EQ(stored.retention().days, 90);
    // Flags read by their truth, as the scheduler reads them.
    EXPECT_FALSE(stored.schedule().enabled);
    // The number 0 reads as false here; in the lines below the text "yes" and the number 1 read as
    // true, and null as false.
    EXPECT_FALSE(retry_policy(stored).enabled);
    EXPECT_TRUE(stored.firebird_export());
    EXPECT_FALSE(stored.allow_raw_database_snapshot());
    EXPECT_TRUE(stored.deleted());
    // Numbers read as whole numbers; text and numbers that cannot be read give the default.
    EXPECT_EQ(stored.retention().max_versions, 2);
    // "sixty" is text, so the cap falls back to 120, whereas 2.5 above is a number and is cut to
    // 2.
    EXPECT_EQ(retry_policy(stored).cap_minutes, 120);
    // The stored 5 is not text, so the volume falls back to its default rather than becoming "5".
    EXPECT_EQ(stored.volume(), "C:");
}

// Unknown spellings are resolved to a known value instead of being passed on. The comparison is
// exact: "Disk_Image" reads as files and "Local" as the cloud.
TEST(SetRecord, KindDestinationAndEncryptionModeAreNormalised) {
    struct Case {
        ordered_json set;
        std::string kind;
        bool local;
        std::string mode;
        // Expected result of has_client_key(), which needs both the mode "client" and a salt that
        // is not empty.
        bool key;
    };
    const Case cases[] = {
        {ordered_json::object(), "files", false, "client", false},  // unknown intent: never sent in the clear
        {{{"kind", "disk_image"}}, "disk_image", false, "client", false},
        {{{"kind", "Disk_Image"}}, "files", false, "client", false},
        {{{"kind", "folders"}, {"encryption_mode", "none"}}, "files", false, "none", false},
        {{{"encryption_mode", "client"}, {"salt", "S"}}, "files", false, "client", true},
        {{{"encryption_mode", "client"}, {"salt", ""}}, "files", false, "client", false},
        {{{"encryption_mode", "weird"}, {"salt", "S"}}, "files", false, "client", true},
        {{{"destination", "local"}, {"encryption_mode", "client"}, {"salt", "S"}}, "files", true, "none", false},
        {{{"destination", "Local"}}, "files", false, "client", false},
    };
    // Mode and key go together in three ways: "weird" with a salt reads as "client" with a key,
    // "client" with an empty salt has no key, and a local set reads as "none" even when its record
    // holds a mode and a salt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set.dump());
        const BackupSet set(c.set);
        EXPECT_EQ(set.kind_text(), c.kind);
        EXPECT_EQ(set.is_image(), c.kind == "disk_image");
        EXPECT_EQ(set.is_local(), c.local);
        EXPECT_EQ(set.encryption().mode, c.mode);
        EXPECT_EQ(set.encryption().has_client_key(), c.key);
    }
}

TEST(SetRecord, SourceListFallsBackToTheOldSingleSource) {
    using Sources = std::vector<std::string>;
    // The list wins when it holds usable entries. An empty array, or plain text where the array
    // should be, falls back to `source`; the number in {1, "C:\\A"} is dropped; an empty `source`
    // gives no entry rather than one blank one.
    const std::pair<ordered_json, Sources> cases[] = {
        {{{"sources", {"C:\\A", "D:\\B"}}, {"source", "X:\\"}}, {"C:\\A", "D:\\B"}},
        {{{"sources", ordered_json::array()}, {"source", "D:\\Data"}}, {"D:\\Data"}},
        {{{"source", "D:\\Data"}}, {"D:\\Data"}},
        {{{"sources", "C:\\A"}, {"source", "D:\\Data"}}, {"D:\\Data"}},
        {{{"sources", {1, "C:\\A"}}}, {"C:\\A"}},
        {{{"source", ""}}, {}},
        {ordered_json::object(), {}},
    };
    for (const auto& [record, expected] : cases) EXPECT_EQ(BackupSet(record).sources(), expected) << record.dump();
}

// ---- Validation ------------------------------------------------------------------------------------------------

TEST(SetValidation, ValidFormsOfEveryKindPass) {
    SetForm cloud = cloud_files_form();
    SetForm local = local_files_form();
    SetForm image = image_form();
    SetForm local_image = image_form();
    local_image.destination = "local";
    // An empty context stands for a new set: no stored record, no other sets to collide with and
    // the default retention ceiling.
    const SetContext context;
    // Walked by pointer because validation needs a form it can modify, not a temporary or a copy.
    for (SetForm* form : {&cloud, &local, &image, &local_image})
        EXPECT_EQ(validate_set_form(*form, context), std::nullopt) << describe(validate_set_form(*form, context));
}

TEST(SetValidation, EachRuleFailsWithItsTitleAndMessage) {
    // Has a key, so empty password fields would be accepted for it; the last case shows that a
    // typed password is still held to the minimum length.
    const BackupSet existing_encrypted(encrypted_cloud_record());
    struct Case {
        std::string label;
        // A function that builds the form, so each case starts from a valid form and breaks one
        // thing in it.
        std::function<SetForm()> form;
        SetContext context;
        RuleFailure expected;
    };
    const auto with = [](std::function<SetForm()> base, std::function<void(SetForm&)> change) {
        // Both functions are captured by value: the returned closure outlives the parameters of
        // `with`, and references to them would dangle.
        return [base, change] {
            SetForm form = base();
            change(form);
            return form;
        };
    };
    // Wrapped because a default argument is not part of a function's type, so local_files_form
    // itself cannot be stored as a function without parameters.
    const auto local_form = [] { return local_files_form(); };
    const Case cases[] = {
        {"blank name", with(cloud_files_form, [](SetForm& f) { f.name = "   "; }), {}, RULE_1},
        {"181 characters", with(cloud_files_form, [](SetForm& f) { f.name = std::string(181, 'n'); }), {}, RULE_1},
        {"no sources", with(local_form, [](SetForm& f) { f.sources.clear(); }), {}, RULE_2},
        {"blank image target", with(image_form, [](SetForm& f) { f.disk_target = " "; }), {}, RULE_3},
        {"blank volume", with(image_form, [](SetForm& f) { f.volume = ""; }), {}, RULE_3},
        {"folder as image target", with(image_form, [](SetForm& f) { f.disk_target = "E:\\Backups"; }), {}, RULE_4},
        {"blank local target", with(local_form, [](SetForm& f) { f.local_target = "\t"; }), {}, RULE_5},
        {"short password",
         with(cloud_files_form, [](SetForm& f) { f.password = f.confirmation = "short"; }),
         {},
         RULE_6},
        {"mismatch", with(cloud_files_form, [](SetForm& f) { f.confirmation = PASSWORD + "!"; }), {}, RULE_7},
        {"retry cap below base",
         with(cloud_files_form,
              [](SetForm& f) {
                  // Both numbers are within their own ranges; what fails is the cap of 4 minutes
                  // lying below the first delay of 5.
                  f.retry_base_minutes = "5";
                  f.retry_cap_minutes = "4";
              }),
         {},
         RULE_8},
        {"too many days", with(cloud_files_form, [](SetForm& f) { f.retention_days = "400"; }),
         SetContext{.retention_ceiling = 365}, rule_9(365)},
        {"invalid time", with(cloud_files_form, [](SetForm& f) { f.time = "2:30"; }), {}, RULE_10},
        {"Firebird without password",
         with(cloud_files_form, [](SetForm& f) { f.firebird_export = true; }),
         {},
         RULE_11},
        {"new password too short on an encrypted set",
         with(cloud_files_form, [](SetForm& f) { f.password = f.confirmation = "8chars!!"; }),
         SetContext{.existing = &existing_encrypted}, RULE_6},
    };
    for (const auto& c : cases) {
        // Kept in a variable because validation takes the form by reference and may write to it.
        SetForm form = c.form();
        const auto failure = validate_set_form(form, c.context);
        EXPECT_EQ(failure, c.expected) << c.label << " gave " << describe(failure);
    }
}

TEST(SetValidation, RulesAreCheckedInTheirOrder) {
    // Each path starts with every applicable rule broken; mending them one by one reveals them in order.
    struct Step {
        std::function<void(SetForm&)> mend;
        // The failure expected before `mend` is applied, although it stands after it in the list.
        // The last step expects no failure and mends nothing.
        std::optional<RuleFailure> next;
    };
    const auto check_path = [](const std::string& label, SetForm form, const SetContext& context,
                               const std::vector<Step>& steps) {
        for (size_t i = 0; i < steps.size(); ++i) {
            // Validation works on a copy, so whatever it rewrites does not leak into the form that
            // is mended step by step.
            SetForm attempt = form;
            const auto failure = validate_set_form(attempt, context);
            // In the cloud path, step 0 sees the empty name and expects rule 1; its mend sets
            // "Docs", so step 1 runs into the empty source list and expects rule 2, and so on up
            // the numbers.
            EXPECT_EQ(failure, steps[i].next) << label << " step " << i << " gave " << describe(failure);
            steps[i].mend(form);
        }
    };
    // Breaks the rules for name, sources, retries, retention, schedule and Firebird at once. 11
    // attempts and 10001 versions each lie one above their limit.
    const auto broken_common = [](SetForm& f) {
        f.name = "";
        f.sources.clear();
        f.retry_max_attempts = "11";
        f.retention_max_versions = "10001";
        f.days.clear();
        f.firebird_export = true;
        f.firebird_host = "";
    };
    const auto none = [](SetForm&) {};

    SetForm cloud = cloud_files_form();
    broken_common(cloud);
    cloud.password = "short";
    // With a short password and an empty confirmation, rules 6 and 7 are both broken. Mending the
    // password leaves the confirmation empty, which then brings up rule 7.
    cloud.confirmation = "";
    check_path("cloud files", cloud, {},
               {{[](SetForm& f) { f.name = "Docs"; }, RULE_1},
                {[](SetForm& f) { f.sources = {"C:\\Data"}; }, RULE_2},
                {[](SetForm& f) { f.password = PASSWORD; }, RULE_6},
                {[](SetForm& f) { f.confirmation = PASSWORD; }, RULE_7},
                {[](SetForm& f) { f.retry_max_attempts = "3"; }, RULE_8},
                {[](SetForm& f) { f.retention_max_versions = "0"; }, rule_9(3650)},
                {[](SetForm& f) { f.days = {"mon"}; }, RULE_10},
                {[](SetForm& f) {
                     // Host and password are mended together because either one missing would give
                     // rule 11 again.
                     f.firebird_host = "localhost";
                     f.firebird_password = "masterkey";
                 },
                 RULE_11},
                {none, std::nullopt}});

    TempDir temp;
    // A stored set named "Docs" in the same folder. The first mend gives the form that very name,
    // so the collision is there early on but is expected to show last, after the other rules pass.
    const std::vector<BackupSet> sets{BackupSet(ordered_json{{"id", "other"},
                                                             {"name", "Docs"},
                                                             {"destination", "local"},
                                                             {"local_target", temp.path().string()},
                                                             {"local_storage_name", "Docs"}})};
    SetForm local = local_files_form(temp.path().string());
    broken_common(local);
    // The blank target breaks rule 5. Its mend points the form at the folder of the stored set,
    // which makes the collision possible.
    local.local_target = "";
    check_path("local files", local, SetContext{.sets = &sets},
               {{[](SetForm& f) { f.name = "Docs"; }, RULE_1},
                {[](SetForm& f) { f.sources = {"C:\\Data"}; }, RULE_2},
                {[&](SetForm& f) { f.local_target = temp.path().string(); }, RULE_5},
                {[](SetForm& f) { f.retry_max_attempts = "3"; }, RULE_8},
                {[](SetForm& f) { f.retention_max_versions = "0"; }, rule_9(3650)},
                {[](SetForm& f) { f.days = {"mon"}; }, RULE_10},
                {[](SetForm& f) {
                     f.firebird_host = "localhost";
                     f.firebird_password = "masterkey";
                 },
                 RULE_11},
                {[](SetForm& f) { f.name = "Docs 2"; }, RULE_12},
                {none, std::nullopt}});

    SetForm image = image_form();
    broken_common(image);  // sources and Firebird do not apply to images
    // Rule 3 fails on the volume alone here, as the target from image_form() is a valid drive.
    image.volume = "";
    image.password = "short";
    check_path("image", image, {},
               {{[](SetForm& f) { f.name = "System"; }, RULE_1},
                {[](SetForm& f) {
                     // This mend repairs the volume and at the same time puts an ordinary folder
                     // in the target, so the next step meets rule 4.
                     f.volume = "C:";
                     f.disk_target = "E:\\Images";
                 },
                 RULE_3},
                {[](SetForm& f) { f.disk_target = "\\\\NAS\\Images"; }, RULE_4},
                {[](SetForm& f) { f.password = f.confirmation = PASSWORD; }, RULE_6},
                {[](SetForm& f) { f.retry_max_attempts = "3"; }, RULE_8},
                {[](SetForm& f) { f.retention_max_versions = "0"; }, rule_9(3650)},
                {[](SetForm& f) { f.days = {"mon"}; }, RULE_10},
                {none, std::nullopt}});
}

// The editor's check consists of two functions that can be called alone. With 11 attempts the
// first half passes and the second gives rule 8, so the split lies after the password rules.
TEST(SetValidation, TheTwoHalvesSplitBetweenPasswordsAndRetries) {
    SetForm form = cloud_files_form();
    form.retry_max_attempts = "11";
    EXPECT_EQ(validate_set_basics(form, {}), std::nullopt);
    EXPECT_EQ(validate_set_options(form, {}), RULE_8);
    // Both halves now have a fault; the first reports the passwords and does not look at the
    // retries.
    form.confirmation = "";
    EXPECT_EQ(validate_set_basics(form, {}), RULE_7);
}

TEST(SetValidation, ImageTargetIsReplacedByItsNormalisedForm) {
    const std::pair<std::string, std::string> cases[] = {
        {" e:\\ ", "E:"}, {"//nas/Images/", "\\\\nas\\Images"}, {"\\\\NAS\\Images\\PC", "\\\\NAS\\Images\\PC"}};
    for (const auto& [typed, normalised] : cases) {
        SetForm form = image_form();
        form.disk_target = typed;
        EXPECT_EQ(validate_set_form(form, {}), std::nullopt) << typed;
        // Read from the form after the call: the check writes its result back, and that is the
        // value a record built from the form gets.
        EXPECT_EQ(form.disk_target, normalised);
    }
    SetForm system = image_form();
    // With the scope "system" an empty volume passes, while the scope "volume" gives rule 3 for
    // it.
    system.image_scope = "system";
    system.volume = "";
    EXPECT_EQ(validate_set_form(system, {}), std::nullopt) << "a system image needs no source volume";
}

// Whether empty fields pass depends on the stored set: they mean "keep the key" when there is one,
// and a missing password otherwise.
TEST(SetValidation, EncryptionPasswordRules) {
    const BackupSet encrypted(encrypted_cloud_record());
    ordered_json unencrypted_record = encrypted_cloud_record();
    // Mode and salt are changed together, as in a record stored for a set without encryption.
    unencrypted_record["encryption_mode"] = "none";
    unencrypted_record["salt"] = nullptr;
    const BackupSet unencrypted(unencrypted_record);
    ordered_json keyless_record = encrypted_cloud_record();  // "client" but its salt was lost
    keyless_record.erase("salt");
    const BackupSet keyless(keyless_record);
    // A count of bytes would let these eleven characters past the minimum of 12, so this case
    // shows that characters are counted.
    const std::string eleven = "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";  // 22 bytes

    struct Case {
        std::string label;
        const BackupSet* existing;
        bool encrypt;
        std::string password, confirmation;
        std::optional<RuleFailure> expected;
    };
    const Case cases[] = {
        {"new set, no password", nullptr, true, "", "", RULE_6},
        {"new set, 11 code points", nullptr, true, eleven, eleven, RULE_6},
        {"new set, 12 code points", nullptr, true, eleven + "\u00e9", eleven + "\u00e9", std::nullopt},
        {"new set, 12 ASCII, mismatch", nullptr, true, "abcdefghijkl", "abcdefghijkL", RULE_7},
        {"new set, encryption off", nullptr, false, "x", "y", std::nullopt},
        {"encrypted set, fields empty", &encrypted, true, "", "", std::nullopt},
        {"encrypted set, 8 typed", &encrypted, true, "8chars!!", "8chars!!", RULE_6},
        {"encrypted set, 12 typed, confirmation differs", &encrypted, true, "abcdefghijkl", "", RULE_7},
        {"encrypted set, new matching password", &encrypted, true, PASSWORD, PASSWORD, std::nullopt},
        {"encrypted set, switched off", &encrypted, false, "", "", std::nullopt},
        {"unencrypted set switched on, empty", &unencrypted, true, "", "", RULE_6},
        {"unencrypted set switched on, password", &unencrypted, true, PASSWORD, PASSWORD, std::nullopt},
        {"encrypted set without salt, empty", &keyless, true, "", "", RULE_6},
    };
    // Empty fields pass for the set with a salt and give rule 6 for the one whose salt is gone, as
    // there is no key to keep. With encryption off, even "x" and "y" pass, because the fields are
    // not looked at.
    for (const auto& c : cases) {
        SetForm form = cloud_files_form();
        form.encrypt = c.encrypt;
        form.password = c.password;
        form.confirmation = c.confirmation;
        const auto failure = validate_set_form(form, SetContext{.existing = c.existing});
        EXPECT_EQ(failure, c.expected) << c.label << " gave " << describe(failure);
    }
    SetForm local = local_files_form();
    // Too short and without a confirmation, so it would break rules 6 and 7 if they were applied
    // to a local set.
    local.password = "x";
    EXPECT_EQ(validate_set_form(local, {}), std::nullopt) << "local sets have no encryption fields";
}

TEST(SetValidation, RetryAndRetentionNumbers) {
    struct Case {
        // Held as text because the form keeps what was typed; reading the numbers is part of what
        // is checked.
        std::string attempts, base, cap, days, versions;
        long long ceiling;
        std::optional<RuleFailure> expected;
    };
    const Case cases[] = {
        {"0", "1", "1", "1", "0", 3650, std::nullopt},
        {" +10 ", "240", "1440", "3650", "10000", 3650, std::nullopt},
        {"3", "5", "5", "30", "0", 3650, std::nullopt},
        {"3", "5", "4", "30", "0", 3650, RULE_8},
        {"11", "5", "120", "30", "0", 3650, RULE_8},
        {"-1", "5", "120", "30", "0", 3650, RULE_8},
        {"3", "0", "120", "30", "0", 3650, RULE_8},
        {"3", "241", "1440", "30", "0", 3650, RULE_8},
        {"3", "5", "1441", "30", "0", 3650, RULE_8},
        {"3.0", "5", "120", "30", "0", 3650, RULE_8},
        {"", "5", "120", "30", "0", 3650, RULE_8},
        {"three", "5", "120", "30", "0", 3650, RULE_8},
        {"3", "5", "120", "365", "0", 365, std::nullopt},
        {"3", "5", "120", "400", "0", 365, rule_9(365)},
        {"3", "5", "120", "3651", "0", 3650, rule_9(3650)},
        {"3", "5", "120", "0", "0", 3650, rule_9(3650)},
        {"3", "5", "120", "30", "10001", 3650, rule_9(3650)},
        {"3", "5", "120", "30", "-1", 3650, rule_9(3650)},
        {"3", "5", "120", "thirty", "0", 3650, rule_9(3650)},
    };
    // " +10 " is accepted as 10, since spaces and a plus sign are allowed, while "3.0" is refused
    // although it equals 3. A cap equal to the first delay (5 and 5) passes, and 4 against 5 does
    // not. 365 days pass under a ceiling of 365, and 400 do not.
    for (const auto& c : cases) {
        SetForm form = cloud_files_form();
        form.retry_enabled = false;  // hidden numbers are still checked
        form.retry_max_attempts = c.attempts;
        form.retry_base_minutes = c.base;
        form.retry_cap_minutes = c.cap;
        form.retention_days = c.days;
        form.retention_max_versions = c.versions;
        // The same ceiling decides the limit and appears in the expected message, so a wrong
        // number in either place fails the case.
        const auto failure = validate_set_form(form, SetContext{.retention_ceiling = c.ceiling});
        EXPECT_EQ(failure, c.expected) << c.attempts << "/" << c.base << "/" << c.cap << " " << c.days << "/"
                                       << c.versions << " gave " << describe(failure);
    }
}

// The account can lower the ceiling of cloud sets to its own `retention_days`; local sets do not
// depend on the account.
TEST(SetValidation, RetentionCeilingComesFromTheAccountForCloudSets) {
    const std::tuple<std::string, ordered_json, long long> cases[] = {
        {"cloud", {{"retention_days", 365}}, 365},
        {"cloud", ordered_json::object(), 3650},
        {"cloud", {{"retention_days", "365"}}, 3650},
        {"cloud", {{"retention_days", 0}}, 3650},
        {"cloud", nullptr, 3650},
        {"local", {{"retention_days", 365}}, 3650},
    };
    // Just a positive whole number counts: the text "365", the value 0, a missing key and a null
    // account each give 3650. The local case gives 3650 although the account says 365.
    for (const auto& [destination, account, expected] : cases)
        EXPECT_EQ(retention_ceiling(destination, account), expected) << destination << " " << account.dump();
}

TEST(SetValidation, ScheduleNeedsADayAndA24HourTime) {
    using Days = std::vector<std::string>;
    // Each entry holds whether runs are automatic, the days, the time as typed and whether the
    // form passes.
    const std::tuple<bool, Days, std::string, bool> cases[] = {
        {true, {"sun", "mon"}, "02:30", true},
        {true, {"mon"}, " 02:30 ", true},
        {true, {"mon"}, "23:59", true},
        {true, {"mon"}, "00:00", true},
        {true, {"mon"}, "2:30", false},
        {true, {"mon"}, "24:00", false},
        {true, {"mon"}, "12:60", false},
        {true, {"mon"}, "02:30:00", false},
        {true, {"mon"}, "0230", false},
        {true, {"mon"}, "\u0660\u0662:\u0663\u0660", false},  // other digits than 0-9
        {true, {"mon"}, "", false},
        {true, {}, "02:30", false},
        {true, {"Monday"}, "02:30", false},
        {false, {}, "later", true},  // manual sets keep whatever the hidden fields hold
    };
    // Spaces around the time are ignored, but the hour needs two digits, so "2:30" fails. "24:00"
    // and "12:60" have the right shape and are out of range. Days are the short codes, so "Monday"
    // is not one.
    for (const auto& [automatic, days, time, passes] : cases) {
        SetForm form = cloud_files_form();
        form.run_automatically = automatic;
        form.days = days;
        form.time = time;
        const auto failure = validate_set_form(form, {});
        EXPECT_EQ(failure, passes ? std::nullopt : std::optional(RULE_10))
            << "'" << time << "' gave " << describe(failure);
    }
}

// The password may be typed now or be one saved earlier, but a saved one counts just for a set
// that already exists.
TEST(SetValidation, FirebirdExportNeedsHostUserAndAPassword) {
    const BackupSet existing(encrypted_cloud_record());
    struct Case {
        std::string label;
        std::string kind, host, user, password;
        const BackupSet* existing;
        // Goes into the context as `firebird_password_saved`; the form's own password field stays
        // empty in those cases.
        bool saved;
        bool passes;
    };
    const Case cases[] = {
        {"typed now", "files", "localhost", "SYSDBA", "masterkey", nullptr, false, true},
        {"saved before", "files", "db/3050", "BACKUP", "", &existing, true, true},
        {"nothing saved", "files", "localhost", "SYSDBA", "", &existing, false, false},
        {"a new set has nothing saved", "files", "localhost", "SYSDBA", "", nullptr, true, false},
        {"blank password", "files", "localhost", "SYSDBA", "   ", nullptr, false, false},
        {"blank host", "files", " ", "SYSDBA", "masterkey", nullptr, false, false},
        {"blank user", "files", "localhost", "", "masterkey", nullptr, false, false},
        {"image sets never export", "disk_image", "", "", "", nullptr, false, true},
    };
    for (const auto& c : cases) {
        SetForm form = c.kind == "disk_image" ? image_form() : cloud_files_form();
        // The stored set has a key, so empty encryption fields pass and cannot hide the Firebird
        // result behind rule 6.
        if (c.existing) form.password = form.confirmation = "";
        form.firebird_export = true;
        form.firebird_host = c.host;
        form.firebird_user = c.user;
        form.firebird_password = c.password;
        const auto failure =
            validate_set_form(form, SetContext{.existing = c.existing, .firebird_password_saved = c.saved});
        // In the case of the new set `saved` is true but there is no stored record, so an empty
        // password still gives rule 11. The image case passes with all three fields empty.
        EXPECT_EQ(failure, c.passes ? std::nullopt : std::optional(RULE_11))
            << c.label << " gave " << describe(failure);
    }
}

// ---- Local storage names ---------------------------------------------------------------------------------------

TEST(StorageNames, StorageRuleMakesAPlainFolderName) {
    const std::pair<std::string, std::string> cases[] = {
        {"Q3/Reports", "Q3_Reports"},
        {"...", "Backup"},
        {"", "Backup"},
        {"  Office files  ", "Office files"},
        {". hidden .", "hidden"},
        {"a//\\\\b", "a_b"},
        {"B\u00fcro 2024", "B_ro 2024"},
        {"\u6771\u4eac\U0001F600", "_"},
        {"r\u00e9sum\u00e9.docx.", "r_sum_.docx"},
        {"tab\there", "tab_here"},
        {"keep-these_chars.ok", "keep-these_chars.ok"},
        {"C:\\Users\\Ann", "C_Users_Ann"},
    };
    // A run of characters that do not belong in a folder name becomes one underscore: "a//\\\\b"
    // gives "a_b", and three characters outside ASCII give "_". Spaces and dots are trimmed from
    // both ends, so "..." has nothing left and gives "Backup". A letter such as é is replaced, not
    // turned into e.
    for (const auto& [text, expected] : cases) EXPECT_EQ(storage_rule(text), expected) << text;
}

// Folding applies the storage rule first and lower case after it, so names that would share a
// folder on such a drive compare equal.
TEST(StorageNames, FoldedNamesCompareAsACaseInsensitiveDriveWould) {
    const std::pair<std::string, std::string> cases[] = {
        {"Q3/Reports", "q3_reports"},
        {"Q3_REPORTS", "q3_reports"},
        {"...", "backup"},
        {"Backup", "backup"},
        {" . ", "backup"},
        {"Stra\u00dfe", "stra_e"},
    };
    // "Straße" gives "stra_e" because the ß is replaced by the storage rule before folding, not
    // spelled out as "ss". An empty result becomes "backup", the same as a set really named
    // "Backup".
    for (const auto& [text, expected] : cases) EXPECT_EQ(folded_storage_name(text), expected) << text;
}

// A folder name is fixed when the set is created. Deriving it again after a rename would point the
// set at a folder other than the one its files are in.
TEST(StorageNames, NewSetsGetTheirIdAndExistingSetsKeepTheirFolder) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // The id at the end keeps two new sets with the same name in separate folders.
    EXPECT_EQ(local_storage_name(nullptr, "Q3/Reports", id), "Q3_Reports-" + id);
    EXPECT_EQ(local_storage_name(nullptr, "...", id), "Backup-" + id);
    EXPECT_EQ(local_storage_name(nullptr, "  Docs  ", id), "Docs-" + id);

    const BackupSet named(ordered_json{{"id", id}, {"name", "Old name"}, {"local_storage_name", "Old_name-" + id}});
    EXPECT_EQ(local_storage_name(&named, "Renamed", id), "Old_name-" + id) << "renaming keeps the folder";
    // A run has to use the same folder as the editor, so both readers are checked against the same
    // name.
    EXPECT_EQ(named.run_local_storage_name(), "Old_name-" + id);

    // Has no stored name, so the name comes from the record and gets no id: "Old/name" gives
    // "Old_name". The typed "Renamed" must not take part.
    const BackupSet older(ordered_json{{"id", id}, {"name", "Old/name"}});
    EXPECT_EQ(local_storage_name(&older, "Renamed", id), "Old_name") << "the name before this edit";
    EXPECT_EQ(older.run_local_storage_name(), "Old_name");

    // A stored name is never derived again, whatever it holds; only an empty or non-text value counts as none.
    const BackupSet odd(ordered_json{{"id", id}, {"name", "Docs"}, {"local_storage_name", "Ältere Sicherung"}});
    // The storage rule would replace the first letter, so an unchanged result shows that the
    // stored name is used as it is.
    EXPECT_EQ(odd.run_local_storage_name(), "Ältere Sicherung");
    for (const ordered_json& none : {ordered_json(""), ordered_json(7), ordered_json(nullptr)}) {
        const BackupSet set(ordered_json{{"id", id}, {"name", "Docs"}, {"local_storage_name", none}});
        EXPECT_EQ(set.local_storage_name(), std::nullopt) << none.dump();
        // Here the name is derived from "Docs" instead, again without the id.
        EXPECT_EQ(set.run_local_storage_name(), "Docs") << none.dump();
    }
}

// Works on real folders, since the comparison of targets depends on links and on ".." in a path.
// `jobs` holds the stored records as JSON, which the tests edit before calling collides().
class StorageCollision : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(target);
        fs::create_directories(elsewhere);
        // The target is created first, so that the link can be resolved to an existing folder.
        fs::create_symlink(target, link);
        jobs = ordered_json::array();
        // The display name differs from the storage name, which shows which of the two is
        // compared. The owner is another account, and the set still counts as a collision.
        jobs.push_back({{"id", "a"},
                        {"owner_id", "another-account"},
                        {"name", "Reports 2024"},
                        {"destination", "local"},
                        {"local_target", target.string()},
                        {"local_storage_name", "Reports"}});
    }
    bool collides(std::string_view name, const fs::path& where, const ordered_json* existing = nullptr) const {
        // Built anew on each call, so edits that a test makes to `jobs` take effect.
        std::vector<BackupSet> sets;
        for (const auto& record : jobs) sets.emplace_back(record);
        // Kept in a local variable because the context holds a pointer to it, which has to stay
        // valid until storage_collides() returns.
        const std::optional<BackupSet> edited = existing ? std::optional(BackupSet(*existing)) : std::nullopt;
        return storage_collides(SetContext{.existing = edited ? &*edited : nullptr, .sets = &sets}, name,
                                where.string());
    }
    // The caller has to keep the returned list in a variable for as long as a SetContext points at
    // it.
    std::vector<BackupSet> sets() const {
        std::vector<BackupSet> sets;
        for (const auto& record : jobs) sets.emplace_back(record);
        return sets;
    }

    // Declared first because the paths below are built from it, and members are initialised in the
    // order of their declaration.
    TempDir temp;
    fs::path target = temp.path() / "drive" / "Backups";
    fs::path elsewhere = temp.path() / "other";
    fs::path link = temp.path() / "link";
    ordered_json jobs;
};

// A collision takes both parts: equal folded names and targets that resolve to the same folder.
// Changing either one alone must clear it.
TEST_F(StorageCollision, SameFoldedNameOnTheSameResolvedTargetIsRefused) {
    EXPECT_TRUE(collides("Reports", target));
    EXPECT_TRUE(collides(" REPORTS ", link)) << "through a symbolic link";
    EXPECT_TRUE(collides("reports", target.string() + "/"));
    // Written differently but the same folder once ".." is resolved; a comparison of plain text
    // would miss it.
    EXPECT_TRUE(collides("reports", target / ".." / "Backups"));
    EXPECT_FALSE(collides("Reports", elsewhere));
    EXPECT_FALSE(collides("Reports", temp.path() / "drive" / "backups")) << "letter case counts on this platform";
    EXPECT_FALSE(collides("Reports 2024", target)) << "compared by its storage name, not its display name";

    // The same collision seen through the whole form check, which returns rule 12 after the other
    // rules have passed.
    SetForm form = local_files_form(link.string());
    form.name = "reports";
    // A named variable and not a temporary, because the context points at the list.
    const std::vector<BackupSet> all = sets();
    EXPECT_EQ(validate_set_form(form, SetContext{.sets = &all}), RULE_12);
}

TEST_F(StorageCollision, DeletedCloudAndEditedSetsNeverCollide) {
    jobs[0]["deleted"] = true;
    EXPECT_FALSE(collides("Reports", target)) << "a removed set";
    // Set back before the next change, so each reason for leaving a set out is tested alone.
    jobs[0]["deleted"] = false;
    jobs[0]["destination"] = "cloud";
    EXPECT_FALSE(collides("Reports", target)) << "a cloud set";
    jobs[0]["destination"] = "local";

    // Without this exception a set could not be saved again under its own name.
    EXPECT_FALSE(collides("Reports", target, &jobs[0])) << "the record being edited";
    const ordered_json copy = jobs[0];
    // collides() builds both sets from JSON, so the edited set is recognised by what its record
    // holds and not by its address.
    EXPECT_FALSE(collides("Reports", target, &copy)) << "a copy of the edited record";
    jobs[0]["local_target"] = "";
    EXPECT_FALSE(collides("Reports", target)) << "a set without a local target";
}

TEST_F(StorageCollision, OlderSetsCompareByTheirStoredNames) {
    // Without a stored name the comparison uses the name derived from "Q3/REPORTS", which folds to
    // "q3_reports".
    jobs[0].erase("local_storage_name");
    jobs[0]["name"] = "Q3/REPORTS";
    EXPECT_TRUE(collides("q3_reports", target));
    // An existing set is compared by its stored storage name, whatever is typed now.
    jobs.push_back({{"id", "b"}, {"name", "Other"}, {"destination", "local"}, {"local_storage_name", "Q3 Reports"}});
    // The typed name would fold to "q3_reports" and collide, but the stored "Q3 Reports" keeps its
    // space and folds to "q3 reports".
    EXPECT_FALSE(collides("Q3/Reports", target, &jobs[1]));
    jobs[1]["local_storage_name"] = "q3_reports";
    // The reverse: the typed name matches nothing, and the stored one collides.
    EXPECT_TRUE(collides("Something else", target, &jobs[1]));
    // Names without any folder characters fold to "backup".
    jobs[0]["name"] = "...";
    EXPECT_TRUE(collides("Backup", target));
}

// ---- Derived values --------------------------------------------------------------------------------------------

TEST(DerivedValues, ScheduleTextListsDaysMondayFirst) {
    // The days are put in week order whatever order they were chosen in. In the next line a
    // repeated "fri" is dropped and the spaces around the time go.
    EXPECT_EQ(build_schedule_text(true, {"sun", "mon"}, "02:30"), "days:mon,sun:02:30");
    EXPECT_EQ(build_schedule_text(true, {"fri", "wed", "fri"}, " 23:05 "), "days:wed,fri:23:05");
    EXPECT_EQ(build_schedule_text(true, {"mon", "tue", "wed", "thu", "fri", "sat", "sun"}, "00:00"),
              "days:mon,tue,wed,thu,fri,sat,sun:00:00");
    // With automatic runs off, neither the empty days nor the invalid time is looked at.
    EXPECT_EQ(build_schedule_text(false, {}, "nonsense"), "manual");
    // Input that the form check would refuse throws here, so it cannot end up as a schedule text.
    EXPECT_THROW(build_schedule_text(true, {"mon"}, "24:00"), ValueError);
    EXPECT_THROW(build_schedule_text(true, {}, "02:00"), ValueError);
}

// Changing the salt has to go with setting a password, since an edit with empty fields keeps the
// key and therefore needs the old salt.
TEST(DerivedValues, KeyRotationMakesANewSaltOnlyWhenTheKeyChanges) {
    const BackupSet encrypted(encrypted_cloud_record());
    ordered_json unencrypted_record = encrypted_cloud_record();
    unencrypted_record["encryption_mode"] = "none";
    unencrypted_record["salt"] = nullptr;
    const BackupSet unencrypted(unencrypted_record);
    struct Case {
        std::string label;
        const BackupSet* existing;
        std::string destination;
        bool encrypt;
        std::string password;
        std::optional<std::string> salt;
        // How often the salt maker is expected to run; a salt made and then thrown away would show
        // up here.
        int made;
    };
    const Case cases[] = {
        {"new encrypted set", nullptr, "cloud", true, PASSWORD, "NEW-SALT", 1},
        {"key kept", &encrypted, "cloud", true, "", "OLD-SALT", 0},
        {"password changed", &encrypted, "cloud", true, PASSWORD, "NEW-SALT", 1},
        {"switched on", &unencrypted, "cloud", true, PASSWORD, "NEW-SALT", 1},
        {"switched off", &encrypted, "cloud", false, "", std::nullopt, 0},
        {"new unencrypted set", nullptr, "cloud", false, PASSWORD, std::nullopt, 0},
        {"local set", nullptr, "local", true, PASSWORD, std::nullopt, 0},
    };
    // With a stored key and an empty password the result is "OLD-SALT" and the maker runs 0 times;
    // typing a password gives "NEW-SALT" and 1. The local case has encryption on and a password
    // typed, and still gets no salt.
    for (const auto& c : cases) {
        SetForm form = cloud_files_form();
        form.destination = c.destination;
        form.encrypt = c.encrypt;
        form.password = form.confirmation = c.password;
        int made = 0;
        const SetContext context{.existing = c.existing};
        const auto maker = [&] {
            ++made;
            return std::string("NEW-SALT");
        };
        // The maker has to run before the next line reads its count, so the two checks are
        // separate statements in this order.
        EXPECT_EQ(next_salt(form, context, maker), c.salt) << c.label;
        EXPECT_EQ(made, c.made) << c.label;
        // Mode and salt must agree: "client" where a salt is expected and "none" where it is not,
        // so a record cannot claim encryption without a salt.
        EXPECT_EQ(form_encryption_mode(form, context), !c.salt ? "none" : "client") << c.label;
    }
}

// The form is filled with padded text, a repeated and an empty source and a signed number, to show
// what is cleaned on the way into the record.
TEST(DerivedValues, NewLocalRecordHoldsEveryChosenKeyInOrder) {
    SetForm form = local_files_form("  /srv/backups  ");
    form.name = " Q3/Reports ";
    // The second "C:\\A" and the empty entry are dropped, and the first source left also becomes
    // the single `source`.
    form.sources = {"C:\\A", "C:\\B", "C:\\A", ""};
    form.volume = " D: ";
    form.snapshot_mode = "required";
    form.firebird_export = true;
    form.firebird_gbak = " C:\\fb\\gbak.exe ";
    form.firebird_host = " db/3050 ";
    form.firebird_user = " BACKUP ";
    form.allow_raw_database_snapshot = true;
    form.days = {"sun", "mon"};
    form.time = " 02:30 ";
    // Becomes `schedule_enabled` false; the schedule text itself is still stored.
    form.pause_automatic_runs = true;
    form.retry_enabled = false;
    form.retry_max_attempts = " 4 ";
    // Stored as the number 10, just as " 4 " above becomes 4.
    form.retry_base_minutes = "+10";
    form.retry_cap_minutes = "60";
    form.retention_days = "90";
    form.retention_max_versions = "12";
    form.password = "never stored";
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Counts calls of the salt maker, which a local set should not need.
    int salts = 0;
    const ordered_json record = build_set_record(form, {}, {id, "acc-1", "Q3/Reports"}, [&] {
                                    ++salts;
                                    return std::string("S");
                                }).to_json();
    // Written in the order in which the keys are stored, because the comparison below is one of
    // text. A new key has to be added here at its place.
    const ordered_json expected = {
        {"id", id},
        {"owner_id", "acc-1"},
        {"name", "Q3/Reports"},
        {"kind", "files"},
        {"destination", "local"},
        {"sources", {"C:\\A", "C:\\B"}},
        {"source", "C:\\A"},
        {"volume", "D:"},
        {"image_scope", "system"},
        {"disk_target", ""},
        {"local_target", "/srv/backups"},
        {"snapshot_mode", "required"},
        {"retry_enabled", false},
        {"schedule_enabled", false},
        {"retry_max_attempts", 4},
        {"retry_base_minutes", 10},
        {"retry_cap_minutes", 60},
        {"firebird_export", true},
        {"firebird_gbak", "C:\\fb\\gbak.exe"},
        {"firebird_host", "db/3050"},
        {"firebird_user", "BACKUP"},
        {"allow_raw_database_snapshot", true},
        {"schedule", "days:mon,sun:02:30"},
        {"retention_days", 90},
        {"retention_max_versions", 12},
        {"encryption_mode", "none"},
        {"salt", nullptr},
        {"local_storage_name", "Q3_Reports-" + id},
    };
    // Comparing the dumped text checks the order of the keys as well as their values.
    EXPECT_EQ(record.dump(), expected.dump());
    EXPECT_EQ(salts, 0);
    // Searches the whole record, so the password would be found under whatever key it was stored.
    EXPECT_EQ(record.dump().find("never stored"), std::string::npos);
}

// An image form can still hold values in fields that do not apply to images; the record must not
// carry them over.
TEST(DerivedValues, ImageRecordsNeverExportDatabasesAndKeepVolumeAsSource) {
    SetForm form = image_form();
    form.sources = {};
    form.volume = " D: ";
    form.firebird_export = true;
    // Also needed for its side effect: it turns the typed target into "E:", which the record is
    // expected to hold below.
    ASSERT_EQ(validate_set_form(form, {}), std::nullopt);
    const ordered_json record = build_set_record(form, {}, {"set-9", "acc-1", "System"}, [] { return "S"; }).to_json();
    EXPECT_EQ(record["firebird_export"], false);
    // Images have no source list, so the trimmed volume fills the single `source`.
    EXPECT_EQ(record["source"], "D:");
    EXPECT_EQ(record["disk_target"], "E:");
    EXPECT_EQ(record["kind"], "disk_image");
    // A new cloud set with encryption on gets its salt from the maker passed in.
    EXPECT_EQ(record["salt"], "S");
    // The folder name belongs to local sets; for this one the key is missing altogether, not null.
    EXPECT_FALSE(record.contains("local_storage_name"));

    // The form was valid until this line. Building reads the numbers again and throws on "x"
    // instead of storing a default.
    form.retry_cap_minutes = "x";
    EXPECT_THROW(build_set_record(form, {}, {"set-9", "acc-1", "System"}, [] { return "S"; }), ValueError)
        << "an unchecked form is never stored";
}

TEST(DerivedValues, EditMergesIntoTheLiveRecordAndKeepsRunState) {
    // Holds run results and a key that the form knows nothing about; an edit has to leave both in
    // place.
    ordered_json existing = {{"id", "local-1"},
                             {"owner_id", "acc-1"},
                             {"name", "Old name"},
                             {"kind", "files"},
                             {"destination", "local"},
                             {"sources", {"C:\\Old"}},
                             {"local_target", "/srv/backups"},
                             {"local_storage_name", "Old_name-local-1"},
                             {"retry_state", {{"status", "waiting"}, {"attempts", 2}}},
                             {"last_outcome", "failed"},
                             {"deleted", false},
                             {"future_key", "from a newer client"}};
    SetForm form = local_files_form("/srv/backups");
    form.kind = "disk_image";  // the editor cannot change what a set is
    form.destination = "cloud";
    form.name = "New name";
    form.sources = {"C:\\New"};
    BackupSet stored(existing);
    const SetContext context{.existing = &stored};
    // Passes although the form now says cloud disk image and this test gave it neither an image
    // target nor a password, so the rules follow the kind and destination of the stored set.
    ASSERT_EQ(validate_set_form(form, context), std::nullopt);
    // The argument is built completely before merge() changes `stored`, which the context still
    // points at.
    stored.merge(build_set_record(form, context, {"local-1", "acc-1", "New name"}, [] { return "S"; }));
    existing = stored.to_json();

    EXPECT_EQ(existing["name"], "New name");
    EXPECT_EQ(existing["kind"], "files");
    EXPECT_EQ(existing["destination"], "local");
    EXPECT_EQ(existing["sources"], ordered_json({"C:\\New"}));
    // Renaming the set to "New name" does not move it to another folder.
    EXPECT_EQ(existing["local_storage_name"], "Old_name-local-1");
    EXPECT_EQ(existing["retry_state"]["attempts"], 2);
    EXPECT_EQ(existing["last_outcome"], "failed");
    EXPECT_EQ(existing["future_key"], "from a newer client");
    std::vector<std::string> keys;
    for (const auto& item : existing.items()) keys.push_back(item.key());
    // The record had 12 keys. `name` and `sources` were overwritten at their places, so the first
    // 12 still stand in the old order.
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 12),
              (std::vector<std::string>{"id", "owner_id", "name", "kind", "destination", "sources", "local_target",
                                        "local_storage_name", "retry_state", "last_outcome", "deleted", "future_key"}))
        << "merged keys keep their places; new ones follow";
}

// ---- The set on the service ------------------------------------------------------------------------------------

TEST(BackupSetBody, SummaryAndFieldsComeFromTheRecord) {
    // The padded name and the three sources show the trimming and the joining with "; " in the
    // body.
    const ordered_json files = {{"id", "s"},
                                {"name", "  Office  "},
                                {"sources", {"C:\\A", "C:\\B", "D:\\C"}},
                                {"schedule", "days:mon:02:00"},
                                {"encryption_mode", "client"},
                                {"retention_days", 60},
                                {"retention_max_versions", 5}};
    // Compared as text, so the order of the fields in the body is checked too.
    EXPECT_EQ(backup_set_body(BackupSet(files), "dev-1").dump(),
              ordered_json({{"device_id", "dev-1"},
                            {"name", "Office"},
                            {"kind", "files"},
                            {"source_summary", "C:\\A; C:\\B; D:\\C"},
                            {"schedule", "days:mon:02:00"},
                            {"encryption_mode", "client"},
                            {"retention_days", 60},
                            {"retention_max_versions", 5}})
                  .dump());
    EXPECT_FALSE(backup_set_body(BackupSet(files), std::nullopt).contains("device_id")) << "a change sends no device";

    const std::pair<ordered_json, std::string> summaries[] = {
        {{{"kind", "disk_image"}, {"image_scope", "system"}, {"volume", "D:"}}, "Windows system image"},
        {{{"kind", "disk_image"}, {"image_scope", "volume"}, {"volume", "D:"}}, "D:"},
        {{{"kind", "disk_image"}}, "C:"},
        {{{"source", "D:\\Data"}}, "D:\\Data"},
        {ordered_json::object(), ""},
    };
    // An image with the scope "system" gives a fixed text and ignores its volume "D:". Without a
    // scope or a volume the defaults apply and the summary is "C:". A set with no sources gives
    // empty text, not an error.
    for (const auto& [job, expected] : summaries) EXPECT_EQ(source_summary(BackupSet(job)), expected) << job.dump();

    // The service gets full values even for a record that holds just a name: the defaults of the
    // readers go into the body.
    const ordered_json defaults = backup_set_body(BackupSet(ordered_json{{"name", "n"}}), std::nullopt);
    EXPECT_EQ(defaults["schedule"], "manual");
    EXPECT_EQ(defaults["retention_days"], 30);
    EXPECT_EQ(defaults["retention_max_versions"], 0);
}

TEST(BackupSetBody, SummaryIsCutToItsFirst4000CodePoints) {
    // Two-byte characters show that the cut counts characters, not bytes, and never splits one.
    const std::string long_source = "C:\\" + [] {
        std::string s;
        for (int i = 0; i < 2500; ++i) s += "\u00e9";
        return s;
    }();
    // Each source has 3 + 2500 = 2503 characters, so the two joined exceed the limit and the cut
    // falls inside the second.
    const ordered_json job = {{"sources", {long_source, long_source}}};
    const std::string summary = source_summary(BackupSet(job));
    EXPECT_EQ(code_points(summary), 4000u);
    // The first source takes 2503 characters and the separator 2, which leaves 1495 of the second:
    // 2503 + 2 + 1495 = 4000.
    EXPECT_EQ(summary, long_source + "; " + cut_code_points(long_source, 4000 - 2503 - 2));
    // The body has to carry the text already cut, not the full list.
    EXPECT_EQ(backup_set_body(BackupSet(job), std::nullopt)["source_summary"], summary);
}

// The body can be made straight from the form, before a record exists. It must equal the one made
// later from the stored record, or the service and the local record would disagree about the same
// set.
TEST(BackupSetBody, FormBodyMatchesTheRecordItBecomes) {
    SetForm form = cloud_files_form();
    form.name = " Office ";
    form.sources = {"C:\\A", "D:\\B"};
    form.days = {"sun"};
    ASSERT_EQ(validate_set_form(form, {}), std::nullopt);
    const ordered_json body = backup_set_body(form, {}, "dev-1");
    // Uses the same form as the body above, so a difference between the two can come just from the
    // way they are built.
    const ordered_json record = build_set_record(form, {}, {"set-1", "acc-1", "Office"}, [] { return "S"; }).to_json();
    EXPECT_EQ(body, backup_set_body(BackupSet(record), "dev-1"));
    EXPECT_EQ(body["source_summary"], "C:\\A; D:\\B");
    // The time was not set in this test; 02:00 is the default of the form.
    EXPECT_EQ(body["schedule"], "days:sun:02:00");
    EXPECT_EQ(body["encryption_mode"], "client");
}

}  // namespace
}  // namespace halvane
