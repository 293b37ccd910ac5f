// The private-use name mapping of Cygwin and WSL, so that a file whose name Windows cannot hold is still
// catalogued, under a name that every reader accepts, and comes back under its own name on restore.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace halvane::platform {
namespace {

constexpr std::string_view FORBIDDEN = "<>:\"\\|?*";

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The length of the well-formed UTF-8 sequence at `at` (no overlong forms, no surrogates, at most U+10FFFF),
// or 0 when the byte there does not start one.
std::size_t sequence_length(std::string_view text, std::size_t at, char32_t& code) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        code = lead;
        return 1;
    }
    std::size_t length = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(at + i) & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

// One decoded unit of a name: a character with its bytes, or a stray byte.
struct Unit {
    char32_t code = 0;
    std::string_view bytes;
    bool stray = false;
};

std::vector<Unit> decode(std::string_view text) {
    std::vector<Unit> units;
    units.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code = 0;
        const std::size_t length = sequence_length(text, at, code);
        if (length == 0) {
            units.push_back({static_cast<unsigned char>(text[at]), text.substr(at, 1), true});
            at += 1;
        } else {
            units.push_back({code, text.substr(at, length), false});
            at += length;
        }
    }
    return units;
}

// Whether a unit is a character of the range that mapped names are written in.
bool own_private_character(const Unit& unit) {
    return !unit.stray && unit.code >= PRIVATE_NAME_BASE && unit.code <= PRIVATE_NAME_BASE + 0xFF;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

constexpr std::array<std::string_view, 30> RESERVED{
    "con",         "prn",         "aux",         "nul",         "conin$",      "conout$",     "com1", "com2",
    "com3",        "com4",        "com5",        "com6",        "com7",        "com8",        "com9", "lpt1",
    "lpt2",        "lpt3",        "lpt4",        "lpt5",        "lpt6",        "lpt7",        "lpt8", "lpt9",
    "com\xc2\xb9", "com\xc2\xb2", "com\xc2\xb3", "lpt\xc2\xb9", "lpt\xc2\xb2", "lpt\xc2\xb3",
};

}  // namespace

std::string catalogue_name(const std::filesystem::path& name) {
    const std::string& text = name.native();
    std::vector<Unit> units = decode(text);
    std::vector<bool> mapped(units.size(), false);
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Unit& unit = units[i];
        mapped[i] = unit.stray || unit.code < 0x20 ||
                    (unit.code < 0x80 && FORBIDDEN.find(static_cast<char>(unit.code)) != std::string_view::npos);
    }
    if (!units.empty() && (units.back().code == '.' || units.back().code == ' ')) mapped.back() = true;

    // A device name: the base name before the first dot, trailing blanks aside, is reserved whatever follows.
    std::size_t stem_end =
        std::find_if(units.begin(), units.end(), [](const Unit& u) { return u.code == '.'; }) - units.begin();
    while (stem_end > 0 && units[stem_end - 1].code == ' ') --stem_end;
    std::string stem;
    for (std::size_t i = 0; i < stem_end; ++i) stem += units[i].bytes;
    if (std::find(RESERVED.begin(), RESERVED.end(), lower_ascii(stem)) != RESERVED.end()) {
        std::size_t last = stem_end;
        while (last > 0 && units[last - 1].code >= 0x80) --last;
        if (last > 0) mapped[last - 1] = true;
    }

    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (own_private_character(units[i])) {
            // A character the mapping itself uses: each of its bytes mapped, so that the name can never take
            // the catalogue name of another one ("col\uF03A.txt" beside "col:.txt") and comes back as it was.
            for (const char byte : units[i].bytes)
                append_utf8(out, PRIVATE_NAME_BASE + static_cast<unsigned char>(byte));
        } else if (mapped[i]) {
            append_utf8(out, PRIVATE_NAME_BASE + units[i].code);
        } else {
            out += units[i].bytes;
        }
    }
    return out;
}

std::filesystem::path native_name(std::string_view name) {
    // U+F000-U+F0FF are EF 80 80 to EF 83 BF in UTF-8; most names hold none and pass unchanged.
    if (name.find('\xef') == std::string_view::npos) return std::filesystem::path(std::string(name));
    std::string out;
    out.reserve(name.size());
    for (const Unit& unit : decode(name)) {
        if (own_private_character(unit))
            out += static_cast<char>(unit.code - PRIVATE_NAME_BASE);
        else
            out += unit.bytes;
    }
    return std::filesystem::path(out);
}

std::string backup_path_from_user(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t start = 0;;) {
        const std::size_t slash = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..")
            out += part;
        else
            out += catalogue_name(std::filesystem::path(std::string(part)));
        if (slash == text.size()) return out;
        out += '/';
        start = slash + 1;
    }
}

bool path_fits(const std::filesystem::path& path, std::size_t spare) {
    if (path.native().size() + spare >= PATH_MAX) return false;
    // The name limit of the volume, asked of the nearest folder that exists.
    long name_max = -1;
    for (std::filesystem::path folder = path.parent_path(); name_max < 0; folder = folder.parent_path()) {
        name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        if (name_max < 0 && (folder == folder.parent_path() || folder.empty())) name_max = NAME_MAX;
    }
    for (const auto& part : path)
        if (part.native().size() > static_cast<std::size_t>(name_max)) return false;
    return true;
}

}  // namespace halvane::platform
