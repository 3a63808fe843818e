/*
 * Names each path the updater uses below the installation root, all relative and joined with '/'.
 * Everything except the legacy record lies under v2. The bundle name comes from the wire layer,
 * and releaseDirectory and releaseBundle build per-release paths from these names.
 */
#pragma once
#include <string>
#include <string_view>

#include "wire/update_host.hpp"

namespace tarnwick::layout {

// Where everything lives below the installation root.
inline constexpr std::string_view state = "v2";
inline constexpr std::string_view lock = "v2/update.lock";
inline constexpr std::string_view currentRecord = "v2/current.json";
inline constexpr std::string_view releases = "v2/releases";
inline constexpr std::string_view partialObjects = "v2/partial-objects";
inline constexpr std::string_view acceptedSequence = "v2/accepted-sequence";
// The only record at the root itself rather than under v2.
inline constexpr std::string_view legacyRecord = "current.json";
inline constexpr std::string_view stagePrefix = ".stage-";
inline constexpr std::string_view bundleName = wire::bundleName;
inline constexpr std::string_view releaseRecord = "release.json";

// v2/releases/<identity>, and the game bundle in it.
std::string releaseDirectory(std::string_view identity);
std::string releaseBundle(std::string_view identity);

}  // namespace tarnwick::layout
