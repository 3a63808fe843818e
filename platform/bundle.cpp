/*
 * Locates the bundle around the running executable, whose real path comes from /proc/self/exe, by
 * checking that the executable sits in Contents/MacOS, and builds resource paths from that bundle.
 * Separately, it picks the per-user data folder from XDG_DATA_HOME, HOME or the password database.
 */
#include "platform/bundle.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace tarnwick::platform {

std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path macos = executable.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    // Both names must match exactly: /apps/Game.app/Contents/MacOS/game gives /apps/Game.app,
    // while /usr/bin/game gives nothing.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    return contents.parent_path();
}

std::optional<std::filesystem::path> runningBundle() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return bundleOfExecutable(self);
}

std::optional<std::filesystem::path> launcherResource(std::string_view name) {
    const auto bundle = runningBundle();
    if (!bundle) return std::nullopt;
    return *bundle / "Contents" / "Resources" / name;
}

namespace {

std::optional<std::filesystem::path> homeDirectory() {
    // A relative HOME is ignored like a missing one. The password entry's strings go into the
    // 16384-byte buffer, and a failed or empty lookup gives nothing.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> applicationSupport() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') return data;
    const auto home = homeDirectory();
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

}  // namespace tarnwick::platform
