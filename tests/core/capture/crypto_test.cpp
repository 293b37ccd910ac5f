// Salt, key derivation, content ids and the "HLV1" chunk layout, checked against values computed by an
// independent implementation (Python's hashlib, hmac and the cryptography package) rather than by this code.
#include "core/capture/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/hashing.h"

namespace halvane {
namespace {

// Reads two hex digits per byte. Writing the bound as i + 1 < size() avoids unsigned underflow on
// an empty string and drops a trailing odd digit, so "abc" yields the single byte 0xab. A pair
// that starts with a non-hex character makes std::stoi throw, which fails the calling test.
std::vector<unsigned char> from_hex(const std::string& hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Precondition: hex holds no more than CHUNK_KEY_BYTES pairs, because the copy runs over all of
// raw into a fixed array. Fewer pairs would leave the rest of the key zero.
ChunkKey key_from_hex(const std::string& hex) {
    std::array<unsigned char, CHUNK_KEY_BYTES> bytes{};
    const auto raw = from_hex(hex);
    std::copy(raw.begin(), raw.end(), bytes.begin());
    return ChunkKey(bytes);
}

Sha256Digest digest_of(const std::string& text) { return sha256(text.data(), text.size()); }

std::string text_of(const std::vector<unsigned char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The fixed vectors below come from this Python 3 program (hashlib, hmac, cryptography 48):
//
//   salt_text = base64.urlsafe_b64encode(bytes(range(16))).decode()        # "AAECAwQFBgcICQoLDA0ODw=="
//   key = hashlib.scrypt("correct horse ✓".encode(), salt=base64.urlsafe_b64decode(salt_text),
//                        n=32768, r=8, p=1, maxmem=64 * 1024 * 1024, dklen=32)
//   plain = b"Halvane chunk test vector\n" * 3
//   digest = hashlib.sha256(plain).digest()
//   cid = hmac.new(key, b"halvane-content-id:" + digest, hashlib.sha256).hexdigest()
//   nonce = bytes(range(100, 112))
//   body = b"HLV1" + nonce + AESGCM(key).encrypt(nonce, plain, cid.encode())
//   # and with salt "_____________________g==" and the empty password, and salt "--------------------AQ==" and
//   # the password "pässword"; hmac over the empty input's digest for EMPTY_ID
const std::string SALT = "AAECAwQFBgcICQoLDA0ODw==";
// The check mark is spelled as its three UTF-8 bytes, so the password fed to scrypt does not
// depend on the encoding the compiler assumes for this source.
const std::string PASSWORD = "correct horse \xE2\x9C\x93";
const std::string KEY_HEX = "55e4e2236080614ff03290c2668f05672e7148a248976615904fc9664fa025c9";
// 26 bytes three times, 78 in all. DIGEST_HEX, CONTENT_ID and BODY_HEX all derive from this exact
// text, so changing it means running the Python program again.
const std::string PLAIN = [] {
    std::string text;
    for (int i = 0; i < 3; ++i) text += "Halvane chunk test vector\n";
    return text;
}();
const std::string DIGEST_HEX = "2e98a757caef30791f990dfdc2b212930c9e4d8abbeb530113bc1c415060bde0";
const std::string CONTENT_ID = "698e103c73ec9ac3e5a936c85d13af41650baef74cc3e572f8ffea40ad53bef5";
const std::string EMPTY_ID = "895909dc6ddeeeeea07b8c1ef7f3447ca5d2d3d4722e6246517f8dc8bc6a330e";
// The bytes 100 to 111, which reappear in BODY_HEX straight after the magic.
const std::string NONCE_HEX = "6465666768696a6b6c6d6e6f";
// 110 bytes: 4 of magic, 12 of nonce, 78 of ciphertext and 16 of GCM tag. The tag also covers
// CONTENT_ID, passed as its 64 hex characters and not as 32 raw bytes.
const std::string BODY_HEX =
    "484c56316465666768696a6b6c6d6e6f51b309743ea7301ef628f7d87e6b2e05c793d3debfbe55558fbde353fd3bf1e5ea9c5093a419c9"
    "7866896af78588ad72b8e752c1cbcab63741d017f910e9582ab9d89d45f4f3bb41fa9566b710f373dab6a84981203401dc28d7250b9de"
    "b";

TEST(Sha256, MatchesKnownDigestsStreamingAndInOneCall) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    Sha256 streaming;
    streaming.update("a");
    streaming.update("bc");
    EXPECT_EQ(to_hex(streaming.final()), sha256_hex("abc"));
    // final starts over, and reset forgets what was fed.
    EXPECT_EQ(to_hex(streaming.final()), sha256_hex(""));
    streaming.update("junk");
    streaming.reset();
    streaming.update(PLAIN);
    EXPECT_EQ(to_hex(streaming.final()), DIGEST_HEX);
}

// 16 bytes are five groups of three plus one left over: 20 characters, then 2 for the last byte,
// then "==", which makes 24.
TEST(Salt, IsTwentyFourUrlSafeCharactersEndingInPadding) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string salt = new_salt();
        // Fatal on purpose: substr(22) below throws if the salt is shorter than that.
        ASSERT_EQ(salt.size(), 24u);
        EXPECT_EQ(salt.substr(22), "==");
        for (const char c : salt.substr(0, 22))
            EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_')
                << salt;
        EXPECT_EQ(decode_salt(salt).size(), 16u);
        seen.insert(salt);
    }
    // A repeated salt would collapse in the set, so 200 entries mean that 200 calls gave 200
    // different salts.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Salt, DecodesUrlSafeBase64) {
    const auto bytes = decode_salt(SALT);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], i);
    // '_' stands for 63, so 21 of them give 126 one bits. The 'g' is 32, binary 100000, and its
    // top two bits complete the 128: fifteen bytes of 0xff, then 11111110, which is 0xfe.
    const auto high = decode_salt("_____________________g==");
    for (int i = 0; i < 15; ++i) EXPECT_EQ(high[i], 0xff);
    EXPECT_EQ(high[15], 0xfe);
}

// Each entry breaks one rule: empty, padding missing, too short or too long, '+' and '/' from the
// standard alphabet, a space, 24 characters without padding (18 bytes), and data after the
// padding.
TEST(Salt, RefusesTextThatIsNotSixteenBytesOfUrlSafeBase64) {
    for (const std::string bad : {"", "AAECAwQFBgcICQoLDA0ODw", "AAECAwQFBgcICQoLDA0ODw=", "AAECAwQFBgcICQoLDA0ODw===",
                                  "AAECAwQFBgcICQoLDA0O+w==", "AAECAwQFBgcICQoLDA0O/w==", "AAECAwQFBgcICQoLDA0O w==",
                                  "AAECAwQFBgcICQoLDA0ODwAA", "AAECAwQFBgcICQoLDA0ODw==AAAA"}) {
        try {
            (void)decode_salt(bad);
            // Non-fatal, so the remaining entries still run when one is wrongly accepted.
            ADD_FAILURE() << "accepted " << bad;
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), INVALID_SALT_MESSAGE);
        }
        // Key derivation has to refuse the same salts with the same exception type, not stretch
        // whatever a lenient decoder returns.
        EXPECT_THROW((void)derive_key(PASSWORD, bad), ValueError) << bad;
    }
    EXPECT_EQ(std::string(INVALID_SALT_MESSAGE).back(), '.');
}

TEST(Scrypt, MatchesTheRfc7914Vectors) {
    // The numbers after the salt length are N, r, p and the output length. With r and p both 1
    // this vector cannot reveal a swap of the two; the next one, with r = 8 and p = 16, can. It
    // also covers an empty salt passed as a null pointer.
    EXPECT_EQ(to_hex(scrypt("", nullptr, 0, 16, 1, 1, 64).data(), 64),
              "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442fcd0069ded0948f8326a753a0fc81f17e8d3"
              "e0fb2e0d3628cf35e20c38d18906");
    const std::string nacl = "NaCl";
    EXPECT_EQ(
        to_hex(scrypt("password", reinterpret_cast<const unsigned char*>(nacl.data()), nacl.size(), 1024, 8, 16, 64)
                   .data(),
               64),
        "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727af"
        "b94a83ee6d8360cbdfa2cc0640");
}

TEST(DeriveKey, MatchesAnIndependentScrypt) {
    // Checks the cost parameters as well as the algorithm: the expected key was made with n=32768,
    // r=8, p=1. Tests that start from KEY_HEX skip this step, so a fault in derivation does not
    // spread to them.
    EXPECT_EQ(derive_key(PASSWORD, SALT), key_from_hex(KEY_HEX));
    EXPECT_EQ(derive_key("", "_____________________g=="),
              key_from_hex("16125855f3ab674292fb4f68a8b9fe7eead4880199eabf233dcb963c23e53099"));
    // '-' stands for 62, so this salt exercises the other URL-safe character: each four dashes
    // decode to fb ef be, and "AQ==" to 01.
    EXPECT_EQ(derive_key("p\xC3\xA4ssword", "--------------------AQ=="),
              key_from_hex("25137517d2c294a8c1e36be5abe7b1699564ed404441df743af6def54bd57ce3"));
    EXPECT_FALSE(derive_key(PASSWORD, SALT) == derive_key(PASSWORD, "_____________________g=="));
}

TEST(ContentId, IsThePlainDigestWithoutAKeyAndTheLabelledHmacWithOne) {
    const ChunkKey key = key_from_hex(KEY_HEX);
    EXPECT_EQ(content_id(digest_of(PLAIN)), DIGEST_HEX);
    // An empty optional has to behave like no key at all, falling back to the plain digest.
    EXPECT_EQ(content_id(digest_of(PLAIN), std::optional<ChunkKey>()), DIGEST_HEX);
    EXPECT_EQ(content_id(digest_of(PLAIN), &key), CONTENT_ID);
    EXPECT_EQ(content_id(digest_of(PLAIN), std::optional<ChunkKey>(key)), CONTENT_ID);
    EXPECT_EQ(content_id(digest_of(""), &key), EMPTY_ID);
}

TEST(ContentId, DiffersBetweenSaltsAndAgreesWithoutEncryption) {
    const ChunkKey first = derive_key(PASSWORD, SALT);
    const ChunkKey second = derive_key(PASSWORD, "_____________________g==");
    const auto digest = digest_of(PLAIN);
    // The key goes into the HMAC, so the same content under the same password gets unrelated ids
    // once the salts differ.
    EXPECT_NE(content_id(digest, &first), content_id(digest, &second));
    EXPECT_EQ(content_id(digest), content_id(digest));
    EXPECT_EQ(content_id(digest), sha256_hex(PLAIN));
    EXPECT_EQ(content_id(digest, &first).size(), 64u);
}

TEST(ChunkEncryption, DecryptsAChunkBuiltByAnIndependentImplementation) {
    const ChunkKey key = key_from_hex(KEY_HEX);
    const auto body = from_hex(BODY_HEX);
    ASSERT_EQ(body.size(), PLAIN.size() + 32);
    EXPECT_EQ(text_of(decrypt_chunk(body, key, CONTENT_ID)), PLAIN);
    // Starts with stale bytes and the wrong size: the call must replace the contents, not append
    // to them, and grow the vector from 5 to 78.
    std::vector<unsigned char> reused(5, 'x');
    decrypt_chunk_into(body.data(), body.size(), key, CONTENT_ID, reused);
    EXPECT_EQ(text_of(reused), PLAIN);
}

TEST(ChunkEncryption, WritesTheExactLayoutForAGivenNonce) {
    const ChunkKey key = key_from_hex(KEY_HEX);
    const auto nonce = from_hex(NONCE_HEX);
    std::vector<unsigned char> out(PLAIN.size() + CHUNK_OVERHEAD);
    ChunkCipher cipher(key);
    // Writes the 16 header bytes, magic and nonce, at the start of out. It has to come before
    // update, since the nonce and the content id set up the cipher.
    cipher._begin_with_nonce(CONTENT_ID, nonce.data(), out.data());
    // Streamed in uneven pieces, as the capture does.
    cipher.update(reinterpret_cast<const unsigned char*>(PLAIN.data()), 10, out.data() + 16);
    // Offset 26 is the 16-byte header plus the 10 bytes already written. GCM output is as long as
    // its input, so the caller can place each piece itself and the split does not alter the
    // result.
    cipher.update(reinterpret_cast<const unsigned char*>(PLAIN.data()) + 10, PLAIN.size() - 10, out.data() + 26);
    // The tag goes right after the ciphertext, at offset 94, and fills the last 16 of the 110
    // bytes.
    cipher.finish(out.data() + 16 + PLAIN.size());
    EXPECT_EQ(to_hex(out.data(), out.size()), BODY_HEX);
}

TEST(ChunkEncryption, FreshNonceEveryTimeOneContentId) {
    const ChunkKey key = key_from_hex(KEY_HEX);
    const std::string id = content_id(digest_of(PLAIN), &key);
    const auto first = encrypt_chunk(PLAIN, key, id);
    const auto second = encrypt_chunk(PLAIN, key, id);
    EXPECT_NE(first, second);
    EXPECT_EQ(id, CONTENT_ID);
    for (const auto* body : {&first, &second}) {
        ASSERT_EQ(body->size(), PLAIN.size() + 32);
        EXPECT_EQ(std::string(body->begin(), body->begin() + 4), "HLV1");
        EXPECT_EQ(text_of(decrypt_chunk(*body, key, id)), PLAIN);
    }
    // Compares the nonces themselves, bytes 4 to 15. GCM loses its protection when a nonce repeats
    // under one key, so this matters more than the bodies merely differing.
    EXPECT_NE(std::vector<unsigned char>(first.begin() + 4, first.begin() + 16),
              std::vector<unsigned char>(second.begin() + 4, second.begin() + 16));
}

TEST(ChunkEncryption, ReusesTheCallersBuffer) {
    const ChunkKey key = key_from_hex(KEY_HEX);
    std::vector<unsigned char> out;
    out.reserve(4096);
    const auto* storage = out.data();
    encrypt_chunk_into(PLAIN.data(), PLAIN.size(), key, CONTENT_ID, out);
    encrypt_chunk_into(PLAIN.data(), PLAIN.size(), key, CONTENT_ID, out);
    // The same address after two calls shows that neither reallocated or swapped the buffer; 4096
    // reserved bytes are ample for 110. The size check that follows shows the second call
    // overwrote the first instead of appending.
    EXPECT_EQ(out.data(), storage);
    EXPECT_EQ(out.size(), PLAIN.size() + 32);
    EXPECT_EQ(text_of(decrypt_chunk(out, key, CONTENT_ID)), PLAIN);
}

TEST(ChunkEncryption, EmptyChunkIsHeaderAndTag) {
    const ChunkKey key = key_from_hex(KEY_HEX);
    const auto body = encrypt_chunk("", key, EMPTY_ID);
    ASSERT_EQ(body.size(), 32u);
    EXPECT_TRUE(decrypt_chunk(body, key, EMPTY_ID).empty());
}

// The key and body are right and only the content id differs, so the failure comes from the id
// being authenticated with the ciphertext. A chunk stored under another chunk's id is therefore
// rejected.
TEST(ChunkDecryption, AnotherContentIdFailsTheTagCheck) {
    const ChunkKey key = key_from_hex(KEY_HEX);
    const auto body = from_hex(BODY_HEX);
    try {
        (void)decrypt_chunk(body, key, EMPTY_ID);
        FAIL() << "decrypted with another content id";
    } catch (const ChunkAuthenticationError& error) {
        EXPECT_STREQ(error.what(), CHUNK_AUTHENTICATION_MESSAGE);
    }
    // Not a ValueError: callers word the two apart.
    try {
        (void)decrypt_chunk(body, key, EMPTY_ID);
    } catch (const ValueError&) {
        // Handlers are tried in order, so ValueError has to stay ahead of the broader
        // std::runtime_error, which could otherwise catch it first and hide the mistake.
        FAIL() << "an authentication failure must not be a ValueError";
    } catch (const std::runtime_error&) {
    }
}

TEST(ChunkDecryption, WrongKeyOrDamagedBytesFailTheTagCheck) {
    const ChunkKey key = key_from_hex(KEY_HEX);
    const auto body = from_hex(BODY_HEX);
    EXPECT_THROW((void)decrypt_chunk(body, derive_key("another password", SALT), CONTENT_ID), ChunkAuthenticationError);
    // One position per authenticated region: 4 is the first nonce byte, 20 lies in the ciphertext,
    // and the last byte belongs to the tag. Positions 0 to 3 are left out because damaged magic is
    // a ValueError instead.
    for (const std::size_t at : {std::size_t{4}, std::size_t{20}, body.size() - 1}) {
        auto damaged = body;
        damaged[at] ^= 0x01;
        EXPECT_THROW((void)decrypt_chunk(damaged, key, CONTENT_ID), ChunkAuthenticationError) << at;
    }
}

TEST(ChunkDecryption, RefusesBodiesThatAreNotEncryptedChunks) {
    const ChunkKey key = key_from_hex(KEY_HEX);
    auto body = from_hex(BODY_HEX);
    // All shorter than the 32 bytes of header and tag; 31 is the closest miss.
    std::vector<std::vector<unsigned char>> bad{
        std::vector<unsigned char>(body.begin(), body.begin() + 31),
        std::vector<unsigned char>(),
        std::vector<unsigned char>{'H', 'L', 'V'},
    };
    auto wrong_magic = body;
    wrong_magic[3] = '2';
    bad.push_back(wrong_magic);
    auto plain_bytes = std::vector<unsigned char>(PLAIN.begin(), PLAIN.end());
    // At 78 bytes this passes the length check, so only the magic can refuse it: it begins "Halv",
    // not "HLV1".
    bad.push_back(plain_bytes);
    for (const auto& candidate : bad) {
        try {
            (void)decrypt_chunk(candidate, key, CONTENT_ID);
            ADD_FAILURE() << "accepted a body of " << candidate.size() << " bytes";
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), "This is not a valid Halvane encrypted chunk");
        }
    }
    // Exactly 32 bytes with the magic is a chunk (of no plain bytes) and goes on to the tag check.
    std::vector<unsigned char> minimal(body.begin(), body.begin() + 32);
    // The 16 bytes after the header are really the start of the ciphertext, but here they are read
    // as the tag of an empty chunk, which they do not match.
    EXPECT_THROW((void)decrypt_chunk(minimal, key, CONTENT_ID), ChunkAuthenticationError);
}

}  // namespace
}  // namespace halvane
