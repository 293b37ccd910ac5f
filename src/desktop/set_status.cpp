// The per-set texts of the Backup sets page and the readiness check that the status text ends with.
#include "desktop/set_status.h"

#include "core/scheduling/schedules.h"
#include "core/shell/backup_set.h"
#include "desktop/app.h"
#include "desktop/history_page.h"
#include "util/text.h"

namespace halvane::desktop {
namespace {

// The middle dot as its two UTF-8 bytes, with a space on each side. Being a plain char pointer, it
// needs a std::string on one side of every +, hence the wrapped literals below.
constexpr const char* DOT = " \xc2\xb7 ";

std::string shown_time(Instant instant) { return display_timestamp(ordered_json(iso_utc(instant))); }

}  // namespace

std::string job_destination_text(const BackupSet& job) { return job.is_local() ? "Local backup" : "Halvane cloud"; }

std::string job_source_detail(const BackupSet& job) {
    if (job.is_image()) {
        // Only the "system" scope gets the fixed text; an image set with any other scope shows its
        // volume, and an empty volume shows as "C:".
        if (job.image_scope() == "system") return "Windows system image";
        const std::string volume = job.volume();
        return volume.empty() ? "C:" : volume;
    }
    const auto count = static_cast<long long>(job.sources().size());
    // Only a count of exactly 1 takes the singular, so an empty list reads "0 sources".
    return group_thousands(count) + (count == 1 ? " source" : " sources");
}

std::string job_protection_text(const BackupSet& job) {
    if (job.encryption().mode == "client") return "Client-side encrypted";
    return job.is_local() ? "Local destination" : "No cloud encryption";
}

std::string job_retention_text(const BackupSet& job) {
    std::string text = group_thousands(job.retention().days) + " days retention";
    const long long versions = job.retention().max_versions;
    // Zero versions means no cap to show. With 30 days and 5 versions the text is "30 days
    // retention · last 5 versions"; with 0 it stops after "retention".
    if (versions != 0) text += DOT + std::string("last ") + group_thousands(versions) + " versions";
    return text;
}

std::string job_schedule_text(const BackupSet& job) { return describe_schedule(schedule_text(job)); }

// The checks are independent and add up, so an encrypted cloud set can report both a missing
// password and a lost connection, in this fixed order. An empty result means ready.
std::vector<std::string> job_readiness(const BackupSet& job, const ReadinessFacts& facts) {
    std::vector<std::string> reasons;
    if (job.encryption().mode == "client" && !facts.password_saved)
        reasons.emplace_back("Save its encryption password for automatic runs");
    if (!job.is_local() && !facts.signed_in) reasons.emplace_back("Waiting to reconnect to Halvane");
    const bool needs_admin = job.is_image() || job.snapshot_mode() == "required";
    if (needs_admin && !facts.elevated) reasons.emplace_back("Administrator approval needed for imaging/snapshot");
    return reasons;
}

std::vector<std::string> job_readiness(const HalvaneApp& app, const BackupSet& job) {
    ReadinessFacts facts;
    if (job.encryption().mode == "client") {
        try {
            const auto password = app.config().encryption_password(job.id());
            // A stored but empty password counts as not saved.
            facts.password_saved = password && !password->empty();
        } catch (const std::exception&) {
            facts.password_saved = false;  // an unreadable store holds no usable password
        }
    }
    facts.signed_in = app.connection().account() && !app.connection().is_offline_account();
    // This answer is for the given job, as is the password above, so facts gathered for one set
    // must not be reused for another.
    facts.elevated = !app.runs().needs_elevation(job);
    return job_readiness(job, facts);
}

std::string job_status_text(const BackupSet& job, const std::vector<std::string>& reasons, LocalTime now) {
    const ProtectionStatus status = protection_status(job, now);
    const std::string last = status.last_success ? shown_time(*status.last_success) : "Not yet recorded";
    // The next run is held in local time and is converted first, because shown_time takes a UTC
    // instant.
    const std::string next =
        status.next_run ? shown_time(status.next_run->to_utc()) : "Manual / no automatic run queued";
    std::string text = status.label + "\nLast healthy backup: " + last + DOT + "Next: " + next;
    if (status.overdue) text += DOT + std::string("Due now / waiting for readiness");
    // All reasons share one last line, joined by dots; without reasons there is no trailing line
    // break.
    if (!reasons.empty()) text += "\n" + join(reasons, DOT);
    return text;
}

std::string job_status_text(const HalvaneApp& app, const BackupSet& job) {
    return job_status_text(job, job_readiness(app, job), local_now());
}

// Takes the reasons from the caller, so one readiness check can serve both the text and its
// colour.
bool job_needs_attention(const BackupSet& job, const std::vector<std::string>& reasons) {
    const std::string outcome = job.last_outcome();
    return !reasons.empty() || outcome == "failed" || outcome == "partial";
}

bool job_offers_pause(const BackupSet& job) {
    if (schedule_text(job) != "manual") return true;
    // A manual set still qualifies while its retry state is "waiting"; no state or any other
    // status gives false.
    const std::optional<RetryState> state = job.retry_state();
    return state && state->status() == "waiting";
}

}  // namespace halvane::desktop
