/*
 * Removes leftovers from the installation. removeStaleStages deletes staging folders named
 * .stage-<UUID> in v2. pruneInstallation removes every release that is not the offered one, not
 * the latest-created other one and not running, then every digest-named partial object. It
 * swallows every exception, so clean-up cannot fail a pass.
 */
#include "update/pruning.hpp"

#include <climits>
#include <optional>
#include <set>
#include <vector>

#include "platform/applications.hpp"
#include "platform/uuid.hpp"
#include "records/digest.hpp"
#include "update/layout.hpp"

namespace tarnwick {

void removeStaleStages(const platform::Directory& root) {
    for (const std::string& name : root.names(layout::state)) {
        if (!name.starts_with(layout::stagePrefix)) continue;
        // A name with the prefix but no UUID after it stays; removal results are ignored.
        if (!platform::isUuid(std::string_view(name).substr(layout::stagePrefix.size()))) continue;
        (void)root.removeTree(std::string(layout::state) + "/" + name);
    }
}

void pruneInstallation(const platform::Directory& root, const std::filesystem::path& rootPath,
                       const std::string& identity) noexcept {
    try {
        const std::set<std::filesystem::path> running = platform::runningApplicationBundles();
        std::vector<std::string> names;
        try {
            // An unreadable releases folder leaves the list empty, so only partial objects are
            // removed.
            names = root.names(layout::releases);
        } catch (...) {
        }
        // The one earlier release kept besides the offered one: the latest created.
        std::optional<std::string> kept;
        std::int64_t keptCreated = INT64_MIN;
        for (const std::string& name : names) {
            if (!isDigest(name) || name == identity) continue;
            // A missing creation time counts as the oldest possible.
            const std::int64_t created = root.creationTime(layout::releaseDirectory(name)).value_or(INT64_MIN);
            // Strictly greater keeps the first listed among equal times; for 5, 9, 9 the first 9
            // is kept.
            if (!kept || created > keptCreated) {
                kept = name;
                keptCreated = created;
            }
        }
        for (const std::string& name : names) {
            if (!isDigest(name) || name == identity || name == kept) continue;
            // A release whose standardized bundle path is among the running applications is kept.
            if (running.contains(platform::standardizedBundle(rootPath / layout::releaseBundle(name)))) continue;
            (void)root.removeTree(layout::releaseDirectory(name));
        }
        std::vector<std::string> objects;
        try {
            objects = root.names(layout::partialObjects);
        } catch (...) {
        }
        // Every digest-named partial object is removed, whichever releases stay.
        for (const std::string& name : objects)
            if (isDigest(name)) (void)root.removeTree(std::string(layout::partialObjects) + "/" + name);
    } catch (...) {  // clean-up never fails a pass; a later one removes what is left
    }
}

}  // namespace tarnwick
