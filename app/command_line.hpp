#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app {

enum class Mode { verifyManifest, verifyRelease, verifyPatch, headless, window, refused };

struct CommandLine {
    Mode mode = Mode::window;
    // Set only for "--check-only --installation-root /absolute/path", used unchanged.
    std::optional<std::filesystem::path> installationRoot;
};

inline constexpr std::string_view usageLine =
    "Usage: TarnwickLauncher --check-only [--installation-root /absolute/path]";
inline constexpr std::string_view defaultRootName = "Tarnwick Beta";

// Decides the mode from the arguments (without the program path). Only the first argument
// selects a mode; the verification modes check their own argument counts later.
CommandLine parseCommandLine(const std::vector<std::string>& args);

[[nodiscard]] inline bool isVerificationMode(Mode mode) {
    return mode == Mode::verifyManifest || mode == Mode::verifyRelease || mode == Mode::verifyPatch;
}

}  // namespace tarnwick::app
