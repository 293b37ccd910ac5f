// What the client says about one backup set wherever it shows it: the card texts of the Backup sets page, the
// readiness reasons (why automatic runs cannot start on their own now) and the multi-line status text. The
// readiness and status functions come in two forms: pure ones over the record and the facts they depend on,
// which tests call directly, and ones that read those facts from the controller.
#pragma once

#include <string>
#include <vector>

#include "core/scheduling/set_record.h"
#include "util/json_io.h"
#include "util/timestamps.h"

namespace halvane::desktop {

class HalvaneApp;

// Joins the parts of the card's summary line.
inline constexpr const char* SUMMARY_SEPARATOR = "  \xc2\xb7  ";

// "Halvane cloud" or "Local backup".
std::string job_destination_text(const BackupSet& job);
// "1 source", "3 sources"; for image sets "Windows system image" or the volume.
std::string job_source_detail(const BackupSet& job);
// "Client-side encrypted", "No cloud encryption" or "Local destination".
std::string job_protection_text(const BackupSet& job);
// "30 days retention", with " · last N versions" when the versions are capped.
std::string job_retention_text(const BackupSet& job);
// describe_schedule of the set's schedule ("manual" when absent).
std::string job_schedule_text(const BackupSet& job);

// What the readiness check depends on besides the record.
struct ReadinessFacts {
    bool password_saved = false;  // the credential store holds the set's encryption password
    bool signed_in = false;       // an account is signed in and it is not the offline placeholder
    bool elevated = false;        // the client runs with administrator rights
};

std::vector<std::string> job_readiness(const BackupSet& job, const ReadinessFacts& facts);
// The facts as the controller knows them now (the credential store is asked only for encrypted sets).
std::vector<std::string> job_readiness(const HalvaneApp& app, const BackupSet& job);

// The protection label, then "Last healthy backup: … · Next: …", then the readiness reasons when there are any.
std::string job_status_text(const BackupSet& job, const std::vector<std::string>& reasons, LocalTime now);
std::string job_status_text(const HalvaneApp& app, const BackupSet& job);

// Whether the card's status is shown in orange: a readiness reason, or a last run that failed or was partial.
bool job_needs_attention(const BackupSet& job, const std::vector<std::string>& reasons);

// Whether the card offers "Pause auto"/"Resume auto": an automatic schedule, or a retry waiting.
bool job_offers_pause(const BackupSet& job);

}  // namespace halvane::desktop
