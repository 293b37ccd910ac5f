/*
 * Formats figures, works on UTF-8 text by code point, converts paths and builds command lines. The
 * scanning helpers share one decoder that moves a byte position forward by at least one byte per
 * call, so their loops end even on malformed input, and they treat an invalid byte as a unit of
 * its own. Folding and lowering copy such bytes through unchanged. The functions keep no state
 * between calls, and number parsing relies on the trimming done here.
 */
#include "util/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace halvane {
namespace {

// Decodes one code point at `pos`; an invalid byte yields -1 and advances by one.
int32_t next_code_point(std::string_view text, size_t& pos) {
    // Callers keep `pos` below the size, so there is at least one byte to decode; zero or a
    // negative count means failure.
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (n <= 0) {
        pos += 1;
        return -1;
    }
    pos += static_cast<size_t>(n);
    return cp;
}

void append_code_point(std::string& out, int32_t cp) {
    // Four bytes hold the longest UTF-8 sequence. Callers handle the -1 of an invalid byte before
    // they get here.
    utf8proc_uint8_t buffer[4];
    const auto n = utf8proc_encode_char(cp, buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

bool is_space(int32_t cp) {
    // The characters that Unicode marks as white space.
    static constexpr int32_t spaces[] = {0x09, 0x0a, 0x0b, 0x0c,   0x0d,   0x1c,   0x1d,   0x1e,   0x1f,
                                         0x20, 0x85, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    // The -1 of an invalid byte matches nothing here, so trimming stops at malformed text instead
    // of eating it.
    return (cp >= 0x2000 && cp <= 0x200a) || std::find(std::begin(spaces), std::end(spaces), cp) != std::end(spaces);
}

}  // namespace

std::string group_thousands(long long value) {
    const bool negative = value < 0;
    // Negating the smallest long long would overflow, so one is added before the negation and
    // given back in unsigned arithmetic.
    std::string digits = std::to_string(negative ? -(value + 1) + 1ULL : static_cast<unsigned long long>(value));
    std::string out;
    // The first group takes the odd digits, or a full three when the length divides evenly, so no
    // comma leads: 1234567 has a lead of 1 and gives 1,234,567.
    const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
    out.append(digits, 0, lead);
    for (size_t i = lead; i < digits.size(); i += 3) {
        out += ',';
        out.append(digits, i, 3);
    }
    return negative ? "-" + out : out;
}

std::string human_bytes(double value) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    size_t unit = 0;
    // The bound on `unit` keeps the index inside the table, so larger values stay in TB. 1536 is
    // divided once and prints as 1.5 KB.
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, unit == 0 ? "%.0f %s" : "%.1f %s", value, units[unit]);
    return buffer;
}

std::string casefold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const int32_t cp = next_code_point(text, pos);
        if (cp < 0) {
            out.append(text.substr(start, pos - start));
            continue;
        }
        // Full folding: decomposing one character with CASEFOLD gives its folded sequence without normalising.
        utf8proc_int32_t folded[8];
        int last_boundclass = 0;
        const auto n = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &last_boundclass);
        // A count above 8 means the sequence did not fit the buffer, so the character is kept as
        // it was rather than written from incomplete data.
        if (n <= 0 || n > 8) {
            append_code_point(out, cp);
            continue;
        }
        for (utf8proc_ssize_t i = 0; i < n; ++i) append_code_point(out, folded[i]);
    }
    return out;
}

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = pos;
        const int32_t cp = next_code_point(text, pos);
        // Unlike casefold, this maps one code point to one code point, so "ß" stays "ß" here but
        // folds to "ss" there.
        if (cp < 0)
            out.append(text.substr(start, pos - start));
        else if (cp < 0x80)
            out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
        else
            append_code_point(out, utf8proc_tolower(cp));
    }
    return out;
}

size_t code_points(std::string_view text) {
    size_t count = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        next_code_point(text, pos);
        ++count;
    }
    return count;
}

std::string trim(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end) {
        size_t pos = begin;
        if (!is_space(next_code_point(text, pos))) break;
        begin = pos;
    }
    while (end > begin) {
        // Step back to the start of the last code point.
        size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
        size_t pos = start;
        const int32_t cp = next_code_point(text, pos);
        // Decoding must end exactly at `end`. For a blank followed by a stray 0x80, the step back
        // lands on the blank, which ends one byte short; without this test the stray byte would be
        // removed as white space.
        if (pos != end || !is_space(cp)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string cut_code_points(std::string_view text, size_t count) {
    size_t pos = 0;
    // The cut falls between whole sequences, and a count past the end returns the full text.
    for (size_t i = 0; i < count && pos < text.size(); ++i) next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    // There is one part more than there are separators: "a,,b" gives "a", "" and "b", and empty
    // text gives one empty part.
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.emplace_back(text.substr(start));
            return parts;
        }
        parts.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::optional<long long> parse_whole_number(std::string_view text) {
    const std::string value = trim(text);
    size_t pos = 0;
    if (pos < value.size() && (value[pos] == '+' || value[pos] == '-')) ++pos;
    if (pos == value.size()) return std::nullopt;
    // Checking the digits first lets strtoll run without an end pointer, as nothing can be left
    // over.
    for (size_t i = pos; i < value.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
    // strtoll reports overflow through errno but does not clear it on success, and the limit it
    // returns is also a valid number.
    errno = 0;
    const long long parsed = std::strtoll(value.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return parsed;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // The char8_t string tells the path that the bytes are UTF-8, whatever the system code page.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        // An empty argument would vanish without quotes, and a blank would split it in two.
        const bool quoted = argument.empty() || argument.find_first_of(" \t\n\v") != std::string::npos;
        if (quoted) line += '"';
        // Backslashes mean themselves unless they stand before a quote, so only a run that ends at a quote
        // (literal or closing) is doubled.
        size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Doubling keeps the backslashes literal and the extra one escapes the quote: one
                // backslash before a quote becomes three.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        if (quoted) {
            // The closing quote follows directly, so an argument with a blank that ends in one
            // backslash gets two; a single one would escape that quote.
            line.append(backslashes * 2, '\\');
            line += '"';
        } else {
            line.append(backslashes, '\\');
        }
    }
    return line;
}

}  // namespace halvane
