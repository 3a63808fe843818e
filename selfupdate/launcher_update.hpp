#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/transfer.hpp"
#include "platform/directory.hpp"
#include "selfupdate/relay.hpp"
#include "records/patch_progress.hpp"

namespace tarnwick {

// Whether this run may hand over to another launcher. One started by a handover may not: a
// build that needs yet another launcher means the releases are changing under it, and two
// launchers handing over to each other would never stop.
enum class Handover { allowed, forbidden };

// The environment variable by which a launcher that hands over marks its successor. Being
// set can only forbid a further handover; nothing else reads it.
inline constexpr const char* handedOverVariable = "TARNWICK_HANDED_OVER";

// How this launcher was started, from the marker in its environment. The marker is taken
// out of the environment, so the game this launcher opens never inherits it. For the entry
// point, once, before any other thread runs.
Handover takeHandoverMarker();

// The running launcher, as far as handing over is concerned.
struct RunningLauncher {
    std::optional<std::string> revision;  // its own TarnwickLauncherRevision
    Handover handover = Handover::allowed;
};

// The running launcher's own revision (TarnwickLauncherRevision of its bundle's
// Info.plist); absent when it runs from no bundle or the value is missing.
std::optional<std::string> runningLauncherRevision();

// Absent when the running launcher is the one the offered build names. Otherwise a verified
// launcher bundle of `revision`: a cached one in v2/engines that still verifies, or one
// fetched from the signed launcher release below `channel`, checked, unpacked in a staging
// directory, verified and moved into the cache; or, when the running launcher may not hand
// over, the failure that the releases are changing. `root` is the installation root, open;
// `rootPath` the path it was opened by.
std::optional<std::filesystem::path> newerLauncher(std::int64_t sequence, const std::string& revision,
                                                   const RunningLauncher& running,
                                                   const platform::Directory& root,
                                                   const std::filesystem::path& rootPath, net::Transfer& http,
                                                   const ProgressCallback& status, const std::string& channel,
                                                   const Keys& keys);

// Hands over to the launcher bundle `app` with the running launcher's arguments, marked as
// started by a handover: headless, it runs as a child sharing the standard streams and its
// exit status is returned; with a window, it is started as a new instance and 0 is returned.
int runNewerLauncher(const std::filesystem::path& app, const std::vector<std::string>& arguments, bool cli);

}  // namespace tarnwick
