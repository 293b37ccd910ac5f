// Opening files by path for the C stream functions. A path's narrow string is UTF-8 on every platform here,
// while the C library's fopen takes the ANSI code page on Windows; these calls hand the system its own
// wide-character name there, so no character of a path is lost. The implementation is chosen by file.
#pragma once

#include <cstdio>
#include <filesystem>

namespace halvane {

// fopen with a binary mode ("rb", "wb", "ab", "r+b"); nullptr with errno set when it fails.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Creates `path` as a new file and opens it for binary writing. An existing node of any kind, a planted link
// too, makes it fail with errno EEXIST; nullptr with errno set on any failure.
std::FILE* open_new_file(const std::filesystem::path& path);

}  // namespace halvane
