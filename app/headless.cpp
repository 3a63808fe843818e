/*
 * Prints the headless report and runs a headless pass on the calling thread.
 */
#include "app/headless.hpp"

#include <ostream>

#include "app/driver.hpp"

namespace tarnwick::app {

void printReport(const InstalledGame& game, std::ostream& out) {
    out << "Build: " << game.sequence << "  Downloaded: " << game.downloaded << " bytes  Reused: " << game.reused
        << " bytes\n"
        << "Ready: " << game.bundle.string() << '\n'
        << std::flush;
}

int runHeadless(const Launcher& launcher, std::ostream& out, std::ostream& err, StatusLine* line) {
    // With a null window, runPass returns a status on success and on failure, so the optional is
    // always set here.
    return *runPass(launcher, nullptr, line, out, err);
}

}  // namespace tarnwick::app
