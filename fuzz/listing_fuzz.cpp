// The checks a cloud folder listing must pass before anything of it is shown or restored, on arbitrary
// answers of a service: a refusal is an ApiError or the path rules' ValueError, nothing else.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/service/cloud_catalog.h"
#include "util/errors.h"
#include "util/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const halvane::ordered_json listing = halvane::ordered_json::parse(text, nullptr, false);
    if (listing.is_discarded()) return 0;
    // The request the answer is checked against: the echoed prefix when it is text, so that deeper checks run.
    std::string prefix;
    if (listing.is_object() && listing.contains("prefix") && listing["prefix"].is_string())
        prefix = listing["prefix"].get<std::string>();
    try {
        halvane::check_directory_listing(listing, "session-1", prefix, 0);
    } catch (const halvane::ApiError&) {
    } catch (const halvane::ValueError&) {
    }
    return 0;
}
