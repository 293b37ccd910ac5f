// The check a cloud file manifest must pass before any byte of its file is written, on arbitrary answers of
// a service: a refusal is the manifest's ValueError, nothing else, and what passes is in index order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/service/cloud_catalog.h"
#include "util/errors.h"
#include "util/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const halvane::ordered_json manifest = halvane::ordered_json::parse(text, nullptr, false);
    if (manifest.is_discarded()) return 0;
    try {
        const auto chunks = halvane::manifest_chunks(manifest);
        for (std::size_t i = 1; i < chunks.size(); ++i)
            if (chunks[i - 1].index > chunks[i].index) std::abort();
        for (const auto& chunk : chunks)
            if (chunk.size < 0) std::abort();
    } catch (const halvane::ValueError&) {
    }
    return 0;
}
