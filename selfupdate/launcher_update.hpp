#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "net/transfer.hpp"
#include "platform/directory.hpp"
#include "update/patch_progress.hpp"

namespace tarnwick {

// The running launcher's own revision (TarnwickLauncherRevision of its bundle's
// Info.plist); absent when it runs from no bundle or the value is missing.
std::optional<std::string> runningLauncherRevision();

// Absent when the running launcher (of revision `ownRevision`) is the one the offered build
// names; otherwise the location of a verified launcher bundle of `revision`.
std::optional<std::filesystem::path> newerLauncher(std::int64_t sequence, const std::string& revision,
                                                   const std::optional<std::string>& ownRevision,
                                                   const platform::Directory& root, Transfer& http,
                                                   const ProgressCallback& status);

}  // namespace tarnwick
