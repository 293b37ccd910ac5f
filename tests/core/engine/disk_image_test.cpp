// Windows image backups driven by a scripted stand-in for the image tool (support/image_tool.h), which can
// fail, wait for the test, or write an empty image on demand and logs each command line it was given.
#include "core/engine/disk_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/catalog/local_catalog.h"
#include "core/engine/backup_engine.h"
#include "core/shell/backup_set.h"
#include "platform/platform.h"
#include "support/image_tool.h"
#include "support/test_support.h"
#include "util/errors.h"
#include "util/ids.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane::testing::EnvGuard;
using halvane::testing::error_of;
using halvane::testing::put_file;
using halvane::testing::read_file;
using halvane::testing::TempDir;
using halvane::testing::write_file;

const std::string TARGET_MESSAGE =
    "For a Windows image, choose a drive root such as E:\\ or a network share such as \\\\NAS\\Backups. Ordinary "
    "local folders (for example E:\\Backups) are not accepted by Windows imaging.";
const std::string VOLUME_MESSAGE = "Choose a source volume such as C: or D:, not a folder.";
const std::string SAME_VOLUME = "Windows system images must be staged on a different volume or network share.";
const std::string NEEDS_ADMIN =
    "Windows image creation needs administrator approval. Run this set from Halvane and accept its Windows elevation "
    "prompt.";
const std::string UNAVAILABLE_TOOL =
    "Windows imaging (wbadmin) is unavailable on this computer. Install the Windows Server Backup feature if "
    "applicable, or use file/folder backups.";
const std::string UNAVAILABLE_TARGET =
    "The image destination is unavailable. Connect the backup drive, or use a reachable UNC network share. Mapped "
    "network drives may not exist in the elevated Windows session.";
// A prefix: the tool's own output, or a fallback text, is appended to it.
const std::string TOOL_FAILED =
    "Windows could not create the image. Use a different, accessible backup volume (normally NTFS) or a writable UNC "
    "share with enough free space; the destination cannot be an included volume.\n\nWindows details: ";
const std::string EMPTY_IMAGE = "Windows returned an empty image catalogue; previous archives were kept.";
const std::string CHANGED = "Windows' image catalogue changed during archiving; previous archives were kept.";
const std::string NO_FOLDER = "Windows completed imaging but the WindowsImageBackup folder was not found.";

TEST(WbadminCommand, FollowsTheToolsCommandLine) {
    using Command = std::vector<std::string>;
    // Without a third argument the scope is a single volume. Drive names are brought to one form:
    // spaces trimmed, a trailing slash or backslash removed, the letter in upper case, so " e:/ "
    // becomes "E:".
    EXPECT_EQ(build_wbadmin_command("c:", "e:\\"),
              (Command{"wbadmin", "start", "backup", "-backupTarget:E:", "-include:C:", "-vssCopy", "-quiet"}));
    EXPECT_EQ(build_wbadmin_command(" d:\\ ", " e:/ ", "volume"),
              (Command{"wbadmin", "start", "backup", "-backupTarget:E:", "-include:D:", "-vssCopy", "-quiet"}));
    // The system scope replaces -include with -allCritical and does not look at the volume, which
    // may therefore be empty.
    EXPECT_EQ(build_wbadmin_command("", "\\\\NAS\\Backups", "system"),
              (Command{"wbadmin", "start", "backup", "-backupTarget:\\\\NAS\\Backups", "-allCritical", "-vssCopy",
                       "-quiet"}));
    // A folder below a share is accepted and passed on unchanged, unlike a folder on a local
    // drive. Element 3 is the target argument.
    EXPECT_EQ(build_wbadmin_command("C:", "\\\\NAS\\Backups\\Images").at(3), "-backupTarget:\\\\NAS\\Backups\\Images");
}

TEST(WbadminCommand, RefusesWhatTheToolCannotTake) {
    // A device path starts with two backslashes like a share but is refused, and so is a server
    // name without a share. The volume must be a bare drive too: neither a folder nor empty. An
    // unknown scope is refused even with a good volume and target.
    const struct {
        std::string volume, target, scope, message;
    } cases[] = {
        {"C:", "E:\\Backups", "volume", TARGET_MESSAGE},
        {"C:", "\\\\?\\Volume{1234}", "volume", TARGET_MESSAGE},
        {"C:", "\\\\NAS", "system", TARGET_MESSAGE},
        {"C:\\Data", "E:", "volume", VOLUME_MESSAGE},
        {"", "E:", "volume", VOLUME_MESSAGE},
        {"C:", "E:", "disk", "Unknown disk-image scope."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of<ValueError>([&] { build_wbadmin_command(c.volume, c.target, c.scope); }), c.message)
            << c.volume << " " << c.target << " " << c.scope;
}

// Fixture that redirects the Windows environment into a temporary folder. SystemRoot leads to the
// scripted tool, and WINEPREFIX makes drive letters and shares resolve to folders under
// wine/dosdevices. The member order matters: temp comes first because the guards and paths after
// it are built from it.
class Images : public ::testing::Test {
protected:
    TempDir temp;
    EnvGuard system_root{"SystemRoot", (temp / "Windows").string()};
    EnvGuard wine{"WINEPREFIX", (temp / "wine").string()};
    // The image lies in a folder named after the computer, so a fixed name makes its path
    // predictable.
    EnvGuard computer{"COMPUTERNAME", "TESTPC"};
    EnvGuard system_drive{"SystemDrive", "C:"};
    const fs::path drive_e = temp / "wine" / "dosdevices" / "e:";
    const fs::path log = temp / "wbadmin.log";
    // This file and the next form a handshake: the script creates the first when it is running and
    // waits for the second before it ends.
    const fs::path started = temp / "wbadmin.started";
    const fs::path release = temp / "wbadmin.release";
    std::vector<std::string> statuses;
    bool admin = true;  // what the engine's administrator test answers
    // Both callbacks hold this and read admin and status_hook at the time of the call, so a test
    // can change either one after the engine has been built.
    BackupEngine engine{nullptr, [this](const std::string& text) { on_status(text); }, {}, options()};
    std::function<void(const std::string&)> status_hook;
    ordered_json job{{"id", uuid4()},          {"name", "System image"}, {"kind", "disk_image"},
                     {"destination", "local"}, {"volume", "D:"},         {"image_scope", "volume"},
                     {"disk_target", "E:"},    {"retention_days", 30},   {"retention_max_versions", 0}};

    void SetUp() override {
        // The target drive has to exist, or the run would end with the unavailable-destination
        // message before the tool is started.
        fs::create_directories(drive_e);
        tool("");
    }

    void on_status(const std::string& text) {
        // The text is stored before the hook runs, so a hook finds the current status already in
        // the list.
        statuses.push_back(text);
        if (status_hook) status_hook(text);
    }

    // Replaces the tool script. The extra text is shell code that can use $root and $dir, and with
    // write_image off the script writes no image of its own, which leaves the folder to the extra
    // code.
    void tool(const std::string& extra, bool write_image = true) {
        halvane::testing::write_image_tool(temp / "Windows", log, extra, write_image);
    }

    fs::path image_folder() const { return drive_e / "WindowsImageBackup" / "TESTPC"; }
    fs::path archive_set() const { return drive_e / "Halvane Images" / BackupSet(job).id(); }
    std::vector<std::string> archive_names() const {
        std::vector<std::string> names;
        std::error_code error;
        // With an error code, a missing folder gives an empty list instead of an exception, so
        // tests can ask before the first archive exists. Any leftover work folder would be listed
        // too and would spoil the counts.
        for (const auto& entry : fs::directory_iterator(archive_set(), error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> tool_calls() const {
        // No log means the tool has not been called, which is what the refusal tests check for.
        if (!fs::exists(log)) return {};
        std::vector<std::string> lines;
        std::string text = read_file(log), line;
        for (char c : text) {
            // A line counts when its newline has been read; the log is expected to end each call
            // with one.
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += c;
            }
        }
        return lines;
    }
    // Builds the set from the current job, so changes a test makes to the job take effect on the
    // next run.
    ordered_json run() { return engine.backup_set(BackupSet(job)); }

    EngineOptions options() {
        EngineOptions options;
        options.image_settings.is_admin = [this] { return admin; };
        return options;
    }
};

TEST_F(Images, ALocalRunArchivesAVerifiedCopyThatTheCatalogueRestores) {
    const ordered_json result = run();
    // One call, with the arguments built from the job's volume and target; the program name itself
    // is not part of the logged line.
    EXPECT_EQ(tool_calls(), std::vector<std::string>{"start backup -backupTarget:E: -include:D: -vssCopy -quiet"});
    const auto names = archive_names();
    ASSERT_EQ(names.size(), 1u);
    const fs::path archive = archive_set() / names[0];
    EXPECT_EQ(result, (ordered_json{{"status", "complete"},
                                    {"files", 3},
                                    {"logical_bytes", 9000019},
                                    {"uploaded_bytes", 9000019},
                                    {"local", true},
                                    {"destination", archive.string()}}));
    // The phase is left at the last step reached; a finished run does not set it back.
    EXPECT_EQ(engine.control.phase(), PHASE_FINALIZING);

    const auto marker = parse_json(read_file(archive / IMAGE_MARKER));
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["job_id"], job["id"]);
    EXPECT_EQ((*marker)["status"], "complete");
    EXPECT_EQ((*marker)["files"], 3);
    EXPECT_EQ((*marker)["size_bytes"], 9000019);
    // One hash per archived file. The keys are paths relative to the archive, with forward
    // slashes, and begin with the WindowsImageBackup folder.
    EXPECT_EQ((*marker)["file_hashes"].size(), 3u);
    EXPECT_TRUE((*marker)["file_hashes"].contains("WindowsImageBackup/TESTPC/Backup 2026-12-21 010203/disk.vhdx"));
    EXPECT_TRUE(std::find(statuses.begin(), statuses.end(),
                          "Windows is creating a volume image. This can take some time…") != statuses.end());
    // The copy keeps the modification time of the source file, compared here in nanoseconds.
    EXPECT_EQ(platform::file_status(archive / "WindowsImageBackup/TESTPC/MediaId").modified_ns,
              platform::file_status(image_folder() / "MediaId").modified_ns);

    // Reads the archive back through the catalogue class rather than the engine, which proves that
    // the folder layout and the marker written by the run are what a restore needs.
    LocalCatalog catalog(archive_set());
    const auto points = catalog.points();
    ASSERT_EQ(points.size(), 1u);
    const std::string point = points[0]["id"];
    EXPECT_EQ(catalog.verify(point)["verified"], true);
    catalog.restore(point, temp / "restored");
    // The tool's own image is still in place after archiving, so the restored disk file can be
    // compared with it byte for byte.
    EXPECT_EQ(read_file(temp / "restored/WindowsImageBackup/TESTPC/Backup 2026-12-21 010203/disk.vhdx"),
              read_file(image_folder() / "Backup 2026-12-21 010203/disk.vhdx"));
}

TEST_F(Images, LaterRunsKeepTheArchivesWithinTheRetentionLimits) {
    job["retention_max_versions"] = 2;
    for (int i = 0; i < 3; ++i) run();
    // The third run pushes out one archive through the version limit; the 30-day limit plays no
    // part, as the archives are seconds old. The count also needs each run to get its own folder
    // name, even in quick succession.
    EXPECT_EQ(archive_names().size(), 2u);
    EXPECT_EQ(tool_calls().size(), 3u);
}

TEST_F(Images, TargetsOnTheProtectedDriveAreRefusedBeforeTheToolRuns) {
    // In the first two cases the volume is C:, and the clash is between the target and the system
    // drive, which a system image includes. In the last two the target equals the chosen volume.
    // The mixed spellings show that case and a trailing backslash do not hide a clash.
    const struct {
        std::string scope, volume, target, system_drive;
    } cases[] = {
        {"system", "C:", "E:", "E:"},
        {"system", "C:", "e:\\", "e:"},
        {"volume", "E:", "E:", "C:"},
        {"volume", "e:\\", "E:", "C:"},
    };
    for (const auto& c : cases) {
        // Overrides the fixture's value for this round of the loop.
        EnvGuard drive("SystemDrive", c.system_drive);
        job["image_scope"] = c.scope;
        job["volume"] = c.volume;
        job["disk_target"] = c.target;
        EXPECT_EQ(error_of<ValueError>([&] { run(); }), SAME_VOLUME) << c.scope << " " << c.volume;
    }
    EXPECT_TRUE(tool_calls().empty());
    // The refusal also comes before the archive folder is created on the target.
    EXPECT_FALSE(fs::exists(drive_e / "Halvane Images"));
}

TEST_F(Images, AVolumeImageOfTheSystemDriveToAShareRuns) {
    // A share is reached through the unc folder, so \\NAS\Backups becomes unc/NAS/Backups under
    // the drive folder.
    fs::create_directories(temp / "wine/dosdevices/unc/NAS/Backups");
    // C: is the system drive here, but the target is a share and not that volume, so the check
    // from the previous test lets it pass.
    job["volume"] = "C:";
    job["disk_target"] = "\\\\NAS\\Backups";
    const auto result = run();
    EXPECT_EQ(result["files"], 3);
    EXPECT_TRUE(fs::exists(temp / "wine/dosdevices/unc/NAS/Backups/Halvane Images" / BackupSet(job).id()));
}

TEST_F(Images, RunEndingChecksAroundTheTool) {
    {
        // Each block breaks one condition and puts it back, so the next error can come from its
        // own cause alone.
        admin = false;
        EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), NEEDS_ADMIN);
        admin = true;
    }
    {
        // F: has no folder under dosdevices, which makes it a drive that is not connected.
        job["disk_target"] = "F:";
        EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), UNAVAILABLE_TARGET);
        job["disk_target"] = "E:";
    }
    {
        // The tool is looked up below SystemRoot, so a root without it looks like a computer that
        // lacks the feature.
        EnvGuard no_root("SystemRoot", (temp / "no-windows").string());
        EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), UNAVAILABLE_TOOL);
    }
    {
        job["image_scope"] = "volume";
        job["volume"] = "C:\\Data";
        EXPECT_EQ(error_of<ValueError>([&] { run(); }), VOLUME_MESSAGE);
        job["volume"] = "D:";
    }
    EXPECT_TRUE(tool_calls().empty());
    // The checks run after the switch to the capturing phase and before the imaging phase, so a
    // failed check leaves this value behind.
    EXPECT_EQ(engine.control.phase(), PHASE_CAPTURING);
}

TEST_F(Images, AFailingToolEndsTheRunWithItsDetails) {
    // The details are the trimmed error output, or standard output if there is none, or a fixed
    // text if both are empty. Long output is cut from the front to its last 1200 characters: 3000
    // x and END are 3003, of which 1197 x and END remain. The end is kept, where the final error
    // stands.
    const struct {
        std::string extra, details;
    } cases[] = {
        {"echo 'progress line'; echo '  The backup target is not writable.  ' >&2; exit 5\n",
         "The backup target is not writable."},
        {"echo 'only standard output'; exit 5\n", "only standard output"},
        {"exit 5\n", "wbadmin failed"},
        {"printf '%3000s' '' | tr ' ' x >&2; printf END >&2; exit 1\n", std::string(1197, 'x') + "END"},
    };
    for (const auto& c : cases) {
        tool(c.extra, false);
        EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), TOOL_FAILED + c.details);
    }
    // A failed tool run leaves no archive folder, not even an empty one.
    EXPECT_FALSE(fs::exists(drive_e / "Halvane Images"));
}

TEST_F(Images, AMissingOrEmptyImageKeepsThePreviousArchives) {
    run();
    // The script reports success but removes the image folder, so the exit code alone is not
    // accepted as proof of an image.
    tool("rm -rf \"$root/WindowsImageBackup\"\n", false);
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), NO_FOLDER);
    // The folder exists this time but holds an empty Catalog folder and no file, which is a
    // different error from a missing one.
    tool("rm -rf \"$dir\"; mkdir -p \"$dir/Catalog\"\n", false);
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), EMPTY_IMAGE);
    EXPECT_EQ(archive_names().size(), 1u);  // no ".capturing-" folder left beside it
}

TEST_F(Images, ALinkInsideTheImageEndsTheRunBeforeAnythingIsArchived) {
    // The extra code runs after the image has been written, since it needs the Catalog folder.
    // Following such a link would bring files from outside the image into the archive.
    tool("ln -s /etc \"$dir/Catalog/elsewhere\"\n");
    // The path of the link follows the fixed text, so the start alone is compared.
    EXPECT_EQ(error_of<ValueError>([&] { run(); }).rfind("Backup destination contains a link or junction: ", 0), 0u);
    EXPECT_FALSE(fs::exists(drive_e / "Halvane Images"));
}

TEST_F(Images, AFileAddedDuringArchivingFailsTheRunAndLeavesNoNewArchive) {
    run();
    const auto before = archive_names();
    status_hook = [this](const std::string& text) {
        // Acts on the second file of three, when the list of files has been made and copying is
        // under way. The new file is missing from that list, so a later comparison with the folder
        // has to notice it.
        if (text.rfind("Archiving image 2/", 0) != 0) return;
        // Another process adds a file to the image while it is being archived.
        platform::ChildProcess writer("/bin/sh",
                                      {"-c", "echo late > '" + (image_folder() / "late.vhdx").string() + "'"});
        // Waits inside the status callback, so the file is there before archiving goes on;
        // otherwise the result would depend on timing.
        writer.wait_for(10s);
    };
    EXPECT_EQ(error_of<std::runtime_error>([&] { run(); }), CHANGED);
    // The earlier archive is untouched, and the unfinished one has been removed under any name, as
    // the listing would show a work folder too.
    EXPECT_EQ(archive_names(), before);
}

TEST_F(Images, ACancelDuringImagingEndsTheRunWhenTheToolHasFinished) {
    // Holds the tool in the middle of its work until the test has tried pause and cancel, so both
    // surely arrive during imaging.
    tool("touch '" + started.string() + "'\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n");
    std::atomic<bool> paused_refused = false, cancel_accepted = false;
    std::string phase_while_imaging;
    // The run blocks the main thread, so the user's actions come from a second one. Writing the
    // release file is the last step: the script would loop without it and the run could not end.
    std::thread user([&] {
        while (!fs::exists(started)) std::this_thread::sleep_for(10ms);
        phase_while_imaging = engine.control.phase();
        // Pause is refused while the tool works, whereas cancel is accepted and takes effect once
        // the tool has ended.
        paused_refused = !engine.pause();
        cancel_accepted = engine.cancel();
        write_file(release, "");
    });
    EXPECT_EQ(error_of<BackupCancelled>([&] { run(); }).rfind("<", 0), std::string::npos);
    // The join comes before the results are read: the phase string is not atomic, and joining is
    // what makes reading it here valid.
    user.join();
    EXPECT_EQ(phase_while_imaging, IMAGING_PHASE);
    EXPECT_TRUE(paused_refused);
    EXPECT_TRUE(cancel_accepted);
    // The imaging phase is left again when the tool ends, also on a cancelled run.
    EXPECT_EQ(engine.control.phase(), PHASE_CAPTURING);
    EXPECT_TRUE(fs::exists(image_folder() / "MediaId"));   // the tool finished its image
    EXPECT_FALSE(fs::exists(drive_e / "Halvane Images"));  // and nothing was archived
    for (const auto& text : statuses) EXPECT_EQ(text.rfind("Archiving image", 0), std::string::npos) << text;
}

}  // namespace
}  // namespace halvane
