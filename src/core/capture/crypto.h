// Client-side chunk encryption and content identity: the set salt, the scrypt key derivation, the content id
// (plain SHA-256, or HMAC-SHA-256 under the chunk key for encrypted sets) and the "HLV1" chunk layout
//   magic "HLV1" (4) | nonce (12) | AES-256-GCM ciphertext (n) | tag (16)
// whose associated data is the chunk's content id as 64 ASCII characters. Every parameter here is part of the
// stored format. Keys live in memory only, wipe themselves and are never logged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "util/hashing.h"

struct evp_cipher_ctx_st;

namespace halvane {

inline constexpr std::size_t SALT_BYTES = 16;
inline constexpr std::size_t SALT_TEXT_LENGTH = 24;
inline constexpr std::size_t CHUNK_KEY_BYTES = 32;
inline constexpr std::size_t CHUNK_NONCE_BYTES = 12;
inline constexpr std::size_t CHUNK_TAG_BYTES = 16;
inline constexpr std::size_t CHUNK_HEADER_BYTES = 4 + CHUNK_NONCE_BYTES;
// What encryption adds to every chunk: header and tag.
inline constexpr std::size_t CHUNK_OVERHEAD = CHUNK_HEADER_BYTES + CHUNK_TAG_BYTES;
inline constexpr std::string_view CHUNK_MAGIC = "HLV1";
inline constexpr std::string_view CONTENT_ID_LABEL = "halvane-content-id:";

// The stored key derivation: scrypt with N = 2^15, r = 8, p = 1 (32 MiB of working memory).
inline constexpr std::uint64_t SCRYPT_N = 32768;
inline constexpr std::uint32_t SCRYPT_R = 8;
inline constexpr std::uint32_t SCRYPT_P = 1;
// OpenSSL refuses derivations above its memory limit (32 MiB by default, just below what N and r need).
inline constexpr std::uint64_t SCRYPT_MAX_MEMORY = 64ull * 1024 * 1024;

inline constexpr const char* INVALID_CHUNK_MESSAGE = "This is not a valid Halvane encrypted chunk";
inline constexpr const char* CHUNK_AUTHENTICATION_MESSAGE =
    "The encrypted chunk failed its authentication check (wrong password, a damaged chunk, or the chunk of other "
    "content).";
inline constexpr const char* INVALID_SALT_MESSAGE =
    "The encryption salt is not valid: it must be 24 characters of URL-safe Base64 that decode to 16 bytes.";

// A chunk whose GCM tag did not verify: a wrong key, a damaged chunk, or a chunk served for another content id.
// Its own kind so that callers can word it apart from a malformed chunk (a ValueError).
class ChunkAuthenticationError : public std::runtime_error {
public:
    ChunkAuthenticationError() : std::runtime_error(CHUNK_AUTHENTICATION_MESSAGE) {}
};

// The 32-byte AES-256 chunk key. It is wiped when destroyed; it has no text form, so it cannot end up in a log.
class ChunkKey {
public:
    ChunkKey() = default;
    explicit ChunkKey(const std::array<unsigned char, CHUNK_KEY_BYTES>& bytes) : _bytes(bytes) {}
    ChunkKey(const ChunkKey&) = default;
    ChunkKey& operator=(const ChunkKey&) = default;
    ~ChunkKey();

    const unsigned char* data() const { return _bytes.data(); }
    static constexpr std::size_t size() { return CHUNK_KEY_BYTES; }
    // Compares in constant time.
    friend bool operator==(const ChunkKey& a, const ChunkKey& b);

private:
    std::array<unsigned char, CHUNK_KEY_BYTES> _bytes{};
};

// A new salt: 16 bytes from the secure random source as 24 characters of URL-safe Base64 with padding.
std::string new_salt();

// The 16 bytes of a salt text. Throws ValueError (INVALID_SALT_MESSAGE) for anything but padded URL-safe
// Base64 of exactly 16 bytes.
std::array<unsigned char, SALT_BYTES> decode_salt(std::string_view salt);

// scrypt (RFC 7914) with any parameters, through OpenSSL. Throws std::runtime_error when OpenSSL refuses them.
std::vector<unsigned char> scrypt(std::string_view password, const unsigned char* salt, std::size_t salt_size,
                                  std::uint64_t n, std::uint32_t r, std::uint32_t p, std::size_t length,
                                  std::uint64_t max_memory = SCRYPT_MAX_MEMORY);

// The chunk key for a password (UTF-8 text) and a salt text (ValueError when the salt is not valid).
ChunkKey derive_key(std::string_view password, std::string_view salt);

// The content id of a plain chunk from its SHA-256 digest: the digest in hexadecimal without a key, else
// HMAC-SHA-256 under the key over "halvane-content-id:" and the 32 digest bytes, in hexadecimal.
std::string content_id(const Sha256Digest& plain_digest, const ChunkKey* key = nullptr);
inline std::string content_id(const Sha256Digest& plain_digest, const std::optional<ChunkKey>& key) {
    return content_id(plain_digest, key ? &*key : nullptr);
}

// AES-256-GCM over the chunk layout with one reusable OpenSSL context, for callers that encrypt many chunks
// or stream one in pieces (the capture). Throws std::runtime_error when OpenSSL fails.
class ChunkCipher {
public:
    explicit ChunkCipher(const ChunkKey& key);
    ~ChunkCipher();
    ChunkCipher(const ChunkCipher&) = delete;
    ChunkCipher& operator=(const ChunkCipher&) = delete;

    // Streaming encryption of one chunk: `begin` writes the 16-byte header (magic and a fresh nonce), each
    // `update` writes exactly `size` ciphertext bytes for `size` plain bytes, `finish` writes the 16-byte tag.
    void begin(std::string_view identifier, unsigned char* header);
    void update(const unsigned char* plain, std::size_t size, unsigned char* out);
    void finish(unsigned char* tag);

    // The whole encrypted chunk into `out`, which must hold `size` + 32 bytes; returns that length.
    std::size_t encrypt(const void* plain, std::size_t size, std::string_view identifier, unsigned char* out);
    // The plain bytes of an encrypted chunk into `out`, which must hold `size` - 32 bytes; returns that length.
    // ValueError (INVALID_CHUNK_MESSAGE) for a body that is not an encrypted chunk, checked before decrypting;
    // ChunkAuthenticationError when the tag does not verify.
    std::size_t decrypt(const void* data, std::size_t size, std::string_view identifier, unsigned char* out);

    // Like `begin`, with a given nonce: only for tests of the stored layout. A nonce must never be used twice
    // with one key.
    void _begin_with_nonce(std::string_view identifier, const unsigned char* nonce, unsigned char* header);

private:
    ChunkKey _key;
    evp_cipher_ctx_st* _context = nullptr;
};

// One-call forms. The `_into` variants reuse the caller's buffer: resized to the result's length, so a buffer
// kept between chunks of one size is never reallocated.
std::vector<unsigned char> encrypt_chunk(const void* plain, std::size_t size, const ChunkKey& key,
                                         std::string_view identifier);
void encrypt_chunk_into(const void* plain, std::size_t size, const ChunkKey& key, std::string_view identifier,
                        std::vector<unsigned char>& out);
std::vector<unsigned char> decrypt_chunk(const void* data, std::size_t size, const ChunkKey& key,
                                         std::string_view identifier);
void decrypt_chunk_into(const void* data, std::size_t size, const ChunkKey& key, std::string_view identifier,
                        std::vector<unsigned char>& out);

inline std::vector<unsigned char> encrypt_chunk(std::string_view plain, const ChunkKey& key,
                                                std::string_view identifier) {
    return encrypt_chunk(plain.data(), plain.size(), key, identifier);
}
inline std::vector<unsigned char> decrypt_chunk(const std::vector<unsigned char>& data, const ChunkKey& key,
                                                std::string_view identifier) {
    return decrypt_chunk(data.data(), data.size(), key, identifier);
}

}  // namespace halvane
