/*
 * Tests barValue and counterText, which turn a completed and a total byte count into a bar
 * percentage clamped to 0 to 100 and a counter text. The rows show that a total of zero or below
 * gives a zero bar and an empty counter. They show that the percent in the text is truncated, not
 * rounded. They also show that the counter shows a completed value outside the total as it is,
 * while both the bar and the percent stay clamped, up to the int64 extremes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "app/progress_display.hpp"

namespace tarnwick::app {
namespace {

// The int64 extremes exercise both functions at the edges of their input range.
constexpr auto largest = std::numeric_limits<std::int64_t>::max();
constexpr auto smallest = std::numeric_limits<std::int64_t>::min();

struct ReportCase {
    const char* name;
    std::int64_t completed;
    std::int64_t total;
    double bar;
    const char* counter;
};

class Report : public testing::TestWithParam<ReportCase> {};

TEST_P(Report, ClampsTheBarAndTruncatesThePercent) {
    EXPECT_DOUBLE_EQ(barValue(GetParam().completed, GetParam().total), GetParam().bar);
    EXPECT_EQ(counterText(GetParam().completed, GetParam().total), GetParam().counter);
}

// In truncated_not_rounded, 999 of 1000 is 99.9 on the bar but 99% in the text. In one_of_largest,
// the bar is 100 divided by the largest int64, far below 1, so the text shows 0%.
INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    testing::Values(
        ReportCase{"nothing_to_measure", 0, 0, 0.0, ""},
        ReportCase{"negative_total", 5, -1, 0.0, ""},
        ReportCase{"smallest_total", 5, smallest, 0.0, ""},
        ReportCase{"half", 1'500'000, 3'000'000, 50.0, "1.5 MB / 3 MB \u00b7 50%"},
        ReportCase{"none_yet", 0, 3'000'000, 0.0, "Zero KB / 3 MB \u00b7 0%"},
        ReportCase{"truncated_not_rounded", 999, 1000, 99.9, "999 bytes / 1 KB \u00b7 99%"},
        ReportCase{"beyond_total_shown_unclamped", 4'000'000, 3'000'000, 100.0, "4 MB / 3 MB \u00b7 100%"},
        ReportCase{"negative_completed", -1'500'000, 3'000'000, 0.0, "-1.5 MB / 3 MB \u00b7 0%"},
        ReportCase{"largest_values", largest, largest, 100.0, "9.22 EB / 9.22 EB \u00b7 100%"},
        ReportCase{"smallest_completed", smallest, 1, 0.0, "-9.22 EB / 1 byte \u00b7 0%"},
        ReportCase{"largest_completed_of_one", largest, 1, 100.0, "9.22 EB / 1 byte \u00b7 100%"},
        ReportCase{"one_of_largest", 1, largest, 100.0 / static_cast<double>(largest), "1 byte / 9.22 EB \u00b7 0%"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tarnwick::app
