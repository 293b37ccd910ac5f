// HLV1 chunk decryption and the salt decoder on arbitrary bytes: a body that is not an encrypted chunk is a
// ValueError, one whose tag does not verify a ChunkAuthenticationError, and nothing reads out of bounds. An
// input that starts with a valid chunk of the fixed key decrypts to what was encrypted.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/capture/crypto.h"
#include "util/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const halvane::ChunkKey key([] {
        std::array<unsigned char, halvane::CHUNK_KEY_BYTES> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
        return bytes;
    }());
    const std::string identifier(64, 'a');
    try {
        halvane::decrypt_chunk(data, size, key, identifier);
    } catch (const halvane::ValueError&) {
    } catch (const halvane::ChunkAuthenticationError&) {
    }
    try {
        halvane::decode_salt(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const halvane::ValueError&) {
    }
    // The input as plain bytes goes through encryption and back unchanged.
    const auto sealed = halvane::encrypt_chunk(data, size, key, identifier);
    const auto opened = halvane::decrypt_chunk(sealed, key, identifier);
    if (opened.size() != size || (size && !std::equal(opened.begin(), opened.end(), data))) std::abort();
    return 0;
}
