#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tarnwick {

// Where and how the launch request goes. The launcher always uses launcherDefaults(); tests
// point it at a local server and shorten the limits.
struct LaunchOptions {
    std::string endpoint;                                              // https://<launch host>/api/game/launch
    std::string extraCaPem;                                            // test and demo builds only
    std::chrono::milliseconds withoutData{std::chrono::seconds(10)};  // longest wait for more data
    std::chrono::milliseconds whole{std::chrono::seconds(15)};        // the whole exchange

    static LaunchOptions launcherDefaults();
};

// Asks the launch service for a one-time grant for build `sequence` and starts a new
// instance of the verified game with "--", "--beta", "--party-guest" and the grant in
// TARNWICK_LAUNCH_GRANT. The grant is never printed, logged or stored by the launcher.
void launchVerifiedGame(const std::filesystem::path& game, std::int64_t sequence,
                        const LaunchOptions& options = LaunchOptions::launcherDefaults());

}  // namespace tarnwick
