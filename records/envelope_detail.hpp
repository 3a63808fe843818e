#pragma once
// Shared inside the records library only: the envelope opened but not yet verified, so a
// reader can hash the payload while the signature is being checked. Nothing reads the
// payload's meaning before verify() has passed.
#include <simdjson.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::detail {

struct OpenedEnvelope {
    // The decoded payload is the first payloadSize bytes of a padded buffer, so the JSON
    // reader can parse it in place.
    simdjson::padded_string buffer;
    std::size_t payloadSize = 0;
    std::vector<std::uint8_t> signature;
    std::vector<std::uint8_t> key;

    [[nodiscard]] std::span<const std::uint8_t> payloadBytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(buffer.data()), payloadSize};
    }
    // Throws PatchError("Tarnwick could not verify the update signature.") unless it verifies.
    void verify() const;
};

// Steps up to building the key: size limit, key resource, envelope JSON, key file, key size.
OpenedEnvelope openEnvelope(std::span<const std::uint8_t> data, std::int64_t limit,
                            const std::optional<std::filesystem::path>& keyFile);

}  // namespace tarnwick::detail
