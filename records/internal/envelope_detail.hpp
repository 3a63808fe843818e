#pragma once
// Shared inside the records library only: the envelope opened but not yet verified, so a
// reader can hash the payload while the signature is being checked. Nothing reads the
// payload's meaning before verify() has passed.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "records/public_key.hpp"

namespace tarnwick::detail {

struct OpenedEnvelope {
    // The decoded payload: the first payloadSize bytes of a buffer sized for the Base64 text,
    // or of the envelope's own bytes (`envelope`) when it was decoded in place.
    std::unique_ptr<std::uint8_t[]> buffer;
    std::vector<std::uint8_t> envelope;
    std::size_t payloadSize = 0;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> key;

    [[nodiscard]] std::span<const std::uint8_t> payloadBytes() const noexcept {
        return {buffer ? buffer.get() : envelope.data(), payloadSize};
    }
    // Throws PatchError("Tarnwick could not verify the update signature.") unless it verifies.
    void verify() const;
};

// Steps up to building the key: size limit, key resource, envelope JSON, key bytes, key size.
OpenedEnvelope openEnvelope(std::span<const std::uint8_t> data, std::int64_t limit, const PublicKey& key);
// The same for an envelope given up by its owner: the payload is decoded over the envelope's
// own bytes where its text holds no escapes, so a large record needs no second buffer.
OpenedEnvelope openEnvelope(std::vector<std::uint8_t>&& data, std::int64_t limit, const PublicKey& key);

}  // namespace tarnwick::detail
