/*
 * Has wbadmin create a Windows image and, for a local backup set, copies the result into a
 * timestamped archive folder of that set. create_windows_image checks rights, volumes, target and
 * tool before it starts the child process, then returns the folder the tool wrote. _create_image
 * runs it inside the imaging phase, and _backup_local_image copies the listed files into a
 * temporary ".capturing-" folder, checking each by hash. A second listing must equal the first
 * before the marker is written and the folder is renamed to its final name. Old archives are
 * pruned after that rename, so an earlier failure leaves them alone.
 */
#include "core/engine/disk_image.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>

#include "core/catalog/local_catalog.h"
#include "core/catalog/retention.h"
#include "core/engine/backup_engine.h"
#include "core/paths/paths.h"
#include "core/shell/backup_set.h"
#include "core/shell/image_target.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/hashing.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/tempfiles.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

const char* const NEEDS_ADMIN =
    "Windows image creation needs administrator approval. Run this set from Halvane and accept its Windows elevation "
    "prompt.";
const char* const SAME_VOLUME = "Windows system images must be staged on a different volume or network share.";
const char* const TARGET_UNAVAILABLE =
    "The image destination is unavailable. Connect the backup drive, or use a reachable UNC network share. Mapped "
    "network drives may not exist in the elevated Windows session.";
const char* const SYSTEM_STATUS = "Windows is creating a complete system image. This can take some time…";
const char* const VOLUME_STATUS = "Windows is creating a volume image. This can take some time…";
const char* const TOOL_UNAVAILABLE =
    "Windows imaging (wbadmin) is unavailable on this computer. Install the Windows Server Backup feature if "
    "applicable, or use file/folder backups.";
const char* const TOOL_FAILED =
    "Windows could not create the image. Use a different, accessible backup volume (normally NTFS) or a writable UNC "
    "share with enough free space; the destination cannot be an included volume.";
const char* const BAD_COMPUTER_NAME = "Windows did not provide a valid computer name for the image catalogue.";
const char* const NO_IMAGE_FOLDER = "Windows completed imaging but the WindowsImageBackup folder was not found.";
const char* const BAD_VOLUME = "Choose a source volume such as C: or D:, not a folder.";
const char* const BAD_SCOPE = "Unknown disk-image scope.";
// This text and the next three on archiving promise that earlier archives were kept. That holds
// because prune_versions runs only after the new archive has its final name; keep that order or
// change the texts.
const char* const NO_SPACE =
    "The Windows image exists, but there is not enough free space for its retained Halvane archive. Free space or "
    "select a larger destination. Previous archives were kept.";
const char* const EMPTY_IMAGE = "Windows returned an empty image catalogue; previous archives were kept.";
const char* const VERIFY_FAILED = "Image archive verification failed; previous archives were kept.";
const char* const IMAGE_CHANGED = "Windows' image catalogue changed during archiving; previous archives were kept.";
const char* const BAD_SET_ID = "This image set has no valid id; recreate the backup set.";

// Counted in code points, not bytes, by tail_code_points.
constexpr std::size_t DETAILS_LIMIT = 1200;

// Works byte by byte. The cast matters: bytes above 127 may be negative as plain char, which
// std::tolower does not accept.
std::string lower_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// True only for the bare two-character form: "C:" passes, while "C:\" and "C:\Data" do not.
bool is_drive(const std::string& text) {
    return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// The drive part of a Windows path text ("C:" of "C:\Data"), empty when it has none.
std::string drive_part(const std::string& text) {
    // A UNC path such as "\\server\share" has no drive part, so create_windows_image skips its
    // same-volume comparison for it.
    if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':')
        return text.substr(0, 2);
    return {};
}

std::string system_drive() {
    const char* value = std::getenv("SystemDrive");
    return value && *value ? std::string(value) : std::string("C:");
}

// The last `limit` code points of `text`.
std::string tail_code_points(const std::string& text, std::size_t limit) {
    // Walks back one code point at a time, so the cut never falls inside a UTF-8 sequence. With
    // "aéb" (4 bytes) and a limit of 2, pos goes from 4 to 3 for "b" and to 1 for the two bytes of
    // "é", and "éb" is returned.
    std::size_t count = 0;
    std::size_t pos = text.size();
    while (pos > 0) {
        std::size_t start = pos - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (count == limit) break;
        ++count;
        pos = start;
    }
    return text.substr(pos);
}

// A file that cannot be read counts as empty, which lets the failure report fall back to the
// tool's standard output.
std::string read_whole(const fs::path& path) {
    try {
        return read_text_file(path);
    } catch (const OsError&) {
        return {};
    }
}

// Each file below the image folder, by its "/"-separated relative path, with its size and modification time.
struct ImageEntry {
    fs::path path;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    // The path is left out because ImageListing already compares its keys, the relative paths. Two
    // listings are equal when they hold the same names with the same sizes and times.
    bool operator==(const ImageEntry& other) const { return size == other.size && modified_ns == other.modified_ns; }
};
using ImageListing = std::map<std::string, ImageEntry>;

// Writes `text` to a new file and forces it to stable storage.
void write_synced(const fs::path& path, const std::string& text) {
    // The "x" makes fopen fail when the file already exists, so nothing is overwritten.
    std::FILE* file = std::fopen(path.string().c_str(), "wbx");
    if (!file) throw OsError::from_errno(errno, path);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(file, std::fclose);
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) throw OsError::from_errno(errno, path);
    platform::sync_file(file);
    // release() hands the stream over before fclose, so it is closed once, and an error reported
    // on closing is still raised.
    if (std::fclose(owner.release()) != 0) throw OsError::from_errno(errno, path);
}

}  // namespace

// Both settings are callables, so rights and tool path are looked up when an image is created, not
// when the options are built.
ImageSettings default_image_settings() {
    return ImageSettings{[] { return platform::is_admin(); }, [] { return platform::image_tool_path(); }};
}

// A failed query counts as not being an administrator.
bool is_admin() {
    try {
        return platform::is_admin();
    } catch (const std::exception&) {
        return false;
    }
}

std::string image_target_of(const BackupSet& set) {
    const std::string disk = set.disk_target();
    return disk.empty() ? set.local_target() : disk;
}

// The result lies exactly two levels below the target folder; _backup_local_image relies on this
// when it takes the parent twice to get back to the root.
fs::path image_archive_folder(const BackupSet& set) {
    return platform::image_target_folder(validate_image_target(image_target_of(set))) / IMAGE_FOLDER /
           lower_ascii(set.id());
}

// Returns the full command with the program name first; create_windows_image removes that element
// because it passes the tool's path separately. In the "system" scope source_volume is ignored.
std::vector<std::string> build_wbadmin_command(const std::string& source_volume, const std::string& target,
                                               const std::string& scope) {
    std::vector<std::string> command{"wbadmin", "start", "backup", "-backupTarget:" + validate_image_target(target)};
    if (scope == "system") {
        command.push_back("-allCritical");
    } else if (scope == "volume") {
        std::string volume = trim(source_volume);
        while (!volume.empty() && (volume.back() == '\\' || volume.back() == '/')) volume.pop_back();
        if (!is_drive(volume)) throw ValueError(BAD_VOLUME);
        volume[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(volume[0])));
        command.push_back("-include:" + volume);
    } else {
        throw ValueError(BAD_SCOPE);
    }
    command.push_back("-vssCopy");
    // Suppresses the tool's questions, which nobody could answer since its input is closed right
    // after the start.
    command.push_back("-quiet");
    return command;
}

fs::path create_windows_image(const std::string& source_volume, const std::string& target,
                              const std::function<void(const std::string&)>& status, const std::string& scope,
                              const ImageSettings& settings) {
    // An empty callable and one that throws both end as "not an administrator".
    bool admin = false;
    try {
        admin = settings.is_admin && settings.is_admin();
    } catch (const std::exception&) {
        admin = false;
    }
    if (!admin) throw std::runtime_error(NEEDS_ADMIN);

    std::string volume = source_volume;
    while (!volume.empty() && volume.back() == '\\') volume.pop_back();
    const std::string validated = validate_image_target(target);

    // The drive the image must not be written to: the system drive for a system image, otherwise
    // the source volume.
    std::string protected_drive = scope == "system" ? system_drive() : drive_part(volume);
    if (scope != "system" && protected_drive.empty()) protected_drive = volume;
    const std::string target_drive = drive_part(validated);
    // Compared without regard to case, so a source of "C:" and a target on "c:" are refused.
    if (!target_drive.empty() && lower_ascii(target_drive) == lower_ascii(protected_drive))
        throw ValueError(SAME_VOLUME);

    const fs::path target_folder = platform::image_target_folder(validated);
    std::error_code error;
    // With the error code a failed query returns false instead of throwing, so an unreachable
    // share gives the same message as a missing folder.
    if (!fs::is_directory(target_folder, error)) throw std::runtime_error(TARGET_UNAVAILABLE);

    if (status) status(scope == "system" ? SYSTEM_STATUS : VOLUME_STATUS);

    // Built before the tool is looked up, so a bad volume or scope is refused before any process
    // starts.
    std::vector<std::string> command = build_wbadmin_command(volume, validated, scope);
    const auto tool = settings.tool_path ? settings.tool_path() : std::nullopt;
    if (!tool || !fs::is_regular_file(*tool, error)) throw std::runtime_error(TOOL_UNAVAILABLE);
    command.erase(command.begin());  // the program itself stands first

    // The error output goes to a private file, read once the tool has ended.
    fs::path error_file;
    // Only the name is needed here: the stream is closed at once and the child process writes to
    // the file. The guard outlives the child, which ends in the block below.
    std::FILE* created = create_unique_file(fs::temp_directory_path(), "halvane-wbadmin-", ".txt", error_file);
    std::fclose(created);
    TempPathGuard error_guard(error_file);

    std::string output;
    int exit_code = 0;
    {
        platform::ChildProcess child(*tool, command, std::nullopt, error_file);
        child.close_input();
        // Read to the end before waiting: a tool blocked on a full output pipe would never exit.
        output = child.read_rest();
        std::optional<int> code;
        // The hour is only the length of one wait; the loop repeats until there is an exit code,
        // so imaging has no time limit.
        while (!(code = child.wait_for(std::chrono::hours(1)))) {
        }
        exit_code = *code;
    }
    if (exit_code != 0) {
        // The error output is preferred, then the standard output, then a fixed text, so the
        // message always has details.
        std::string details = trim(read_whole(error_file));
        if (details.empty()) details = trim(output);
        if (details.empty()) details = "wbadmin failed";
        throw std::runtime_error(std::string(TOOL_FAILED) +
                                 "\n\nWindows details: " + tail_code_points(details, DETAILS_LIMIT));
    }

    const std::string computer = platform::computer_name();
    // The name becomes one folder of the path below, so a separator in it would point to another
    // place.
    if (computer.empty() || computer.find_first_of("/\\") != std::string::npos)
        throw std::runtime_error(BAD_COMPUTER_NAME);
    const fs::path image_folder = target_folder / "WindowsImageBackup" / path_from_utf8(computer);
    if (!fs::is_directory(image_folder, error)) throw std::runtime_error(NO_IMAGE_FOLDER);
    return image_folder;
}

fs::path BackupEngine::_create_image(const BackupSet& set) {
    _check_cancelled();
    control.set_phase(IMAGING_PHASE, false, true);
    // Whatever happens, the run leaves imaging in the ordinary phase.
    struct Restore {
        OperationControl& control;
        ~Restore() { control.set_phase(PHASE_CAPTURING); }
    };
    fs::path folder;
    {
        // The block closes before the cancel check, so the phase is already back to capturing when
        // a cancel is raised.
        Restore restore{control};
        folder = create_windows_image(set.volume(), image_target_of(set), status, set.image_scope(),
                                      _options.image_settings);
    }
    _check_cancelled();
    return folder;
}

// Archives a new image and returns the run's result. The folder written by wbadmin stays where it
// is; the archive is a second, complete copy beside it on the same target.
ordered_json BackupEngine::_backup_local_image(const BackupSet& set) {
    const fs::path image_folder = _create_image(set);

    // Links, junctions and unsafe names anywhere below the image end the run.
    std::error_code error;
    // safe_output is called only for its refusal; its result is dropped. An error while opening or
    // advancing the walk ends the loop and is raised after it.
    for (fs::recursive_directory_iterator it(image_folder, fs::directory_options::none, error), end;
         !error && it != end; it.increment(error))
        safe_output(image_folder, utf8_text(it->path().lexically_relative(image_folder).generic_u8string()));
    if (error) throw os_error(error, image_folder);

    const auto list_image = [&] {
        ImageListing listing;
        auto files = _files(image_folder);
        while (auto item = files()) {
            const auto file_status = platform::file_status(item->path);
            listing[item->relative] = ImageEntry{item->path, file_status.size, file_status.modified_ns};
        }
        return listing;
    };
    // Serves both as the list of files to copy and as the state the image must still have once
    // copying is done.
    const ImageListing before = list_image();
    unsigned long long total = 0;
    for (const auto& [relative, entry] : before) total += entry.size;

    const fs::path archive_set = image_archive_folder(set);
    const fs::path target_root = archive_set.parent_path().parent_path();
    const std::string set_id = lower_ascii(set.id());
    // The id names a folder, so it is checked before any directory is created.
    if (!is_canonical_uuid(set_id)) throw ValueError(BAD_SET_ID);
    // ".path-check" is never created; it only stands in for a file so that the path down to the
    // set folder is checked.
    safe_output(target_root, std::string(IMAGE_FOLDER) + "/" + set_id + "/.path-check");
    fs::create_directories(archive_set, error);
    if (error) throw os_error(error, archive_set);

    const std::uint64_t available = platform::available_space(archive_set, error);
    if (error) throw os_error(error, archive_set);
    // The image already occupies its space, so the free space must hold a whole further copy plus
    // the reserve.
    if (available < total + IMAGE_SPACE_RESERVE) throw std::runtime_error(NO_SPACE);

    fs::path temporary;
    for (;;) {
        const std::string random = random_bytes(8);
        temporary = archive_set / (".capturing-" + to_hex(random.data(), random.size()));
        // create_directory returns false without an error when the folder already exists; the loop
        // then tries another random name.
        if (fs::create_directory(temporary, error)) break;
        if (error) throw os_error(error, temporary);
    }
    // Removed on every way out unless it became the archive; only ever a folder directly in the set folder.
    struct Cleanup {
        fs::path folder;
        fs::path parent;
        ~Cleanup() {
            std::error_code ignored;
            // After the successful rename the temporary name no longer exists, so a finished
            // archive is not touched.
            if (folder.parent_path() == parent && fs::exists(folder, ignored)) {
                fs::remove_all(folder, ignored);
                if (ignored)
                    log::warning("disk_image", "Could not remove " + utf8_text(folder) + ": " + ignored.message());
            }
        }
    } cleanup{temporary, archive_set};
    const fs::path final_folder = archive_set / stamp(utc_now());

    // Raised with the cleanup already in place, so the empty temporary folder goes too.
    if (before.empty()) throw std::runtime_error(EMPTY_IMAGE);

    // Keeps the layout wbadmin uses: for a computer "PC1", "a/b.xml" is archived as
    // "WindowsImageBackup/PC1/a/b.xml", which is also its key in the marker's hashes.
    const std::string prefix = "WindowsImageBackup/" + utf8_text(image_folder.filename()) + "/";
    ordered_json hashes = ordered_json::object();
    const std::size_t count = before.size();
    std::size_t number = 0;
    unsigned char* buffer = catalog_io::block_buffer(1);
    for (const auto& [relative, entry] : before) {
        ++number;
        _check_cancelled();
        // Checked again just before reading, since the image may have changed after the first
        // walk.
        safe_output(image_folder, relative);
        const std::string archived = prefix + relative;
        const fs::path copy = safe_output(temporary, archived);
        fs::create_directories(copy.parent_path(), error);
        if (error) throw os_error(error, copy.parent_path());
        status("Archiving image " + std::to_string(number) + "/" + std::to_string(count) + ": " + relative);
        {
            platform::InputFile input(entry.path);
            std::FILE* output = std::fopen(copy.string().c_str(), "wbx");
            if (!output) throw OsError::from_errno(errno, copy);
            std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(output, std::fclose);
            for (;;) {
                _check_cancelled();
                const std::size_t got = catalog_io::read_block(input, buffer, CHUNK_SIZE);
                if (got == 0) break;
                if (std::fwrite(buffer, 1, got, output) != got) throw OsError::from_errno(errno, copy);
                // A short block is taken as the end of the file. A file of two and a half blocks
                // ends on its third read; one of exactly two blocks needs a third read that
                // returns 0.
                if (got < CHUNK_SIZE) break;
            }
            input.close();
            platform::sync_file(output);
            if (std::fclose(owner.release()) != 0) throw OsError::from_errno(errno, copy);
        }
        // Both files are read again from their paths, so the comparison covers what was written
        // and also fails if the source changed after it was copied.
        const std::string source_hash = _hash_file(entry.path);
        if (_hash_file(copy) != source_hash) throw std::runtime_error(VERIFY_FAILED);
        const auto source_status = platform::file_status(entry.path);
        // Set after the last write, which would otherwise move the time again.
        platform::set_file_times(copy, source_status.modified_ns, source_status.modified_ns);
        fs::permissions(copy, fs::status(entry.path).permissions(), error);
        if (error) throw os_error(error, copy);
        hashes[archived] = source_hash;
        progress(static_cast<double>(number) / static_cast<double>(count));
    }

    // A file added, removed, resized or given another time during the copy ends the run, and the
    // cleanup discards the copy.
    if (list_image() != before) throw std::runtime_error(IMAGE_CHANGED);

    // From here on this method no longer asks for a cancel.
    control.begin_commit();
    ordered_json marker;
    marker["job_id"] = set.id();
    marker["status"] = "complete";
    marker["created_at"] = iso_utc(utc_now());
    marker["files"] = count;
    marker["size_bytes"] = total;
    marker["file_hashes"] = hashes;
    // Written last and synced before the rename, so a folder gets its final name only with its
    // complete marker inside.
    write_synced(temporary / IMAGE_MARKER, dump_line(marker));
    fs::rename(temporary, final_folder, error);
    if (error) throw os_error(error, final_folder);

    // Runs once the new archive has its name, so older ones are not given up for a run that
    // failed.
    prune_versions(archive_set, set.to_json(), true);
    progress(1.0);
    ordered_json result;
    result["status"] = "complete";
    result["files"] = count;
    result["logical_bytes"] = total;
    // Equal to the logical size because each file is copied whole.
    result["uploaded_bytes"] = total;
    result["local"] = true;
    result["destination"] = utf8_text(final_folder);
    return result;
}

}  // namespace halvane
