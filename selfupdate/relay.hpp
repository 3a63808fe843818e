#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/directory.hpp"
#include "records/public_key.hpp"
#include "tree/launcher_tree.hpp"

namespace tarnwick {

// Proves that `bundle` is the launcher the signed records announce: its tree digest is
// `treeHash`, its Info.plist names the game's identifier, "TarnwickLauncher" and
// `revision`, it carries the running launcher's update key (`keys.update`), and its seal verifies under
// `keys.seal`.
void verifyRelay(const std::filesystem::path& bundle, const std::string& revision, const std::string& treeHash,
                 const Keys& keys);
void verifyRelay(const platform::Directory& bundle, const std::string& revision, const std::string& treeHash,
                 const Keys& keys);

}  // namespace tarnwick
