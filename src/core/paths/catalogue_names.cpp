// Case twins and the admission of catalogue paths.
#include "core/paths/catalogue_names.h"

#include <utility>
#include <vector>

#include "core/paths/paths.h"
#include "platform/platform.h"
#include "util/errors.h"
#include "util/text.h"

namespace halvane {
namespace {

constexpr const char* COLLIDING = "The catalogue contains colliding Windows paths.";

// The UTF-8 characters of a valid text, each as its bytes (a stray byte counts as one character).
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (at + length > text.size()) length = 1;
        out.push_back(text.substr(at, length));
        at += length;
    }
    return out;
}

// `name` with its first character that differs from `twin` (a name of the same case folding) mapped. A name
// spelt exactly like its twin (only a name that itself holds mapped characters can be) has no letter to map.
std::string untwinned(std::string_view name, std::string_view twin) {
    const auto ours = characters(name);
    const auto theirs = characters(twin);
    std::size_t index = 0;
    while (index < ours.size() && index < theirs.size() && ours[index] == theirs[index]) ++index;
    if (index == ours.size()) throw ValueError(COLLIDING);
    std::string out;
    for (std::size_t i = 0; i < ours.size(); ++i) out += i == index ? private_character(ours[i]) : std::string(ours[i]);
    return out;
}

}  // namespace

std::string private_character(std::string_view utf8_character) {
    std::string out;
    for (const char byte : utf8_character) {
        const char32_t code = platform::PRIVATE_NAME_BASE + static_cast<unsigned char>(byte);
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

std::string CataloguePaths::admit(std::string_view relative) {
    const std::vector<std::string> parts = split(relative, '/');
    std::vector<std::pair<std::string, std::string>> added;  // given prefix -> catalogue prefix
    std::string given, out;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) given += '/';
        given += parts[k];
        if (const auto known = _admitted.find(given); known != _admitted.end()) {
            out = known->second;
            continue;
        }
        const std::string parent = out.empty() ? std::string() : out + "/";
        std::string name = parts[k];
        // Each round maps one more letter, of a finite name; the bound only guards against a folding surprise.
        for (std::size_t round = 0;; ++round) {
            const auto twin = _spelling.find(casefold(parent + name));
            if (twin == _spelling.end()) break;
            if (round > parts[k].size()) throw ValueError(COLLIDING);
            name = untwinned(name, std::string_view(twin->second).substr(parent.size()));
        }
        out = parent + name;
        added.emplace_back(given, out);
    }
    relative_parts(out);
    for (auto& [from, to] : added) {
        _spelling.emplace(casefold(to), to);
        _admitted.emplace(std::move(from), std::move(to));
    }
    return out;
}

}  // namespace halvane
