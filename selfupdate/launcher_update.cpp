#include "selfupdate/launcher_update.hpp"

#include "platform/bundle.hpp"
#include "platform/info_plist.hpp"
#include "records/patch_error.hpp"

namespace tarnwick {

std::optional<std::string> runningLauncherRevision() {
    const auto bundle = platform::runningBundle();
    if (!bundle) return std::nullopt;
    try {
        const auto plist = platform::readInfoPlist(platform::Directory::open(*bundle));
        return plist ? platform::plistString(*plist, "TarnwickLauncherRevision") : std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> newerLauncher(std::int64_t, const std::string& revision,
                                                   const std::optional<std::string>& ownRevision,
                                                   const platform::Directory&, Transfer&, const ProgressCallback&) {
    if (ownRevision && *ownRevision == revision) return std::nullopt;
    // Installing another launcher is not part of this build yet: never go on with a game
    // build that names a launcher other than this one.
    throw PatchError("This game build needs another Tarnwick launcher, which this launcher cannot install yet.");
}

}  // namespace tarnwick
