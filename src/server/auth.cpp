// scrypt password hashing and token digests through OpenSSL.
#include "server/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "util/hashing.h"
#include "util/ids.h"
#include "util/text.h"

namespace halvane::server {
namespace {

// These costs apply to new hashes and to the dummy check. Each stored hash carries its own values,
// which verify_password reads back, so changing them here leaves existing passwords verifiable.
constexpr std::uint64_t COST_N = 32768;
constexpr std::uint64_t BLOCK_R = 8;
constexpr std::uint64_t PARALLEL_P = 1;
// The stored text does not record this length. verify_password rejects a hash of any other size,
// so changing it makes every existing password fail.
constexpr size_t HASH_BYTES = 32;

std::string scrypt(std::string_view password, const std::string& salt, std::uint64_t n, std::uint64_t r,
                   std::uint64_t p) {
    std::string out(HASH_BYTES, '\0');
    // scrypt works in about 128 * r * n bytes, and OpenSSL refuses to run above the limit it is
    // given. For the constants above that is 128 * 8 * 32768 = 32 MiB, plus 16 MiB of headroom.
    const std::uint64_t max_memory = 128 * r * n * p + (16u << 20);
    if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                       salt.size(), n, r, p, max_memory, reinterpret_cast<unsigned char*>(out.data()), out.size()) != 1)
        throw std::runtime_error("The password hash could not be computed.");
    return out;
}

}  // namespace

std::string hash_password(std::string_view password) {
    const std::string salt = random_bytes(16);
    const std::string hash = scrypt(password, salt, COST_N, BLOCK_R, PARALLEL_P);
    return "scrypt$" + std::to_string(COST_N) + "$" + std::to_string(BLOCK_R) + "$" + std::to_string(PARALLEL_P) + "$" +
           base64_encode(salt.data(), salt.size()) + "$" + base64_encode(hash.data(), hash.size());
}

bool verify_password(std::string_view password, std::string_view stored) {
    const auto parts = split(stored, '$');
    // The Base64 alphabet has no "$", so a well-formed hash splits into exactly six parts.
    if (parts.size() != 6 || parts[0] != "scrypt") return false;
    const auto n = parse_whole_number(parts[1]);
    const auto r = parse_whole_number(parts[2]);
    const auto p = parse_whole_number(parts[3]);
    const auto salt = base64_decode(parts[4]);
    const auto expected = base64_decode(parts[5]);
    if (!n || !r || !p || !salt || !expected || expected->size() != HASH_BYTES) return false;
    // The ranges are checked before scrypt runs, because they decide how much memory and time it
    // takes.
    if (*n < 2 || *n > (1 << 20) || *r < 1 || *r > 32 || *p < 1 || *p > 16) return false;
    const std::string actual = scrypt(password, *salt, static_cast<std::uint64_t>(*n), static_cast<std::uint64_t>(*r),
                                      static_cast<std::uint64_t>(*p));
    return CRYPTO_memcmp(actual.data(), expected->data(), HASH_BYTES) == 0;
}

void verify_password_dummy(std::string_view password) {
    // The salt can be fixed because the result is thrown away; only the cost has to equal that of
    // a real hash.
    static const std::string salt(16, '\x5a');
    (void)scrypt(password, salt, COST_N, BLOCK_R, PARALLEL_P);
}

std::string new_token() {
    const std::string bytes = random_bytes(32);
    return to_hex(bytes.data(), bytes.size());
}

std::string token_digest(std::string_view token) { return sha256_hex(token); }

}  // namespace halvane::server
