/*
 * Checks a per-address request limit against a clock that the test moves by hand. Each address
 * gets its own window of ten requests, which opens at its first request and lasts a minute. A
 * table holds at most trackedAddresses windows and forgets old ones when new addresses keep
 * arriving. Both tests measure every time from the clock's default time point.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/launch_service/rate_limit.hpp"

namespace tarnwick::launch_service {
namespace {

using namespace std::chrono_literals;

const RateLimit::Clock::time_point start{};

// Requests from `address` at `when` until one is refused; how many were admitted.
std::size_t admittedUntilRefused(RateLimit& limit, const std::string& address, RateLimit::Clock::time_point when) {
    std::size_t admitted = 0;
    while (limit.admits(address, when)) ++admitted;
    return admitted;
}

// The `n`th address of 10.0.0.0/8.
std::string addressNumber(std::size_t n) {
    return "10." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
}

TEST(RateLimit, EachAddressHasTenRequestsAMinuteOfItsOwn) {
    RateLimit limit;
    EXPECT_EQ(admittedUntilRefused(limit, "192.0.2.1", start), 10u);
    EXPECT_EQ(admittedUntilRefused(limit, "192.0.2.2", start + 1s), 10u) << "another address is not held back";
    EXPECT_FALSE(limit.admits("192.0.2.1", start + 59s));
    EXPECT_EQ(admittedUntilRefused(limit, "192.0.2.1", start + 60s), 10u) << "a new window a minute later";
    EXPECT_FALSE(limit.admits("192.0.2.2", start + 60s));
    // The second address opened its window at start + 1s, so at start + 60s only 59 seconds have
    // passed, and at start + 61s a full minute has.
    EXPECT_TRUE(limit.admits("192.0.2.2", start + 61s));
}

TEST(RateLimit, AFloodOfAddressesPushesOutTheOldestWindowsOnly) {
    RateLimit limit;
    EXPECT_EQ(admittedUntilRefused(limit, addressNumber(0), start), 10u);
    for (std::size_t n = 1; n < RateLimit::trackedAddresses; ++n) ASSERT_TRUE(limit.admits(addressNumber(n), start + 1s));
    EXPECT_EQ(limit.tracked(), RateLimit::trackedAddresses);
    EXPECT_FALSE(limit.admits(addressNumber(0), start + 1s)) << "a full table forgets nothing yet";

    for (std::size_t n = RateLimit::trackedAddresses; n < 3 * RateLimit::trackedAddresses; ++n)
        ASSERT_TRUE(limit.admits(addressNumber(n), start + 2s));
    EXPECT_EQ(limit.tracked(), RateLimit::trackedAddresses);
    const std::string newest = addressNumber(3 * RateLimit::trackedAddresses - 1);
    // The newest address already spent one request at start + 2s, so nine remain in its window.
    EXPECT_EQ(admittedUntilRefused(limit, newest, start + 2s), 9u) << "the newest windows are kept";
    EXPECT_TRUE(limit.admits(addressNumber(0), start + 2s)) << "the oldest window was forgotten";
}

}  // namespace
}  // namespace tarnwick::launch_service
