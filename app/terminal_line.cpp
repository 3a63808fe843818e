/*
 * Draws the live status line of a headless pass. show runs under one mutex and restarts its
 * measure whenever the phase text or total changes. It limits redraws to one per interval, except
 * for a new phase or a finished one, and derives the speed from bytes gained since the phase
 * began. statusLineText builds the text and fitToColumns cuts it to the width. showHandover ends
 * the line with a newline and clear erases it; both forget the last draw.
 */
#include "app/terminal_line.hpp"

#include <cmath>
#include <ostream>

#include "platform/byte_count.hpp"

namespace tarnwick::app {

namespace {

// Often enough to look alive, seldom enough that a fast download does not spend its time
// on the terminal.
constexpr auto redrawInterval = std::chrono::milliseconds(200);
// A speed measured over less than this is noise.
constexpr auto shortestMeasure = std::chrono::seconds(1);
// ANSI erase-to-end-of-line, so a shorter redraw leaves no tail of the longer text before it.
constexpr std::string_view eraseToEnd = "\x1b[K";
constexpr std::string_view gap = "  ";
constexpr std::int64_t secondsPerMinute = 60;
constexpr std::int64_t secondsPerHour = 3600;

// E.g. 59 gives "59 s left", 125 gives "2 min 5 s left", and 3725 gives "1 h 2 min left", with the
// seconds dropped past an hour.
std::string timeLeftText(std::int64_t seconds) {
    if (seconds < secondsPerMinute) return std::to_string(seconds) + " s left";
    if (seconds < secondsPerHour)
        return std::to_string(seconds / secondsPerMinute) + " min " + std::to_string(seconds % secondsPerMinute) +
               " s left";
    return std::to_string(seconds / secondsPerHour) + " h " +
           std::to_string(seconds % secondsPerHour / secondsPerMinute) + " min left";
}

// UTF-8 continuation bytes have the top bits 10; they never start a character.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string statusLineText(const PatchProgress& progress, std::optional<double> bytesPerSecond) {
    std::string text = progress.text;
    if (progress.total <= 0) return text;
    text += std::string(gap) + platform::fileStyleByteCount(progress.completed) + " of " +
            platform::fileStyleByteCount(progress.total);
    if (!bytesPerSecond || *bytesPerSecond <= 0.0) return text;
    text += std::string(gap) + platform::fileStyleByteCount(static_cast<std::int64_t>(*bytesPerSecond)) + "/s";
    const auto remaining = std::max<std::int64_t>(0, progress.total - progress.completed);
    // Rounded up: 10,000,000 bytes left at 4,000,000 bytes/s is 2.5, shown as 3 s.
    const auto seconds = static_cast<std::int64_t>(std::ceil(static_cast<double>(remaining) / *bytesPerSecond));
    return text + std::string(gap) + timeLeftText(seconds);
}

std::string fitToColumns(const std::string& text, std::size_t columns) {
    if (columns == 0) return text;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuationByte(text[i])) continue;
        // Stops before the character that would be number `columns`; with 5 columns, "abcdefg"
        // becomes "abcd".
        if (++characters == columns) return text.substr(0, i);
    }
    return text;
}

TerminalLine::TerminalLine(std::ostream& terminal, std::size_t columns, Now now)
    : terminal_(terminal), columns_(columns), now_(std::move(now)) {}

void TerminalLine::show(const PatchProgress& progress) {
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = now_();
    const bool newPhase = progress.text != phase_ || progress.total != phaseTotal_;
    if (newPhase) {
        phase_ = progress.text;
        phaseTotal_ = progress.total;
        phaseStartBytes_ = progress.completed;
        phaseStart_ = now;
    }
    const bool finished = progress.total > 0 && progress.completed >= progress.total;
    // Throttling skips only mid-phase reports; the first report of a phase and the one that
    // finishes it are always drawn, so the line never ends stale.
    if (!newPhase && !finished && lastDrawn_ && now - *lastDrawn_ < redrawInterval) return;
    std::optional<double> speed;
    const auto measured = now - phaseStart_;
    // No speed until a second has passed in the phase and bytes have grown since it began; e.g.
    // 3,000,000 bytes over 1.5 s gives 2,000,000 bytes/s.
    if (measured >= shortestMeasure && progress.completed > phaseStartBytes_)
        speed = static_cast<double>(progress.completed - phaseStartBytes_) /
                std::chrono::duration<double>(measured).count();
    draw(statusLineText(progress, speed));
    lastDrawn_ = now;
}

void TerminalLine::showHandover() {
    const std::lock_guard lock(mutex_);
    draw(std::string(handoverText));
    terminal_ << '\n' << std::flush;
    // With no last draw, a later clear writes nothing, so the handover line stays on screen.
    lastDrawn_.reset();
}

void TerminalLine::clear() {
    const std::lock_guard lock(mutex_);
    if (!lastDrawn_) return;
    terminal_ << '\r' << eraseToEnd << std::flush;
    lastDrawn_.reset();
}

void TerminalLine::draw(const std::string& text) {
    terminal_ << '\r' << fitToColumns(text, columns_) << eraseToEnd << std::flush;
}

}  // namespace tarnwick::app
