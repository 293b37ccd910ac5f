/*
 * Draws bytes from OpenSSL's random generator, formats 16 of them as a UUID, and checks the form
 * of UUID text.
 */
#include "util/ids.h"

#include <openssl/rand.h>

#include <cstdio>
#include <stdexcept>

namespace halvane {

std::string random_bytes(size_t count) {
    std::string out(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("The secure random source is unavailable.");
    return out;
}

std::string uuid4() {
    std::string bytes = random_bytes(16);
    // These two lines stamp the version and variant over random bits: 0xff becomes 0x4f in byte 6
    // and 0xbf in byte 8.
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    std::string out;
    out.reserve(36);
    static const char* hex = "0123456789abcdef";
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        out += hex[byte >> 4];
        out += hex[byte & 0x0f];
    }
    return out;
}

// Checks length, hyphens and digits only; the version and variant digits may hold any value.
bool is_canonical_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace halvane
