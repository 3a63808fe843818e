#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::test {

enum class ZipKind { file, directory, link };

struct ZipEntry {
    ZipEntry(std::string entryName, ZipKind entryKind = ZipKind::file, std::string entryContent = {},
             std::optional<unsigned> entryPermissions = std::nullopt)
        : name(std::move(entryName)), kind(entryKind), content(std::move(entryContent)),
          permissions(entryPermissions) {}

    std::string name;
    ZipKind kind = ZipKind::file;
    std::string content;                 // a file's bytes, or a link's text
    std::optional<unsigned> permissions;  // absent: 0755 for a directory, 0644 otherwise
};

// A zip archive holding exactly these entries, in this order, written by the same library
// that unpacks it.
std::vector<std::uint8_t> zipOf(const std::vector<ZipEntry>& entries);

}  // namespace tarnwick::test
