#include "platform/byte_count.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace tarnwick::platform {

namespace {

constexpr double unitStep = 1000.0;

struct Unit {
    std::string_view name;
    int decimals;
};

constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

// The value rounded to the unit's decimals, without trailing zero decimals.
std::string decimalText(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string shown = text;
    if (shown.find('.') != std::string::npos) {
        while (shown.back() == '0') shown.pop_back();
        if (shown.back() == '.') shown.pop_back();
    }
    return shown;
}

double roundedTo(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::string magnitudeText(std::uint64_t bytes) {
    if (bytes < unitStep) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    double value = static_cast<double>(bytes);
    for (const Unit& unit : units) {
        value /= unitStep;
        // Halves round away from zero; a value that rounds up to a thousand is shown in the
        // next unit ("1 MB", not "1000 KB").
        const double shown = roundedTo(value, unit.decimals);
        if (shown < unitStep || &unit == &units.back()) return decimalText(shown, unit.decimals) + " " + std::string(unit.name);
    }
    return {};
}

}  // namespace

std::string fileStyleByteCount(std::int64_t bytes) {
    if (bytes == 0) return "Zero KB";
    // The magnitude of the most negative count does not fit a signed value.
    const std::uint64_t magnitude =
        bytes < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
    return (bytes < 0 ? "-" : "") + magnitudeText(magnitude);
}

}  // namespace tarnwick::platform
