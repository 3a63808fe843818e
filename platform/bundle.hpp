#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarnwick::platform {

// The application bundle of the running executable: the directory two levels above it
// when the executable lies in <bundle>/Contents/MacOS/. Absent for an unbundled binary.
std::optional<std::filesystem::path> runningBundle();

// <running bundle>/Contents/Resources/<name>, whether or not the file exists; absent when
// the process does not run from a bundle (it then has no resources at all).
std::optional<std::filesystem::path> launcherResource(std::string_view name);

// The bundle that contains `executable`, under the same rule as runningBundle.
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

// The per-user application data folder: $XDG_DATA_HOME when set and absolute, otherwise
// $HOME/.local/share (HOME from the password database when unset). Absent when neither exists.
std::optional<std::filesystem::path> applicationSupport();

}  // namespace tarnwick::platform
