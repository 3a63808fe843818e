#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// What the publisher writes and the launcher reads below the update root: the names on the
// update host, the bundle's name, the key resources and the limits both sides hold to. A name
// changed here changes for both, so a publisher and a launcher of one build always agree.
namespace tarnwick::wire {

// The signed game manifest.
inline constexpr std::string_view manifestName = "manifest-v2.json";
// Chunk objects, each named by its digest: objects/<2 hex>/<digest>.bin.
inline constexpr std::string_view objectsFolder = "objects";
std::string objectFolder(std::string_view digest);  // objects/<2 hex>
std::string objectName(std::string_view digest);    // <digest>.bin
std::string objectPath(std::string_view digest);
// The signed launcher release record, and its archive releases/<digest>.zip.
inline constexpr std::string_view launcherRecordName = "manifest.json";
inline constexpr std::string_view launcherArchivesFolder = "releases";
std::string launcherArchiveName(std::string_view digest);  // <digest>.zip
std::string launcherArchivePath(std::string_view digest);
inline constexpr std::int64_t launcherArchiveLimit = 16'777'216;

// The game's bundle, the launcher's bundle and the launcher archive's one top-level folder.
inline constexpr std::string_view bundleName = "Tarnwick.app";
// Ed25519 public keys among a launcher bundle's resources: records and seals.
inline constexpr std::string_view updateKeyName = "update.pub";
inline constexpr std::string_view sealKeyName = "codesign.pub";
inline constexpr std::string_view updateKeyInBundle = "Contents/Resources/update.pub";

// Requests one launcher makes of the update host at once; the host and its edges are sized
// for it.
inline constexpr int requestsAtOnce = 6;

}  // namespace tarnwick::wire
