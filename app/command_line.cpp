/*
 * Turns the argument list into a mode and, for a headless pass only, an explicit installation
 * root. The first argument is checked against the verification names and then the information
 * names. Anything else falls to the headless-or-window decision, where a stray
 * "--installation-root" or any extra headless argument is refused. versionText builds the version
 * output from the build settings.
 */
#include "app/command_line.hpp"

#include <algorithm>

#include "build_settings.hpp"

namespace tarnwick::app {

namespace {

std::optional<Mode> verificationModeNamed(std::string_view first) {
    if (first == "--verify-manifest") return Mode::verifyManifest;
    if (first == "--verify-release") return Mode::verifyRelease;
    if (first == "--verify-patch") return Mode::verifyPatch;
    return std::nullopt;
}

std::optional<Mode> informationModeNamed(std::string_view first) {
    if (first == "--help" || first == "-h") return Mode::help;
    if (first == "--version") return Mode::version;
    return std::nullopt;
}

bool isExplicitRoot(const std::vector<std::string>& args) {
    // Needs exactly three arguments, e.g. "--check-only --installation-root /games/t"; a relative
    // root such as "games/t" fails the leading '/' test.
    return args.size() == 3 && args[1] == "--installation-root" && args[2].starts_with('/');
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    if (!args.empty()) {
        if (const auto mode = verificationModeNamed(args.front())) return {*mode, std::nullopt};
        if (const auto mode = informationModeNamed(args.front())) return {*mode, std::nullopt};
    }
    const bool headless = !args.empty() && args.front() == "--check-only";
    if (headless && isExplicitRoot(args)) return {Mode::headless, std::filesystem::path(args[2])};
    const bool mentionsRoot = std::find(args.begin(), args.end(), "--installation-root") != args.end();
    // For example, "--check-only extra" and "--installation-root /x" alone are both refused, while
    // an empty list gives the window.
    if (mentionsRoot || (headless && args.size() > 1)) return {Mode::refused, std::nullopt};
    return {headless ? Mode::headless : Mode::window, std::nullopt};
}

std::string versionText() {
    return "TarnwickLauncher " + std::string(settings::launcherVersion) + "\nLauncher revision " +
           std::string(settings::launcherRevision) + "\n";
}

}  // namespace tarnwick::app
