// Secrets of the server: passwords kept only as salted scrypt hashes, and sign-in tokens kept only as the
// SHA-256 of a random token, so a copy of the database reveals neither.
#pragma once

#include <string>
#include <string_view>

namespace halvane::server {

// "scrypt$N$r$p$<salt>$<hash>" with a fresh 16-byte salt; Base64 for salt and hash.
std::string hash_password(std::string_view password);

// Whether `password` matches a stored hash, compared in constant time. A malformed stored hash never matches.
bool verify_password(std::string_view password, std::string_view stored);

// Burns the time of one verification; used when the e-mail address is unknown, so timing does not tell
// which addresses have accounts.
void verify_password_dummy(std::string_view password);

// A new bearer token: 32 random bytes as 64 hexadecimal characters.
std::string new_token();

// What is stored for a token.
std::string token_digest(std::string_view token);

}  // namespace halvane::server
