/*
 * Runs one update pass and turns its outcome into the process's status. runPass relays each
 * progress report to whichever of the window queue and the status line is present, and hands the
 * result of updateGame to finish. It catches any exception: headless, the exception becomes status
 * 1 on err; with a window, it is posted as a failure and no status is returned. finish either
 * hands over to a newer launcher, prints the headless report, or opens the verified game.
 */
#include "app/driver.hpp"

#include <ostream>
#include <variant>

#include "app/headless.hpp"
#include "selfupdate/launcher_update.hpp"

namespace tarnwick::app {

namespace {

constexpr int statusSuccess = 0;
constexpr int statusFailure = 1;

// Acts on a verified outcome; returns the process's status.
int finish(const Launcher& launcher, WindowQueue* window, StatusLine* line, const PatchResult& result,
           std::ostream& out, std::ostream& err) {
    if (const auto* newer = std::get_if<NewerLauncher>(&result)) {
        if (line) line->showHandover();
        // Both streams are flushed before the newer launcher runs, so this launcher's buffered
        // output comes out ahead of the newer launcher's own.
        out << std::flush;
        err << std::flush;
        return runNewerLauncher(newer->bundle, launcher.args, launcher.cli);
    }
    const auto& game = std::get<InstalledGame>(result);
    if (launcher.cli) {
        if (line) line->clear();
        printReport(game, out);
        return statusSuccess;
    }
    if (window) window->postUpdate({std::string(openingText), 0, 0});
    launchVerifiedGame(game.bundle, game.sequence, launcher.launch);
    return statusSuccess;
}

}  // namespace

std::optional<int> runPass(const Launcher& launcher, WindowQueue* window, StatusLine* line, std::ostream& out,
                           std::ostream& err) {
    try {
        // The same relay serves window mode, headless with a terminal and headless without one;
        // each null target is skipped.
        const ProgressCallback relay = [window, line](const PatchProgress& progress) {
            if (window) window->postUpdate(progress);
            if (line) line->show(progress);
        };
        return finish(launcher, window, line, updateGame(launcher.installationRoot, relay, launcher.update), out, err);
    } catch (const std::exception& failure) {
        if (!window) {
            if (line) line->clear();
            err << failure.what() << '\n' << std::flush;
            return statusFailure;
        }
        window->postFailure(failure.what());
        return std::nullopt;
    }
}

}  // namespace tarnwick::app
