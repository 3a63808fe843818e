#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/directory.hpp"

namespace tarnwick {

// Bounds on a launcher bundle's tree.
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

// The keys a new launcher is judged by: the running launcher's own.
struct RelayKeys {
    std::optional<std::filesystem::path> updateKey;  // the new bundle must carry the same bytes
    std::optional<std::filesystem::path> sealKey;    // verifies the new bundle's seal
};

// Proves that `bundle` is the launcher the signed records announce: its tree digest is
// `treeHash`, its Info.plist names the game's identifier, "TarnwickLauncher" and
// `revision`, it carries the running launcher's update key, and its seal verifies.
void verifyRelay(const std::filesystem::path& bundle, const std::string& revision, const std::string& treeHash,
                 const RelayKeys& keys);
void verifyRelay(const platform::Directory& bundle, const std::string& revision, const std::string& treeHash,
                 const RelayKeys& keys);

}  // namespace tarnwick
