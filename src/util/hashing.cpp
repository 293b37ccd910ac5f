/*
 * Computes SHA-256 digests through OpenSSL and converts bytes to hexadecimal and to and from
 * Base64. A Sha256 object owns one OpenSSL context that is ready for input from construction on
 * and again after each digest, while the one-call form keeps no state. An OpenSSL digest failure
 * becomes an exception, but malformed Base64 is an ordinary empty result.
 */
#include "util/hashing.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace halvane {
namespace {

[[noreturn]] void digest_failed() { throw std::runtime_error("The SHA-256 digest could not be computed."); }

}  // namespace

Sha256::Sha256() : _context(EVP_MD_CTX_new()) {
    if (!_context) digest_failed();
    reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(_context); }

void Sha256::reset() {
    if (EVP_DigestInit_ex(_context, EVP_sha256(), nullptr) != 1) digest_failed();
}

void Sha256::update(const void* data, std::size_t size) {
    // An empty input leaves the digest as it is, so OpenSSL is not called and the pointer may be
    // null.
    if (size && EVP_DigestUpdate(_context, data, size) != 1) digest_failed();
}

Sha256Digest Sha256::final() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_context, digest.data(), &length) != 1 || length != digest.size()) digest_failed();
    // A finished context accepts no more data until it is initialised again.
    reset();
    return digest;
}

Sha256Digest sha256(const void* data, std::size_t size) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != digest.size())
        digest_failed();
    return digest;
}

std::string to_hex(const void* data, std::size_t size) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    // Unsigned bytes keep both table indexes within 0 to 15: 0xa7 gives 'a', then '7'.
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out(size * 2, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data.data(), data.size())); }

std::string base64_encode(const void* data, std::size_t size, bool url_safe) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // EVP_EncodeBlock takes an int length; whole groups of three bytes encode into pieces that join seamlessly.
    constexpr std::size_t PIECE = 3 << 20;
    std::string out;
    // Four characters for each three bytes, plus the terminating NUL that EVP_EncodeBlock writes
    // and leaves out of its returned count.
    std::string block(4 * (PIECE / 3) + 1, '\0');
    // Only the last piece can have a length that is not a multiple of three, so padding appears
    // only at the very end.
    for (std::size_t done = 0; done < size; done += PIECE) {
        const std::size_t piece = std::min(size - done, PIECE);
        const int written =
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()), bytes + done, static_cast<int>(piece));
        out.append(block.data(), static_cast<std::size_t>(written));
    }
    if (url_safe) {
        std::replace(out.begin(), out.end(), '+', '-');
        std::replace(out.begin(), out.end(), '/', '_');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, bool url_safe) {
    if (text.size() % 4 != 0) return std::nullopt;
    const std::string_view last_two = url_safe ? "-_" : "+/";
    const auto value = [&](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == last_two[0]) return 62;
        if (c == last_two[1]) return 63;
        return -1;
    };
    std::size_t padding = 0;
    // Only the last two characters can count as padding; an '=' further forward reaches the loop
    // and is rejected as outside the alphabet.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int pending = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        const int v = value(c);
        if (v < 0) return std::nullopt;
        // Each character adds six bits, and a byte is taken out once eight are pending. For
        // "TQ==", 19 and 16 give 1232 with 12 bits pending; shifted right by 4 that is 77, 'M'.
        // Older bits may fall off the top, since they were already written.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            out.push_back(static_cast<char>((bits >> pending) & 0xff));
        }
    }
    return out;
}

}  // namespace halvane
