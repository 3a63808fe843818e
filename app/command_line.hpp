#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app {

enum class Mode { verifyManifest, verifyRelease, verifyPatch, headless, window, refused, help, version };

struct CommandLine {
    Mode mode = Mode::window;
    // Set only for "--check-only --installation-root /absolute/path", used unchanged.
    std::optional<std::filesystem::path> installationRoot;
};

inline constexpr std::string_view usageLine =
    "Usage: TarnwickLauncher --check-only [--installation-root /absolute/path]";
inline constexpr std::string_view defaultRootName = "Tarnwick Beta";

// What "--help" prints on standard output: every mode the launcher has.
inline constexpr std::string_view helpText =
    "Usage: TarnwickLauncher [--check-only [--installation-root /absolute/path]]\n"
    "       TarnwickLauncher --verify-manifest MANIFEST\n"
    "       TarnwickLauncher --verify-release RELEASE ARCHIVE\n"
    "       TarnwickLauncher --verify-patch MANIFEST BUNDLE\n"
    "       TarnwickLauncher --help | --version\n"
    "\n"
    "Keeps Tarnwick installed exactly as its publisher signed it, then starts it.\n"
    "\n"
    "  (no arguments)       open the launcher window: update, verify and start the game\n"
    "  --check-only         update and verify the game without starting it, then print\n"
    "                       the build, the bytes downloaded and reused, and where it is\n"
    "  --installation-root  the folder the game is kept in (with --check-only; by default\n"
    "                       \"Tarnwick Beta\" in your application data folder)\n"
    "  --verify-manifest    check a signed manifest\n"
    "  --verify-release     check a signed release record and its archive\n"
    "  --verify-patch       check an exported game bundle against a signed manifest\n"
    "  -h, --help           show this text\n"
    "  --version            show the launcher's version and revision\n";

// What "--version" prints on standard output: the version and the revision that the
// launcher's update compares with the one a game build names.
[[nodiscard]] std::string versionText();

// Decides the mode from the arguments (without the program path). Only the first argument
// selects a mode; the verification modes check their own argument counts later.
CommandLine parseCommandLine(const std::vector<std::string>& args);

[[nodiscard]] inline bool isVerificationMode(Mode mode) {
    return mode == Mode::verifyManifest || mode == Mode::verifyRelease || mode == Mode::verifyPatch;
}

}  // namespace tarnwick::app
