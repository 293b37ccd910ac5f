// The per-set texts of the Backup sets page and the readiness check that the status text ends with.
#include "desktop/set_status.h"

#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "desktop/app.h"
#include "desktop/history_page.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

constexpr const char* DOT = " \xc2\xb7 ";

std::string shown_time(Instant instant) { return display_timestamp(ordered_json(iso_utc(instant))); }

}  // namespace

std::string job_destination_text(const ordered_json& job) {
    return is_local_set(job) ? "Local backup" : "Halvane cloud";
}

std::string job_source_detail(const ordered_json& job) {
    if (is_image_set(job)) {
        if (job_text(job, "image_scope") == "system") return "Windows system image";
        const std::string volume = job_text(job, "volume");
        return volume.empty() ? "C:" : volume;
    }
    const auto count = static_cast<long long>(job_sources(job).size());
    return group_thousands(count) + (count == 1 ? " source" : " sources");
}

std::string job_protection_text(const ordered_json& job) {
    if (job_encryption_mode(job) == "client") return "Client-side encrypted";
    return is_local_set(job) ? "Local destination" : "No cloud encryption";
}

std::string job_retention_text(const ordered_json& job) {
    std::string text = group_thousands(job_number(job, "retention_days")) + " days retention";
    const long long versions = job_number(job, "retention_max_versions");
    if (versions != 0) text += DOT + std::string("last ") + group_thousands(versions) + " versions";
    return text;
}

std::string job_schedule_text(const ordered_json& job) { return describe_schedule(schedule_text(job)); }

std::vector<std::string> job_readiness(const ordered_json& job, const ReadinessFacts& facts) {
    std::vector<std::string> reasons;
    if (job_encryption_mode(job) == "client" && !facts.password_saved)
        reasons.emplace_back("Save its encryption password for automatic runs");
    if (!is_local_set(job) && !facts.signed_in) reasons.emplace_back("Waiting to reconnect to Halvane");
    const bool needs_admin = is_image_set(job) || job_text(job, "snapshot_mode") == "required";
    if (needs_admin && !facts.elevated) reasons.emplace_back("Administrator approval needed for imaging/snapshot");
    return reasons;
}

std::vector<std::string> job_readiness(const HalvaneApp& app, const ordered_json& job) {
    ReadinessFacts facts;
    if (job_encryption_mode(job) == "client") {
        try {
            const auto password = app.config().encryption_password(job_text(job, "id"));
            facts.password_saved = password && !password->empty();
        } catch (const std::exception&) {
            facts.password_saved = false;  // an unreadable store holds no usable password
        }
    }
    facts.signed_in = app.account() && !app.is_offline_account();
    facts.elevated = !app.runs().needs_elevation(job);
    return job_readiness(job, facts);
}

std::string job_status_text(const ordered_json& job, const std::vector<std::string>& reasons, LocalTime now) {
    const ProtectionStatus status = protection_status(job, now);
    const std::string last = status.last_success ? shown_time(*status.last_success) : "Not yet recorded";
    const std::string next =
        status.next_run ? shown_time(status.next_run->to_utc()) : "Manual / no automatic run queued";
    std::string text = status.label + "\nLast healthy backup: " + last + DOT + "Next: " + next;
    if (status.overdue) text += DOT + std::string("Due now / waiting for readiness");
    if (!reasons.empty()) text += "\n" + join(reasons, DOT);
    return text;
}

std::string job_status_text(const HalvaneApp& app, const ordered_json& job) {
    return job_status_text(job, job_readiness(app, job), local_now());
}

bool job_needs_attention(const ordered_json& job, const std::vector<std::string>& reasons) {
    const std::string outcome = job_text(job, "last_outcome");
    return !reasons.empty() || outcome == "failed" || outcome == "partial";
}

bool job_offers_pause(const ordered_json& job) {
    if (schedule_text(job) != "manual") return true;
    const ordered_json* state = retry_state_of(job);
    return state && state->is_object() && state->value("status", ordered_json()) == "waiting";
}

}  // namespace halvane::desktop
