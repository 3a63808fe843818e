#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/transfer.hpp"
#include "platform/directory.hpp"
#include "selfupdate/relay.hpp"
#include "update/patch_progress.hpp"

namespace tarnwick {

// The running launcher's own revision (TarnwickLauncherRevision of its bundle's
// Info.plist); absent when it runs from no bundle or the value is missing.
std::optional<std::string> runningLauncherRevision();

// Absent when the running launcher (of `ownRevision`) is the one the offered build names.
// Otherwise a verified launcher bundle of `revision`: a cached one in v2/engines that still
// verifies, or one fetched from the signed launcher release below `channel`, checked,
// unpacked in a staging directory, verified and moved into the cache. `root` is the
// installation root, open; `rootPath` the path it was opened by.
std::optional<std::filesystem::path> newerLauncher(std::int64_t sequence, const std::string& revision,
                                                   const std::optional<std::string>& ownRevision,
                                                   const platform::Directory& root,
                                                   const std::filesystem::path& rootPath, Transfer& http,
                                                   const ProgressCallback& status, const std::string& channel,
                                                   const RelayKeys& keys);

// Hands over to the launcher bundle `app` with the running launcher's arguments: headless,
// it runs as a child sharing the standard streams and its exit status is returned; with a
// window, it is started as a new instance and 0 is returned.
int runNewerLauncher(const std::filesystem::path& app, const std::vector<std::string>& arguments, bool cli);

}  // namespace tarnwick
