#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/directory.hpp"

namespace tarnwick {

// Bounds on a launcher bundle's tree, which the publisher refuses to exceed.
struct RelayLimits {
    static constexpr std::size_t maxEntries = 256;
    static constexpr std::size_t maxPathBytes = 1'024;
    static constexpr std::int64_t maxTotalBytes = 134'217'728;
};

// The canonical digest of a launcher bundle: one record per directory and regular file in
// UTF-8 byte order of its path (files with their execute bit and SHA-256). Links and other
// kinds, refused characters and the limits above fail with the launcher package messages.
std::string relayTreeDigest(const std::filesystem::path& bundle);
std::string relayTreeDigest(const platform::Directory& bundle);

}  // namespace tarnwick
