/*
 * Builds per-release paths under v2/releases by joining the identity and the bundle name with '/'.
 */
#include "update/layout.hpp"

namespace tarnwick::layout {

std::string releaseDirectory(std::string_view identity) { return std::string(releases) + "/" + std::string(identity); }

std::string releaseBundle(std::string_view identity) {
    return releaseDirectory(identity) + "/" + std::string(bundleName);
}

}  // namespace tarnwick::layout
