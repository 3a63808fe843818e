#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::platform {

// CFBundleIdentifier of <bundle>/Contents/Info.plist (XML or binary). Absent when there is
// no Info.plist, it is not a regular file (never read through a link), it cannot be read or
// parsed, or the identifier is missing or not text.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);

// CFBundleExecutable of <bundle>/Contents/Info.plist, under the same rules.
std::optional<std::string> bundleExecutable(const std::filesystem::path& bundle);

}  // namespace tarnwick::platform
