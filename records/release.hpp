#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "records/envelope.hpp"
#include "records/public_key.hpp"

namespace tarnwick {

// The signed record of one published archive.
struct LegacyRelease {
    std::optional<std::string> launcherRevision;
    std::optional<std::string> launcherTreeSHA256;
    std::int64_t sequence = 0;
    std::string version;
    std::int64_t bytes = 0;
    std::string sha256;

    static constexpr std::int64_t maxArchiveBytes = 7'999'999'999;

    static LegacyRelease read(std::span<const std::uint8_t> data,
                              const PublicKey& key);
    // Decodes and checks a payload without a signature (the publisher tool's own check).
    static LegacyRelease decode(std::span<const std::uint8_t> payload);
};

}  // namespace tarnwick
