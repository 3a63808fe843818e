#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/directory.hpp"
#include "tree/launcher_tree.hpp"

namespace tarnwick {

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
