#pragma once
#include <filesystem>
#include <iosfwd>

#include "update/update_game.hpp"

namespace tarnwick::app {

// The two-line report of a headless pass that ended with the verified game.
void printReport(const InstalledGame& game, std::ostream& out);

// "--check-only": one update pass over the root; the report on `out` and status 0, or the
// failure's description on `err` and status 1. A newer launcher's status is passed through.
int runHeadless(const std::filesystem::path& installationRoot, std::ostream& out, std::ostream& err,
                const UpdateSettings& settings = UpdateSettings::launcherDefaults());

}  // namespace tarnwick::app
