#pragma once
#include <filesystem>
#include <string>

#include "platform/directory.hpp"

namespace tarnwick {

// Removes v2/.stage-<UUID> directories left by earlier attempts.
void removeStaleStages(const platform::Directory& root);

// After a successful pass: removes releases that are neither offered, nor the one kept,
// nor running, and every digest-named partial object. Never fails.
void pruneInstallation(const platform::Directory& root, const std::filesystem::path& rootPath,
                       const std::string& identity) noexcept;

}  // namespace tarnwick
