/*
 * Derives update-host paths from digest text. An object path is the objects folder, a subfolder
 * named by the digest's first two characters, then the digest plus ".bin". A launcher archive path
 * is the releases folder, then the digest plus ".zip".
 */
#include "wire/update_host.hpp"

namespace tarnwick::wire {

namespace {

constexpr std::string_view objectSuffix = ".bin";
constexpr std::string_view archiveSuffix = ".zip";
// Objects are spread over folders named by their digest's first two characters.
constexpr std::size_t objectFolderDigits = 2;

// Always joins with '/', whatever the local platform's separator.
std::string joined(std::string_view folder, std::string_view name) {
    std::string path(folder);
    path += '/';
    path += name;
    return path;
}

}  // namespace

// A digest shorter than two characters gives a subfolder of all it has; substr from zero never
// throws.
std::string objectFolder(std::string_view digest) { return joined(objectsFolder, digest.substr(0, objectFolderDigits)); }

std::string objectName(std::string_view digest) { return std::string(digest) + std::string(objectSuffix); }

// For example, digest "ab12" gives "objects/ab/ab12.bin".
std::string objectPath(std::string_view digest) { return joined(objectFolder(digest), objectName(digest)); }

std::string launcherArchiveName(std::string_view digest) { return std::string(digest) + std::string(archiveSuffix); }

std::string launcherArchivePath(std::string_view digest) {
    return joined(launcherArchivesFolder, launcherArchiveName(digest));
}

}  // namespace tarnwick::wire
