// Text helpers for user-facing figures and for comparing names the way Windows users expect.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvane {

// "1,234,567".
std::string group_thousands(long long value);

// "0 B", "1023 B", "1.0 KB", "1.5 MB" … up to "TB".
std::string human_bytes(double value);

// Unicode full case folding ("Straße" -> "strasse"), no normalisation.
std::string casefold(std::string_view text);
// Unicode simple lower case per code point.
std::string lower(std::string_view text);
// Number of Unicode code points (invalid bytes count one each).
size_t code_points(std::string_view text);

// Removes leading and trailing Unicode white space.
std::string trim(std::string_view text);

// The first `count` code points of `text`.
std::string cut_code_points(std::string_view text, size_t count);

std::string join(const std::vector<std::string>& items, std::string_view separator);
std::vector<std::string> split(std::string_view text, char separator);

// A decimal whole number, optionally signed, surrounding blanks ignored; nullopt otherwise.
std::optional<long long> parse_whole_number(std::string_view text);

// Paths and their text in UTF-8 on every platform; path::string() would give the ANSI code page on Windows.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_text(const std::filesystem::path& path);

// Joins arguments into one command line by the Windows rules, so that the new process's argument parser gives
// back exactly these arguments: backslashes are literal unless they stand before a quote.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace halvane
