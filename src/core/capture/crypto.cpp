// OpenSSL EVP behind the chunk format: scrypt for the key, HMAC-SHA-256 for content ids, AES-256-GCM for chunks.
#include "core/capture/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "util/errors.h"
#include "util/ids.h"

namespace halvane {
namespace {

// Ends any cipher call that OpenSSL itself rejects. A tag that does not verify is not reported
// here: decrypt throws ChunkAuthenticationError for it, so callers can tell the two apart.
[[noreturn]] void cipher_failed() { throw std::runtime_error("The chunk cipher failed inside OpenSSL."); }

// OpenSSL takes lengths as int; chunks are far smaller, but a caller's buffer may not be.
constexpr std::size_t MAX_PIECE = 1u << 30;

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
// die. Each copy of a key owns its array and wipes it separately.
ChunkKey::~ChunkKey() { OPENSSL_cleanse(_bytes.data(), _bytes.size()); }

bool operator==(const ChunkKey& a, const ChunkKey& b) {
    // CRYPTO_memcmp tells only equal (0) from different, so its result cannot be used to order
    // keys.
    return CRYPTO_memcmp(a._bytes.data(), b._bytes.data(), CHUNK_KEY_BYTES) == 0;
}

std::string new_salt() {
    const std::string bytes = random_bytes(SALT_BYTES);
    return base64_encode(bytes.data(), bytes.size(), true);
}

std::array<unsigned char, SALT_BYTES> decode_salt(std::string_view salt) {
    // Padded Base64 of 16 bytes: 22 alphabet characters and "==".
    if (salt.size() != SALT_TEXT_LENGTH || salt.substr(22) != "==") throw ValueError(INVALID_SALT_MESSAGE);
    // 24 characters of Base64 could hold up to 18 bytes; the "==" ending checked above brings that
    // down to 16. The decoder still has to reject foreign characters, hence the second check.
    const auto bytes = base64_decode(salt, true);
    if (!bytes || bytes->size() != SALT_BYTES) throw ValueError(INVALID_SALT_MESSAGE);
    std::array<unsigned char, SALT_BYTES> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

std::vector<unsigned char> scrypt(std::string_view password, const unsigned char* salt, std::size_t salt_size,
                                  std::uint64_t n, std::uint32_t r, std::uint32_t p, std::size_t length,
                                  std::uint64_t max_memory) {
    std::vector<unsigned char> out(length);
    if (EVP_PBE_scrypt(password.data(), password.size(), salt, salt_size, n, r, p, max_memory, out.data(), length) != 1)
        throw std::runtime_error("The encryption key could not be derived (scrypt failed inside OpenSSL).");
    return out;
}

// Calls OpenSSL directly rather than through scrypt(), so the raw key lands in a local array that
// is wiped once the ChunkKey holds its own copy. The same password and salt give the same key,
// which is what makes stored chunks readable again.
ChunkKey derive_key(std::string_view password, std::string_view salt) {
    const auto salt_bytes = decode_salt(salt);
    std::array<unsigned char, CHUNK_KEY_BYTES> bytes{};
    if (EVP_PBE_scrypt(password.data(), password.size(), salt_bytes.data(), salt_bytes.size(), SCRYPT_N, SCRYPT_R,
                       SCRYPT_P, SCRYPT_MAX_MEMORY, bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("The encryption key could not be derived (scrypt failed inside OpenSSL).");
    ChunkKey key(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return key;
}

std::string content_id(const Sha256Digest& plain_digest, const ChunkKey* key) {
    if (!key) return to_hex(plain_digest);
    // 19 label bytes and 32 digest bytes, 51 in all; the label goes in without a terminating null.
    // No random input is involved, so equal plain chunks get equal ids under one key, although
    // their ciphertexts differ by nonce.
    unsigned char message[CONTENT_ID_LABEL.size() + 32];
    std::memcpy(message, CONTENT_ID_LABEL.data(), CONTENT_ID_LABEL.size());
    std::memcpy(message + CONTENT_ID_LABEL.size(), plain_digest.data(), plain_digest.size());
    Sha256Digest mac{};
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key->data(), static_cast<int>(key->size()), message, sizeof message, mac.data(), &length) ||
        length != mac.size())
        throw std::runtime_error("The content id could not be computed (HMAC failed inside OpenSSL).");
    return to_hex(mac);
}

ChunkCipher::ChunkCipher(const ChunkKey& key) : _key(key), _context(EVP_CIPHER_CTX_new()) {
    // A throw here skips the destructor of ChunkCipher, but the key member is already built and is
    // still destroyed and wiped.
    if (!_context) cipher_failed();
}

ChunkCipher::~ChunkCipher() { EVP_CIPHER_CTX_free(_context); }

void ChunkCipher::_begin_with_nonce(std::string_view identifier, const unsigned char* nonce, unsigned char* header) {
    std::memcpy(header, CHUNK_MAGIC.data(), CHUNK_MAGIC.size());
    // Bytes 0 to 3 hold the magic and 4 to 15 the nonce. memmove allows the caller's nonce to lie
    // in the header buffer already; the cipher then reads it from the header, so the stored nonce
    // is the one in use.
    std::memmove(header + CHUNK_MAGIC.size(), nonce, CHUNK_NONCE_BYTES);
    int length = 0;
    // The default GCM nonce length of OpenSSL is the format's 12 bytes.
    if (EVP_EncryptInit_ex(_context, EVP_aes_256_gcm(), nullptr, _key.data(), header + CHUNK_MAGIC.size()) != 1 ||
        EVP_EncryptUpdate(_context, nullptr, &length, reinterpret_cast<const unsigned char*>(identifier.data()),
                          static_cast<int>(identifier.size())) != 1)
        cipher_failed();
}

// The nonce is drawn anew for each chunk, because reusing one under the same key breaks GCM. If
// the random source fails, the header is left untouched.
void ChunkCipher::begin(std::string_view identifier, unsigned char* header) {
    unsigned char nonce[CHUNK_NONCE_BYTES];
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("The secure random source is unavailable.");
    _begin_with_nonce(identifier, nonce, header);
}

void ChunkCipher::update(const unsigned char* plain, std::size_t size, unsigned char* out) {
    // Splits what does not fit OpenSSL's int lengths: 2.5 GiB goes through as 1, 1 and 0.5 GiB.
    // GCM holds no bytes back, so each piece must yield its own length. A size of 0 does nothing.
    while (size) {
        const std::size_t piece = std::min(size, MAX_PIECE);
        int length = 0;
        if (EVP_EncryptUpdate(_context, out, &length, plain, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(length) != piece)
            cipher_failed();
        plain += piece;
        out += piece;
        size -= piece;
    }
}

void ChunkCipher::finish(unsigned char* tag) {
    int length = 0;
    // GCM writes nothing at the end; the buffer only has to be valid.
    unsigned char rest[16];
    // The tag exists only after the final call, so the order of these two calls matters.
    if (EVP_EncryptFinal_ex(_context, rest, &length) != 1 || length != 0 ||
        EVP_CIPHER_CTX_ctrl(_context, EVP_CTRL_GCM_GET_TAG, CHUNK_TAG_BYTES, tag) != 1)
        cipher_failed();
}

// For 100 plain bytes the header takes bytes 0 to 15, the ciphertext 16 to 115 and the tag 116 to
// 131, and 132 is returned. An empty chunk is 32 bytes long.
std::size_t ChunkCipher::encrypt(const void* plain, std::size_t size, std::string_view identifier, unsigned char* out) {
    begin(identifier, out);
    update(static_cast<const unsigned char*>(plain), size, out + CHUNK_HEADER_BYTES);
    finish(out + CHUNK_HEADER_BYTES + size);
    return size + CHUNK_OVERHEAD;
}

std::size_t ChunkCipher::decrypt(const void* data, std::size_t size, std::string_view identifier, unsigned char* out) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // The length is tested first, so memcmp never reads past a short body and the subtraction
    // below cannot wrap. Exactly 32 bytes is valid and means an empty chunk.
    if (size < CHUNK_OVERHEAD || std::memcmp(bytes, CHUNK_MAGIC.data(), CHUNK_MAGIC.size()) != 0)
        throw ValueError(INVALID_CHUNK_MESSAGE);
    const std::size_t plain_size = size - CHUNK_OVERHEAD;
    const unsigned char* cipher = bytes + CHUNK_HEADER_BYTES;
    int length = 0;
    if (EVP_DecryptInit_ex(_context, EVP_aes_256_gcm(), nullptr, _key.data(), bytes + CHUNK_MAGIC.size()) != 1 ||
        EVP_DecryptUpdate(_context, nullptr, &length, reinterpret_cast<const unsigned char*>(identifier.data()),
                          static_cast<int>(identifier.size())) != 1)
        cipher_failed();
    // The plain bytes reach the caller's buffer before the tag is checked, so they must not be
    // used until this method returns.
    for (std::size_t done = 0; done < plain_size;) {
        const std::size_t piece = std::min(plain_size - done, MAX_PIECE);
        if (EVP_DecryptUpdate(_context, out + done, &length, cipher + done, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(length) != piece)
            cipher_failed();
        done += piece;
    }
    // The tag is only read here, but OpenSSL's interface takes a writable pointer.
    unsigned char tag[CHUNK_TAG_BYTES];
    std::memcpy(tag, cipher + plain_size, sizeof tag);
    unsigned char rest[16];
    if (EVP_CIPHER_CTX_ctrl(_context, EVP_CTRL_GCM_SET_TAG, CHUNK_TAG_BYTES, tag) != 1) cipher_failed();
    // The final call compares the tag, which also covers the identifier given as associated data.
    // On a mismatch the unverified output is wiped before the throw.
    if (EVP_DecryptFinal_ex(_context, rest, &length) != 1) {
        OPENSSL_cleanse(out, plain_size);
        throw ChunkAuthenticationError();
    }
    return plain_size;
}

std::vector<unsigned char> encrypt_chunk(const void* plain, std::size_t size, const ChunkKey& key,
                                         std::string_view identifier) {
    std::vector<unsigned char> out;
    encrypt_chunk_into(plain, size, key, identifier, out);
    return out;
}

void encrypt_chunk_into(const void* plain, std::size_t size, const ChunkKey& key, std::string_view identifier,
                        std::vector<unsigned char>& out) {
    // The plain input must not lie inside `out`, since resizing may move or overwrite it.
    out.resize(size + CHUNK_OVERHEAD);
    ChunkCipher(key).encrypt(plain, size, identifier, out.data());
}

std::vector<unsigned char> decrypt_chunk(const void* data, std::size_t size, const ChunkKey& key,
                                         std::string_view identifier) {
    std::vector<unsigned char> out;
    decrypt_chunk_into(data, size, key, identifier, out);
    return out;
}

void decrypt_chunk_into(const void* data, std::size_t size, const ChunkKey& key, std::string_view identifier,
                        std::vector<unsigned char>& out) {
    // Repeats the check in ChunkCipher::decrypt because the resize comes first: a 10-byte body
    // would make `size - CHUNK_OVERHEAD` wrap to a huge length. A malformed chunk thus leaves
    // `out` as it was, whereas a failed tag leaves it resized and wiped.
    if (size < CHUNK_OVERHEAD || std::memcmp(data, CHUNK_MAGIC.data(), CHUNK_MAGIC.size()) != 0)
        throw ValueError(INVALID_CHUNK_MESSAGE);
    out.resize(size - CHUNK_OVERHEAD);
    ChunkCipher(key).decrypt(data, size, identifier, out.data());
}

}  // namespace halvane
