// SHA-256 through OpenSSL's EVP interface (SHA-NI where the processor has it), streaming or in one call, and
// the text forms of binary values: the lower-case hexadecimal of every stored digest, and padded Base64.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace halvane {

using Sha256Digest = std::array<unsigned char, 32>;

// A streaming SHA-256. `final` returns the digest and starts the stream again, so one object can hash many
// inputs one after the other without allocating. Throws std::runtime_error when OpenSSL fails.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    Sha256Digest final();
    // Forgets what was fed since the last `final`.
    void reset();

private:
    evp_md_ctx_st* _context = nullptr;
};

Sha256Digest sha256(const void* data, std::size_t size);

// Lower-case hexadecimal, two characters per byte.
std::string to_hex(const void* data, std::size_t size);
inline std::string to_hex(const Sha256Digest& digest) { return to_hex(digest.data(), digest.size()); }

// The 64-character lower-case hexadecimal SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// Base64 with padding (RFC 4648): the standard alphabet, or with `url_safe` the one of section 5 ("-" and "_").
std::string base64_encode(const void* data, std::size_t size, bool url_safe = false);
// The bytes of padded Base64 in the same alphabets; nothing when the text is not a whole number of groups of
// four, holds a character outside the alphabet, or has padding anywhere but at its end.
std::optional<std::string> base64_decode(std::string_view text, bool url_safe = false);

}  // namespace halvane
