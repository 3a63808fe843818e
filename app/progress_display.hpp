#pragma once
#include <cstdint>
#include <string>

namespace tarnwick::app {

// What the window shows for bytes `completed` of `total`; both may hold any value a report
// carries. The bar lies within 0 to 100: 0 for a negative fraction, full once completed
// reaches total.
[[nodiscard]] double barValue(std::int64_t completed, std::int64_t total);

// "12.3 MB / 30 MB · 41%": both counts as given (not clamped), the bar value truncated.
// Empty when `total` is 0 or less: such a report has no measure.
[[nodiscard]] std::string counterText(std::int64_t completed, std::int64_t total);

}  // namespace tarnwick::app
