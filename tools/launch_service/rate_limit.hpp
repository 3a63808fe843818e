#pragma once
#include <chrono>
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace tarnwick::launch_service {

// How many launch requests each client address may make: ten a minute, in a window that
// opens with the address's first request. Every request counts, refused ones included, and
// only against its own sender, so nobody's bad requests use up anyone else's launches.
// At most `trackedAddresses` windows are kept; a flood of new addresses pushes out the
// oldest windows instead of growing the table.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t requestsPerWindow = 10;
    static constexpr Clock::duration window = std::chrono::minutes(1);
    static constexpr std::size_t trackedAddresses = 4096;

    // Counts a request from `address` at `now`; false when its window is already full.
    bool admits(const std::string& address, Clock::time_point now);

    // How many addresses have a window open.
    [[nodiscard]] std::size_t tracked() const noexcept { return windows_.size(); }

private:
    struct Window {
        Clock::time_point opened;
        std::size_t requests = 0;
    };

    void forgetClosedWindows(Clock::time_point now);
    void forgetOldest();

    std::unordered_map<std::string, Window> windows_;
    std::list<std::string> byAge_;  // addresses, the oldest window first
};

}  // namespace tarnwick::launch_service
