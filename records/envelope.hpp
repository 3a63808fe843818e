#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "records/public_key.hpp"

namespace tarnwick {

// Largest envelopes the launcher accepts, before looking at a single byte of them.
inline constexpr std::int64_t manifestEnvelopeLimit = 33'554'432;
inline constexpr std::int64_t releaseEnvelopeLimit = 16'384;

// A failure reported by the crypto library, with the library's own text.
class CryptoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A JSON value that is a string but not strict Base64 (standard alphabet, "=" padding to a
// multiple of four, no whitespace): a decoding failure of the record reader.
class Base64Error : public std::runtime_error {
public:
    Base64Error() : std::runtime_error("The JSON string value is not valid Base64 data.") {}
};

// The path of the running launcher's update key resource, if it runs from a bundle.
std::optional<std::filesystem::path> updateKeyResource();

// Opens a signed envelope ({"payload": Base64, "signature": Base64}, Ed25519 over the
// decoded payload) and returns the verified payload bytes. `key` holds the 32 raw bytes of
// the public key; none means the launcher has none, and every record is then unreadable.
std::vector<std::uint8_t> signedPayload(std::span<const std::uint8_t> data, std::int64_t limit, const PublicKey& key);

// Strict standard Base64 (exposed for the publisher tool and the tests).
std::vector<std::uint8_t> decodeBase64(std::string_view text);
std::string encodeBase64(std::span<const std::uint8_t> bytes);

// Throws CryptoError with the crypto library's text for its most recent failure.
[[noreturn]] void throwCryptoError();

}  // namespace tarnwick
