#pragma once
#include <iosfwd>

#include "app/driver.hpp"
#include "pass/update_game.hpp"

namespace tarnwick::app {

// The two-line report of a headless pass that ended with the verified game.
void printReport(const InstalledGame& game, std::ostream& out);

// "--check-only": one update pass over the launcher's root on the calling thread, with no
// toolkit and no event loop; the report on `out` and status 0, or the failure's description
// on `err` and status 1. When the build needs a newer launcher, that launcher runs with the
// same arguments and its status is returned. `line`, when standard error is a terminal,
// shows the pass as it goes.
int runHeadless(const Launcher& launcher, std::ostream& out, std::ostream& err, StatusLine* line);

}  // namespace tarnwick::app
