// TarnwickLauncher: keeps the installed Tarnwick game exactly as the publisher signed it.
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/verification_modes.hpp"
#include "app/window/shell.hpp"
#include "platform/bundle.hpp"
#include "platform/memory.hpp"
#include "selfupdate/launcher_update.hpp"

namespace {

constexpr int statusFailure = 1;
constexpr int statusRefused = 2;

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    platform::keepLargeFreedBlocks();
    const Handover handover = takeHandoverMarker();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const app::CommandLine commandLine = app::parseCommandLine(args);
    if (app::isVerificationMode(commandLine.mode)) return app::runVerificationMode(args, std::cout, std::cerr);
    if (commandLine.mode == app::Mode::refused) {
        std::cerr << app::usageLine << '\n';
        return statusRefused;
    }
    const auto support = platform::applicationSupport();
    if (!support) {
        std::cerr << "Tarnwick could not find your application data folder (set HOME).\n";
        return statusFailure;
    }
    const std::filesystem::path installationRoot =
        commandLine.installationRoot.value_or(*support / app::defaultRootName);
    app::Launcher launcher{installationRoot, args, commandLine.mode == app::Mode::headless};
    launcher.update.handover = handover;
    window::runUpdatingMode(std::move(launcher));
}
