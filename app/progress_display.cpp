/*
 * Turns a byte count and its total into the window's bar value and counter text.
 */
#include "app/progress_display.hpp"

#include <algorithm>

#include "platform/byte_count.hpp"

namespace tarnwick::app {

namespace {

constexpr double fullBar = 100.0;
constexpr std::string_view middleDot = " \u00b7 ";

}  // namespace

double barValue(std::int64_t completed, std::int64_t total) {
    if (total <= 0) return 0.0;
    const double fraction = static_cast<double>(completed) / static_cast<double>(total);
    // E.g. 41 of 100 gives 41.0, 150 of 100 is capped at 100, and -5 of 100 gives 0.
    return fraction < 0.0 ? 0.0 : fullBar * std::min(fraction, 1.0);
}

std::string counterText(std::int64_t completed, std::int64_t total) {
    if (total <= 0) return {};
    // The percentage is truncated, so 999 of 1000 shows 99% and not 100%.
    return platform::fileStyleByteCount(completed) + " / " + platform::fileStyleByteCount(total) +
           std::string(middleDot) + std::to_string(static_cast<int>(barValue(completed, total))) + "%";
}

}  // namespace tarnwick::app
