// The path rules and the name mapping on arbitrary bytes: relative_parts either refuses a value with ValueError
// or returns components that rebuild it exactly; every native name maps to a catalogue name the rules accept and
// back to itself; and the run's path step only ever admits paths the rules accept, case twins told apart.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "core/paths/catalogue_names.h"
#include "core/paths/paths.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/text.h"

namespace {

void check_relative_parts(std::string_view text) {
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
}

void check_mapping(std::string_view text) {
    // One name of a POSIX folder: no separator, no NUL, not "." or "..".
    std::string name;
    for (const char c : text)
        if (c != '/' && c != '\0') name += c;
    if (name.empty() || name == "." || name == "..") return;
    const std::string mapped = halvane::platform::catalogue_name(std::filesystem::path(name));
    halvane::relative_parts(mapped);  // throws, and so crashes the target, for a name the rules refuse
    // Every name, one that holds characters of the mapped range too, comes back as it was: two names never share
    // a catalogue name.
    if (halvane::platform::native_name(mapped).native() != name) std::abort();
}

void check_admission(std::string_view text) {
    halvane::CataloguePaths paths;
    std::map<std::string, std::string> given_by_folded;
    for (const std::string& given : halvane::split(text, '\n')) {
        // As a run gives them: each name of the path in catalogue form.
        std::string line;
        for (const std::string& name : halvane::split(given, '/')) {
            if (!line.empty()) line += '/';
            if (!name.empty() && name.find('\0') == std::string::npos)
                line += halvane::platform::catalogue_name(std::filesystem::path(name));
        }
        try {
            const std::string admitted = paths.admit(line);
            halvane::relative_parts(admitted);
            // A distinct given path never shares its folded catalogue path with another one.
            const auto [it, added] = given_by_folded.emplace(halvane::casefold(admitted), line);
            if (!added && it->second != line) std::abort();
        } catch (const halvane::ValueError&) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_relative_parts(text);
    check_mapping(text);
    check_admission(text);
    return 0;
}
