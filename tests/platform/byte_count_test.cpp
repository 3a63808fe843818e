/*
 * Checks the text shown for a signed 64-bit byte count. Units are decimal, in steps of 1000.
 * Counts below 1000 appear as exact bytes, with "byte" for one, and kilobytes appear as whole
 * numbers. Megabytes get one decimal and larger units get two, with trailing zeros dropped, and
 * negatives mirror positives.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "platform/byte_count.hpp"

namespace tarnwick::platform {
namespace {

struct ByteCountCase {
    const char* name;
    std::int64_t bytes;
    const char* shown;
};

class FileStyle : public testing::TestWithParam<ByteCountCase> {};

TEST_P(FileStyle, ShowsDecimalUnits) { EXPECT_EQ(fileStyleByteCount(GetParam().bytes), GetParam().shown); }

constexpr auto largest = std::numeric_limits<std::int64_t>::max();
constexpr auto smallest = std::numeric_limits<std::int64_t>::min();

// The unit follows the rounded value: 999,600 bytes is 999.6 KB, which rounds to 1000 KB and so
// shows as "1 MB". Zero is "Zero KB" rather than bytes. int64 min, whose magnitude int64 cannot
// hold as a positive value, must still show as "-9.22 EB".
INSTANTIATE_TEST_SUITE_P(
    Cases, FileStyle,
    testing::Values(ByteCountCase{"zero", 0, "Zero KB"}, ByteCountCase{"one_byte", 1, "1 byte"},
                    ByteCountCase{"bytes", 532, "532 bytes"}, ByteCountCase{"most_bytes", 999, "999 bytes"},
                    ByteCountCase{"one_kilobyte", 1000, "1 KB"}, ByteCountCase{"kilobytes_round", 1500, "2 KB"},
                    ByteCountCase{"kilobytes_half_rounds_up", 2500, "3 KB"},
                    ByteCountCase{"kilobytes_rounding_to_a_megabyte", 999'600, "1 MB"},
                    ByteCountCase{"megabytes_one_decimal", 1'500'000, "1.5 MB"},
                    ByteCountCase{"whole_megabytes", 3'000'000, "3 MB"},
                    ByteCountCase{"megabytes_rounded", 12'345'678, "12.3 MB"},
                    ByteCountCase{"megabytes_rounding_to_whole", 1'960'000, "2 MB"},
                    ByteCountCase{"gigabytes_two_decimals", 1'234'567'890, "1.23 GB"},
                    ByteCountCase{"gigabytes_trailing_zero_dropped", 1'200'000'000, "1.2 GB"},
                    ByteCountCase{"terabytes", 4'560'000'000'000, "4.56 TB"},
                    ByteCountCase{"largest", largest, "9.22 EB"},
                    ByteCountCase{"negative", -1'500'000, "-1.5 MB"}, ByteCountCase{"minus_one", -1, "-1 byte"},
                    ByteCountCase{"smallest", smallest, "-9.22 EB"}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tarnwick::platform
