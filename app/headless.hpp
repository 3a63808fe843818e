#pragma once
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

#include "pass/update_game.hpp"

namespace tarnwick::app {

// The two-line report of a headless pass that ended with the verified game.
void printReport(const InstalledGame& game, std::ostream& out);

// "--check-only": one update pass over the root; the report on `out` and status 0, or the
// failure's description on `err` and status 1. When the build needs a newer launcher, that
// launcher runs with the same `arguments` and its status is returned.
int runHeadless(const std::filesystem::path& installationRoot, const std::vector<std::string>& arguments,
                std::ostream& out, std::ostream& err, const UpdateSettings& settings = UpdateSettings::launcherDefaults());

}  // namespace tarnwick::app
