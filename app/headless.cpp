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

int runHeadless(const std::filesystem::path& installationRoot, const std::vector<std::string>& arguments,
                std::ostream& out, std::ostream& err, const UpdateSettings& settings) {
    Launcher launcher{installationRoot, arguments, true, settings};
    return *runPass(launcher, nullptr, out, err);
}

}  // namespace tarnwick::app
