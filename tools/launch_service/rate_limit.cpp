#include "tools/launch_service/rate_limit.hpp"

namespace tarnwick::launch_service {

bool RateLimit::admits(const std::string& address, Clock::time_point now) {
    forgetClosedWindows(now);
    const auto found = windows_.find(address);
    if (found != windows_.end()) {
        if (found->second.requests >= requestsPerWindow) return false;
        ++found->second.requests;
        return true;
    }
    if (windows_.size() >= trackedAddresses) forgetOldest();
    byAge_.push_back(address);
    windows_.emplace(address, Window{now, 1});
    return true;
}

// Windows open in time order and are never reopened in place, so the closed ones are all
// at the front.
void RateLimit::forgetClosedWindows(Clock::time_point now) {
    while (!byAge_.empty() && now - windows_.at(byAge_.front()).opened >= window) forgetOldest();
}

void RateLimit::forgetOldest() {
    windows_.erase(byAge_.front());
    byAge_.pop_front();
}

}  // namespace tarnwick::launch_service
