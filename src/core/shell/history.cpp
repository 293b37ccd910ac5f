// History entries and run reports. Entries are built outside every lock; only the insertion and the save run
// under the history lock, so concurrent runs finishing together each add their entry and none is lost.
#include "core/shell/history.h"

#include <cctype>
#include <mutex>

#include "util/errors.h"
#include "util/ids.h"
#include "util/text.h"

namespace halvane {
namespace {

// Serialises the read-modify-save of "history" across every configuration of the process. Taken with no
// other lock held and followed only by the configuration lock.
std::mutex& history_lock() {
    static std::mutex lock;
    return lock;
}

const ordered_json* member(const ordered_json& record, const char* key) {
    if (!record.is_object()) return nullptr;
    const auto found = record.find(key);
    if (found == record.end() || found->is_null()) return nullptr;
    return &*found;
}

ordered_json member_or(const ordered_json& record, const char* key, ordered_json fallback) {
    const ordered_json* value = member(record, key);
    return value ? *value : fallback;
}

// A record's figure as the report shows it: text as it stands, numbers in their JSON form.
std::string figure(const ordered_json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A count as messages write it: whole numbers grouped in threes (12,388); anything else as figure() shows it.
std::string count_figure(const ordered_json& value) {
    if (value.is_number_integer()) return group_thousands(value.get<long long>());
    return figure(value);
}

std::string capitalized(std::string_view text) {
    if (text.empty()) return "";
    std::string first(text.substr(0, 1));
    if (static_cast<unsigned char>(first[0]) < 0x80) {
        first[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(first[0])));
        return first + lower(text.substr(1));
    }
    // A non-ASCII first letter stays as written; statuses are ASCII words.
    return lower(text);
}

bool non_empty_text(const ordered_json* value) {
    return value && !(value->is_string() && value->get_ref<const std::string&>().empty());
}

}  // namespace

std::optional<RunError> run_error(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const BackupCancelled& cancelled) {
        return RunError(cancelled.what(), true);
    } catch (const std::exception& failure) {
        return RunError(failure.what());
    } catch (...) {
        return RunError("The operation failed for an unknown reason.");
    }
}

ordered_json history_entry(const BackupSet& set, const ordered_json& result, const std::optional<RunError>& error,
                           Instant started, std::string_view operation) {
    std::string status;
    std::string detail;
    if (error) {
        status = error->cancelled ? "cancelled" : "failed";
        detail = error->message;
    } else {
        const ordered_json value = member_or(result, "status", "complete");
        status = figure(value);
        detail = report_detail(result);
    }
    // The set's keys go into the entry as stored.
    const ordered_json& record = set.to_json();
    ordered_json entry = ordered_json::object();
    entry["id"] = uuid4();
    entry["owner_id"] = member_or(record, "owner_id", nullptr);
    entry["job_id"] = member_or(record, "id", nullptr);
    entry["job_name"] = member_or(record, "name", "Backup set");
    entry["destination"] = member_or(record, "destination", "cloud");
    entry["operation"] = std::string(operation);
    entry["status"] = status;
    entry["started_at"] = iso_utc(started);
    entry["completed_at"] = iso_utc(utc_now());
    entry["files"] = member_or(result, "files", 0);
    entry["transferred_bytes"] = member_or(result, "uploaded_bytes", 0);
    // A report of 100 long warnings would otherwise make every stored entry grow past what the history
    // page can show; the same cut applies to error texts.
    entry["detail"] = cut_code_points(detail, HISTORY_DETAIL_LIMIT);
    return entry;
}

ordered_json record_history(ClientConfig& config, const BackupSet& set, const ordered_json& result,
                            const std::optional<RunError>& error, Instant started, std::string_view operation) {
    ordered_json entry = history_entry(set, result, error, started, operation);
    std::lock_guard history_guard(history_lock());
    config.edit([&](ordered_json& document) {
        ordered_json& history = document["history"];
        if (!history.is_array()) history = ordered_json::array();
        history.insert(history.begin(), entry);
        if (history.size() > HISTORY_LIMIT) history.erase(history.begin() + HISTORY_LIMIT, history.end());
    });
    config.save();
    return entry;
}

ordered_json record_history(ClientConfig& config, const BackupSet& set, const ordered_json& result,
                            std::exception_ptr error, Instant started, std::string_view operation) {
    return record_history(config, set, result, run_error(error), started, operation);
}

std::string report_detail(const ordered_json& result) {
    std::vector<std::string> warnings;
    if (const ordered_json* listed = member(result, "warnings"); listed && listed->is_array()) {
        for (const auto& warning : *listed) warnings.push_back(figure(warning));
    }
    if (!warnings.empty()) {
        const ordered_json files = member_or(result, "files", member_or(result, "total_files", 0));
        const ordered_json count = member_or(result, "warning_count", warnings.size());
        std::string text = count_figure(files) + " files captured; " +
                           count_figure(member_or(result, "skipped_files", 0)) + " skipped files/folders; " +
                           count_figure(count) + " warnings.";
        text += "\n" + join(warnings, "\n");
        if (count.is_number() && count.get<double>() > static_cast<double>(warnings.size())) {
            text += "\nOnly the first 100 warnings are shown.";
        }
        return text;
    }
    if (const ordered_json* message = member(result, "error_message"); non_empty_text(message)) return figure(*message);
    if (const ordered_json* destination = member(result, "destination"); non_empty_text(destination)) {
        return figure(*destination);
    }
    const std::string status = figure(member_or(result, "status", "complete"));
    if (status == "complete") return "Backup completed successfully.";
    return status.empty() ? "Unknown" : capitalized(status);
}

}  // namespace halvane
