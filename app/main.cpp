// TarnwickLauncher: keeps the installed Tarnwick game exactly as the publisher signed it.
#include <iostream>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "app/headless.hpp"
#include "app/terminal_line.hpp"
#include "app/verification_modes.hpp"
#include "app/window_module.hpp"
#include "platform/bundle.hpp"
#include "platform/memory.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "selfupdate/launcher_update.hpp"

namespace {

constexpr int statusSuccess = 0;
constexpr int statusFailure = 1;
// A refused command line ends with 2, distinct from a pass that failed with 1.
constexpr int statusRefused = 2;

// A person watching a terminal sees the pass as it goes; a script sees only the report.
int runHeadlessMode(const tarnwick::app::Launcher& launcher) {
    using namespace tarnwick;
    // Without a terminal on standard error no status line is drawn, so piped output holds only the
    // report or the failure.
    if (!platform::isTerminal(platform::StandardStream::error))
        return app::runHeadless(launcher, std::cout, std::cerr, nullptr);
    // The terminal's width bounds each redrawn line; a width of 0 leaves lines uncut.
    app::TerminalLine line(std::cerr, platform::terminalColumns(platform::StandardStream::error));
    return app::runHeadless(launcher, std::cout, std::cerr, &line);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tarnwick;
    platform::reuseFreedMemory();
    // Read once at start-up, it reaches every pass through launcher.update.handover.
    const Handover handover = takeHandoverMarker();
    // Drops argv[0], the program path, when it exists; with argc 0 the list is empty, which
    // parseCommandLine maps to window mode.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const app::CommandLine commandLine = app::parseCommandLine(args);
    // Verification modes get the raw arguments and check their own counts; they return before any
    // application data folder is looked up.
    if (app::isVerificationMode(commandLine.mode)) return app::runVerificationMode(args, std::cout, std::cerr);
    if (commandLine.mode == app::Mode::help) {
        std::cout << app::helpText << std::flush;
        return statusSuccess;
    }
    if (commandLine.mode == app::Mode::version) {
        std::cout << app::versionText() << std::flush;
        return statusSuccess;
    }
    if (commandLine.mode == app::Mode::refused) {
        std::cerr << app::usageLine << '\n';
        return statusRefused;
    }
    // Only the modes that update the game need the application data folder; help, version and a
    // refusal never reach this lookup.
    const auto support = platform::applicationSupport();
    if (!support) {
        std::cerr << "Tarnwick could not find your application data folder (set HOME).\n";
        return statusFailure;
    }
    // An explicit root is used as given; otherwise the root is "Tarnwick Beta" inside the
    // application data folder.
    const std::filesystem::path installationRoot =
        commandLine.installationRoot.value_or(*support / app::defaultRootName);
    app::Launcher launcher{installationRoot, args, commandLine.mode == app::Mode::headless};
    launcher.update.handover = handover;
    // Headless hands its pass's status to platform::endProcess, while window mode returns whatever
    // status runWindowModule gives.
    if (launcher.cli) platform::endProcess(runHeadlessMode(launcher));
    return app::runWindowModule(std::move(launcher), std::cerr);
}
