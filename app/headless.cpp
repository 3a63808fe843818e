#include "app/headless.hpp"

#include <ostream>

#include "selfupdate/launcher_update.hpp"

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

int runHeadless(const std::filesystem::path& installationRoot, const std::vector<std::string>& arguments,
                std::ostream& out, std::ostream& err, const UpdateSettings& settings) {
    try {
        const PatchResult result = updateGame(installationRoot, [](const PatchProgress&) {}, settings);
        if (const auto* game = std::get_if<InstalledGame>(&result)) {
            printReport(*game, out);
            return statusSuccess;
        }
        out << std::flush;
        err << std::flush;
        return runNewerLauncher(std::get<NewerLauncher>(result).bundle, arguments, true);
    } catch (const std::exception& failure) {
        err << failure.what() << '\n' << std::flush;
        return statusFailure;
    }
}

}  // namespace tarnwick::app
