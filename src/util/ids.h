// Identifiers made by the client: random version-4 UUIDs from the secure random source.
#pragma once

#include <string>
#include <string_view>

namespace halvane {

// Lower-case hyphenated form, 36 characters. Throws std::runtime_error if the random source fails.
std::string uuid4();

// Whether `text` is a UUID in canonical lower-case hyphenated form.
bool is_canonical_uuid(std::string_view text);

// `count` bytes from the secure random source.
std::string random_bytes(size_t count);

}  // namespace halvane
