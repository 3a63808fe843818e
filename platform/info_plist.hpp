#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory.hpp"

namespace tarnwick::platform {

// Where a bundle keeps its property list, and the largest one the launcher reads.
inline constexpr std::string_view infoPlistPath = "Contents/Info.plist";
inline constexpr std::size_t infoPlistReadCap = 4u << 20;

// The bounds on what the property-list parser is given: the objects it would build (a
// binary list's shared references count once per reference, since the parser copies them)
// and how deeply they nest. Real Info.plists stay far below both.
struct PlistLimits {
    static constexpr std::uint64_t maxObjects = 100'000;
    static constexpr std::uint64_t maxNesting = 64;
};

// A top-level text value of a property list (XML or binary) held in memory. Absent when
// the bytes are not a property list whose root is a dictionary, exceed PlistLimits, or the
// key is missing or not text.
std::optional<std::string> plistString(std::span<const std::uint8_t> bytes, const char* key);

// The bytes of <bundle>/Contents/Info.plist, read once beneath the bundle without following
// a link; absent when it is missing, not a regular file, unreadable or over the cap.
std::optional<std::vector<std::uint8_t>> readInfoPlist(const Directory& bundle);

// A top-level text value of the bundle's Info.plist, under the rules above.
std::optional<std::string> bundleString(const Directory& bundle, const char* key);

// CFBundleExecutable of the bundle's Info.plist, under the rules above.
std::optional<std::string> bundleExecutable(const std::filesystem::path& bundle);

}  // namespace tarnwick::platform
