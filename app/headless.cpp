#include "app/headless.hpp"

#include <ostream>

namespace tarnwick::app {

namespace {

constexpr int statusSuccess = 0;
constexpr int statusFailure = 1;

}  // namespace

void printReport(const InstalledGame& game, std::ostream& out) {
    out << "Build: " << game.sequence << "  Downloaded: " << game.downloaded << " bytes  Reused: " << game.reused
        << " bytes\n"
        << "Ready: " << game.url.string() << '\n'
        << std::flush;
}

int runHeadless(const std::filesystem::path& installationRoot, std::ostream& out, std::ostream& err,
                const UpdateSettings& settings) {
    try {
        const PatchResult result = updateGame(installationRoot, [](const PatchProgress&) {}, settings);
        if (const auto* game = std::get_if<InstalledGame>(&result)) {
            printReport(*game, out);
            return statusSuccess;
        }
        // Handing over to a newer launcher arrives with the self-update; updateGame does
        // not return one before then.
        err << "A newer Tarnwick launcher is needed for this build.\n" << std::flush;
        return statusFailure;
    } catch (const std::exception& failure) {
        err << failure.what() << '\n' << std::flush;
        return statusFailure;
    }
}

}  // namespace tarnwick::app
