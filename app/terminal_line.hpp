#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>

#include "app/driver.hpp"

namespace tarnwick::app {

// The live line of a headless pass on a terminal: the phase, bytes done of total, the speed
// and the time left, redrawn in place ("\r", the text, erase to the end of the line).
class TerminalLine final : public StatusLine {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // `columns` is the terminal's width (0 when it did not say); the line stays within it.
    TerminalLine(std::ostream& terminal, std::size_t columns, Now now = Clock::now);

    void show(const PatchProgress& progress) override;
    void showHandover() override;
    void clear() override;

private:
    void draw(const std::string& text);

    std::mutex mutex_;
    std::ostream& terminal_;
    const std::size_t columns_;
    const Now now_;
    // The phase being measured: its text and total, and when and at which count it began.
    std::string phase_;
    std::int64_t phaseTotal_ = 0;
    std::int64_t phaseStartBytes_ = 0;
    Clock::time_point phaseStart_{};
    std::optional<Clock::time_point> lastDrawn_;
};

inline constexpr std::string_view handoverText = "A newer launcher is taking over\u2026";

// The text of the line for one report: the phase alone when it has no measure; otherwise
// "phase  12.3 MB of 30 MB", with "  4.1 MB/s  7 s left" once a speed is known.
[[nodiscard]] std::string statusLineText(const PatchProgress& progress, std::optional<double> bytesPerSecond);

// At most `columns` - 1 characters of `text` (UTF-8), so the cursor never wraps to a new
// line; all of it when the width is unknown (0).
[[nodiscard]] std::string fitToColumns(const std::string& text, std::size_t columns);

}  // namespace tarnwick::app
