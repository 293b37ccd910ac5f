// The path rules on arbitrary text: relative_parts either refuses a value with ValueError or returns
// components that rebuild it exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/paths/paths.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto parts = halvane::relative_parts(text);
        std::string joined;
        for (const auto& part : parts) {
            if (part.empty()) std::abort();
            if (!joined.empty()) joined += '/';
            joined += part;
        }
        if (joined != text) std::abort();
    } catch (const halvane::ValueError&) {
    }
    return 0;
}
