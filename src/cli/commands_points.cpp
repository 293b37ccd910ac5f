// "points", "browse", "verify" and "restore": the reading side of a local backup folder. They only read the
// catalogue (a restore writes into a new folder of its own) and need no configuration, so they also work on a
// backup drive carried to another computer, and beside a running desktop client.
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "core/capture/operations.h"
#include "core/catalog/local_catalog.h"
#include "core/shell/backup_set.h"
#include "core/shell/history.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/text.h"
#include "util/timestamps.h"

namespace halvane::cli {
namespace {

// "latest" while the newest full point cannot be read: an older point is never taken in its place.
class NewestPointUnreadable : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The point named on the command line: an id as "points" lists it, or "latest" for the newest full point (of
// an image set: the newest image archive).
std::string point_argument(LocalCatalog& catalog, const std::string& text) {
    // Text other than "latest" goes back unchecked, so a mistyped id is not noticed here but is
    // handed on to the catalogue call that uses it.
    if (text != "latest") return text;
    // Read before the scan below and before `catalog.warnings` is searched at the end: the steps
    // that follow compare what the catalogue could list with what lies on disk.
    const auto points = catalog.points();
    // The newest point file by its stamp, readable or not.
    std::string newest;
    std::error_code error;
    // The error_code forms keep a missing or unreadable "snapshots" folder from throwing. The loop
    // then simply ends and `newest` stays empty, which is the state in which an image archive may
    // be chosen.
    for (std::filesystem::directory_iterator it(catalog.root / "snapshots", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = utf8_text(it->path().filename());
        if (!name.ends_with(".json")) continue;
        // Drops the 5 characters of ".json". Stamps are compared as plain strings, here and with
        // `recorded` below, so the rule holds only while their text order is also their time
        // order.
        const std::string stamp = name.substr(0, name.size() - 5);
        if (is_stamp(stamp) && stamp > newest) newest = stamp;
    }
    // The point that the newest complete run recorded, even when its file is gone: "latest" then names no point.
    std::string recorded;
    try {
        const std::filesystem::path manifest = catalog.root / MIRROR_MANIFEST;
        if (std::filesystem::is_regular_file(manifest, error)) {
            const ordered_json value = read_json(manifest);
            // The string test has to come before get_ref, which throws on another type. A manifest
            // without a usable stamp leaves `recorded` empty, and an empty string is never greater
            // than `newest`, so the check after the try is then passed over.
            if (const auto id = value.find("snapshot_id");
                id != value.end() && id->is_string() && is_stamp(id->get_ref<const std::string&>()))
                recorded = id->get<std::string>();
        }
    } catch (const std::exception&) {
        // A mirror manifest that cannot be read names no point; the point files alone decide then.
    }
    // Stands outside the try block on purpose: inside it, the catch for std::exception would
    // swallow this error and an older point would be chosen.
    if (recorded > newest) {
        std::error_code missing;
        if (!std::filesystem::exists(catalog.root / "snapshots" / (recorded + ".json"), missing))
            throw NewestPointUnreadable("The newest restore point (point:" + recorded +
                                        "), which the last run recorded, is missing, so \"latest\" names no point; "
                                        "no older point was used.");
        // The manifest names a later stamp than the scan found, yet its file exists, for instance
        // because it was written after the scan. That point becomes the one to look for.
        newest = recorded;
    }
    for (const auto& point : points) {
        const std::string kind = point.value("kind", "");
        // Images count only when no stamp was found at all. As soon as one point file exists,
        // readable or not, an image archive cannot stand in for it.
        if (kind != "snapshot" && !(newest.empty() && kind == "image")) continue;
        const std::string id = point.value("id", "");
        // The first full point in the list decides. If files A and B exist, B is the later stamp
        // and only A could be listed, A does not match "point:B", the loop breaks and the function
        // ends in the error below instead of returning A.
        if (newest.empty() || id == "point:" + newest) return id;
        break;
    }
    // An image set has no point files: its newest image archive.
    if (newest.empty())
        for (const auto& point : points)
            if (point.value("kind", "") == "image") return point.value("id", "");
    if (newest.empty()) throw std::runtime_error("This local backup folder holds no full restore point yet.");
    std::string reason;
    // Looks for the catalogue's own warning about this file, so that the message can also say why
    // the point is unavailable. Without a match the reason stays empty.
    for (const auto& warning : catalog.warnings)
        if (warning.starts_with("Unavailable restore point " + newest + ".json")) reason = " " + warning;
    throw NewestPointUnreadable("The newest restore point (point:" + newest +
                                ") cannot be read, so \"latest\" names no point; no older point was used." + reason);
}

// Paths inside a point as a selection; a trailing "/" typed after a folder name is dropped.
ordered_json selection_of(const std::vector<std::string>& paths) {
    ordered_json selection = ordered_json::array();
    for (const std::string& typed : paths) {
        // "Documents/2024//" becomes "Documents/2024", while a lone "/" is kept because the loop
        // stops at one character. With no paths typed the array stays empty, which the PATHS
        // option describes as the whole point.
        std::string path = platform::backup_path_from_user(typed);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        selection.push_back(path);
    }
    return selection;
}

// ---- points ----------------------------------------------------------------------------------------------------

int list_points(const Options& options, const std::string& folder) {
    LocalCatalog catalog(catalogue_argument(folder));
    const auto points = catalog.points();
    for (const auto& warning : catalog.warnings) print_error(warning);
    if (options.json) {
        ordered_json record = ordered_json::object();
        record["folder"] = utf8_text(catalog.root);
        record["job_id"] = catalog.job_id;
        record["points"] = points;
        record["warnings"] = catalog.warnings;
        print_json(record);
    } else if (points.empty()) {
        print_line("No restore points in " + utf8_text(catalog.root) + ".");
    } else {
        // Widths are counted in code points, since byte lengths would misalign ids with non-ASCII
        // characters. With a longest id of 20, an id of 17 gets 3 + 2 = 5 spaces before its label.
        std::size_t width = 0;
        for (const auto& point : points) width = std::max(width, code_points(point.value("id", "")));
        for (const auto& point : points) {
            const std::string id = point.value("id", "");
            print_line(id + std::string(width - code_points(id) + 2, ' ') + point.value("label", ""));
        }
    }
    // Points that could be listed are still printed when there are warnings; only the exit code
    // tells a script that the list may be incomplete.
    return catalog.warnings.empty() ? EXIT_OK : EXIT_WARNING;
}

// ---- browse ----------------------------------------------------------------------------------------------------

struct BrowseInput {
    std::string folder;
    std::string point;
    // Empty means the top of the point.
    std::string prefix;
    long long offset = 0;
    long long limit = 0;  // 0: every entry, page by page
};

int browse_point(const Options& options, const BrowseInput& input) {
    LocalCatalog catalog(catalogue_argument(input.folder));
    const std::string point = point_argument(catalog, input.point);
    // Unlike in `selection_of`, a lone "/" is stripped to nothing here, because the empty prefix
    // stands for the top folder.
    std::string prefix = platform::backup_path_from_user(input.prefix);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

    ordered_json page;
    if (input.limit > 0) {
        page = catalog.browse(point, prefix, input.offset, input.limit);
    } else {
        // The whole folder: the catalogue hands out pages of at most 1000 entries.
        constexpr long long PAGE = 1000;
        ordered_json entries = ordered_json::array();
        long long offset = input.offset;
        long long total = 0;
        // With 2500 entries and offset 0 the calls start at 0, 1000 and 2000 and bring 1000, 1000
        // and 500 entries. The test for an empty page guarantees an end even if has_more stayed
        // true.
        for (;;) {
            const ordered_json part = catalog.browse(point, prefix, offset, PAGE);
            for (const auto& entry : part["entries"]) entries.push_back(entry);
            total = part.value("total", 0LL);
            if (!part.value("has_more", false) || part["entries"].empty()) break;
            // Steps by the page size and not by the number of entries received, so a page that
            // reports has_more must be full or entries would be skipped.
            offset += PAGE;
        }
        // Takes the shape of a single catalogue page, so the output code below serves both cases.
        // With has_more false, the hint about --offset is not shown.
        page = {{"entries", entries}, {"has_more", false}, {"total", total}};
    }

    if (options.json) {
        print_json(page);
        return EXIT_OK;
    }
    for (const auto& entry : page["entries"]) {
        const bool folder = entry.value("kind", "") == "folder";
        std::string size = folder ? "" : human_bytes(static_cast<double>(entry.value("size_bytes", 0LL)));
        // Right-aligns sizes in 10 columns: 6 characters get 4 spaces, and a folder gets 10. The
        // comparison comes first because the subtraction is unsigned and would wrap around for a
        // longer text.
        size = std::string(size.size() < 10 ? 10 - size.size() : 0, ' ') + size;
        print_line(size + "  " + entry.value("name", "") + (folder ? "/" : ""));
    }
    if (page.value("has_more", false)) {
        // Counts the entries actually shown: offset 200 with 50 entries gives 250 as the next
        // start.
        const long long next = input.offset + static_cast<long long>(page["entries"].size());
        print_error("More entries follow; show them with --offset " + std::to_string(next) + ".");
    }
    return EXIT_OK;
}

// ---- verify and restore ------------------------------------------------------------------------------------------

struct ReadInput {
    std::string folder;
    std::string point;
    std::string destination;  // restore only
    std::vector<std::string> paths;
};

// One verification or restore: progress on standard error, Ctrl-C through the operation control, the outcome
// as text or JSON. `restore` selects the operation.
int read_operation(const Options& options, const ReadInput& input, bool restore) {
    // Declared before `control` and `display`, so it is destroyed after them. The handler set
    // below refers to both, which is why it has to be removed before they go out of scope.
    InterruptWatcher interrupts;
    LocalCatalog catalog(catalogue_argument(input.folder));
    std::string point;
    // Only the unreadable "latest" is turned into a record here; other errors, such as a folder
    // without full points, pass on to the caller. The record has the same keys as the one at the
    // end, with point and result null.
    try {
        point = point_argument(catalog, input.point);
    } catch (const NewestPointUnreadable& error) {
        if (options.json) {
            ordered_json record = ordered_json::object();
            record["status"] = "failed";
            record["operation"] = restore ? "restore" : "verify";
            record["folder"] = utf8_text(catalog.root);
            record["point"] = nullptr;
            record["result"] = nullptr;
            record["error"] = error.what();
            print_json(record);
        }
        print_error(error.what());
        return EXIT_WARNING;
    }
    const ordered_json selection = selection_of(input.paths);

    // The link between Ctrl-C and the catalogue: the interrupt handler calls cancel() on this
    // object, and the catalogue reaches the same object through the checkpoint callback.
    OperationControl control;
    control.set_phase(restore ? "Recovering local files" : "Verifying local backup");
    ProgressDisplay display(ProgressDisplay::choose(options.quiet), std::cerr);
    display.begin((restore ? "Recovering " : "Verifying ") + point);
    display.status("Checking the selected folders and files\u2026");
    interrupts.on_interrupt([&] {
        control.cancel();
        display.note("Cancel requested \u2014 waiting for a safe stopping point");
    });
    ReadCallbacks callbacks{[&control] { control.checkpoint(); }, [&display](double value) { display.progress(value); },
                            [&display](const std::string& text) { display.status(text); }};

    // A restore never writes into a folder that was there before; only a folder it created holds its files.
    std::error_code unknown;
    // Must be asked before the restore starts, since afterwards a folder made by this run would
    // look like an older one. For a verification the destination is empty and is not looked up.
    const bool existed_before = restore && std::filesystem::exists(path_from_utf8(input.destination), unknown);
    ordered_json result;
    std::exception_ptr failure;
    try {
        result = restore ? catalog.restore(point, path_from_utf8(input.destination), selection, callbacks)
                         : catalog.verify(point, selection, callbacks);
    } catch (...) {
        // The exception is kept rather than handled here, so that success and failure both go
        // through the same removal of the handler and end of the display before anything is
        // printed.
        failure = std::current_exception();
    }
    interrupts.on_interrupt(nullptr);
    display.finish();
    const auto error = run_error(failure);

    // After a failure `result` is still null, and value() throws on a null JSON value, so it is
    // read only after a successful verification.
    const long long legacy = restore || failure ? 0 : result.value("without_historical_checksum", 0LL);
    // An error outranks the legacy count. A verification that succeeds with 3 files lacking a
    // checksum gives EXIT_WARNING, and the status in the JSON record below follows the same order
    // of tests.
    const int code = error ? (error->cancelled ? EXIT_CANCELLED : EXIT_FAILED) : legacy > 0 ? EXIT_WARNING : EXIT_OK;
    std::string detail;
    if (error) {
        detail = error->message;
        // The error_code overload keeps this lookup from throwing while another failure is being
        // reported.
        std::error_code missing;
        if (restore && !existed_before && std::filesystem::is_directory(path_from_utf8(input.destination), missing))
            detail += "\nFiles completed before interruption remain at " + input.destination + ".";
    } else {
        detail = group_thousands(result.value("files", 0LL)) + " files " +
                 (restore ? "recovered to " + text_member(result, "destination") : std::string("checked")) + ".";
        if (legacy > 0)
            detail += "\n" + group_thousands(legacy) +
                      " legacy file(s) had no stored historical checksum. They were readable but their historical "
                      "integrity could not be verified.";
    }

    if (options.json) {
        ordered_json record = ordered_json::object();
        record["status"] = error ? (error->cancelled ? "cancelled" : "failed") : legacy > 0 ? "warning" : "complete";
        record["operation"] = restore ? "restore" : "verify";
        record["folder"] = utf8_text(catalog.root);
        // The resolved id, so a caller who typed "latest" learns which point was read.
        record["point"] = point;
        record["result"] = failure ? ordered_json() : result;
        record["error"] = error ? ordered_json(error->message) : ordered_json();
        print_json(record);
    }
    // Errors are printed in JSON mode too, in addition to the record; the success text is left out
    // there.
    if (error)
        print_error(detail);
    else if (!options.json)
        print_line(detail);
    return code;
}

}  // namespace

// Declares the four subcommands and ties each to its function. Parsing only fills the input
// objects and stores a closure in `action`, which the caller runs later. The inputs are shared
// pointers because parsing and action both happen after this function has returned, and each
// closure keeps its own input alive. `options` and `action` are captured by reference, so they
// must outlive the parsed app.
void add_point_commands(CLI::App& app, const Options& options, Action& action) {
    const std::string folder_help =
        "Local backup folder (\"Halvane Backups/<set>\" on the backup drive), or the name or id of a local set";
    const std::string point_help = "Restore point id as \"points\" lists it, or \"latest\" for the newest full point";

    auto points_folder = std::make_shared<std::string>();
    auto* points = app.add_subcommand("points", "List the restore points of a local backup folder");
    points->add_option("FOLDER", *points_folder, folder_help)->required();
    points->callback([&options, &action, points_folder] {
        action = [&options, points_folder] { return list_points(options, *points_folder); };
    });

    auto browse_input = std::make_shared<BrowseInput>();
    auto* browse = app.add_subcommand("browse", "List one folder of a restore point");
    browse->add_option("FOLDER", browse_input->folder, folder_help)->required();
    browse->add_option("POINT", browse_input->point, point_help)->required();
    browse->add_option("PREFIX", browse_input->prefix,
                       "Folder inside the point, such as Documents/2024 (default: top)");
    browse->add_option("--offset", browse_input->offset, "Skip this many entries")->check(CLI::NonNegativeNumber);
    // The range applies to a typed value only. Without the option the limit stays 0, which
    // `browse_point` takes as the whole folder, while a typed 0 is rejected.
    browse->add_option("--limit", browse_input->limit, "Show at most this many entries, 1-1000")
        ->check(CLI::Range(1, 1000));
    browse->callback([&options, &action, browse_input] {
        action = [&options, browse_input] { return browse_point(options, *browse_input); };
    });

    // Shares its type with restore; `destination` has no option here and stays empty, and the
    // false passed below keeps `read_operation` from using it.
    auto verify_input = std::make_shared<ReadInput>();
    auto* verify = app.add_subcommand("verify", "Re-read a restore point, or files in it, and check every checksum");
    verify->add_option("FOLDER", verify_input->folder, folder_help)->required();
    verify->add_option("POINT", verify_input->point, point_help)->required();
    verify->add_option("PATHS", verify_input->paths, "Files or folders inside the point (default: all of it)");
    verify->callback([&options, &action, verify_input] {
        action = [&options, verify_input] { return read_operation(options, *verify_input, false); };
    });

    auto restore_input = std::make_shared<ReadInput>();
    auto* restore = app.add_subcommand(
        "restore", "Copy a restore point, or files in it, into a new folder; nothing existing is overwritten");
    restore->add_option("FOLDER", restore_input->folder, folder_help)->required();
    restore->add_option("POINT", restore_input->point, point_help)->required();
    // Has to be added before PATHS: positionals are filled in the order of their declaration and
    // PATHS takes whatever is left. "restore F P D a b" gives destination D and the paths a and b.
    restore->add_option("DEST", restore_input->destination, "New folder to create for the restored files")->required();
    restore->add_option("PATHS", restore_input->paths, "Files or folders inside the point (default: all of it)");
    restore->callback([&options, &action, restore_input] {
        action = [&options, restore_input] { return read_operation(options, *restore_input, true); };
    });
}

}  // namespace halvane::cli
