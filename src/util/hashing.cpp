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
    if (size && EVP_DigestUpdate(_context, data, size) != 1) digest_failed();
}

Sha256Digest Sha256::final() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_context, digest.data(), &length) != 1 || length != digest.size()) digest_failed();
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
    std::string block(4 * (PIECE / 3) + 1, '\0');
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

}  // namespace halvane
