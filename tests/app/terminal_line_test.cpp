/*
 * Tests the terminal status line. statusLineText joins a phase with its byte counts, speed and
 * time left, fitToColumns shortens text to a column count, and TerminalLine draws the result in
 * place with a carriage return and an erase-to-end-of-line sequence. A clock moved by the test
 * shows that a new phase and the final count are drawn at once, while updates arriving too soon
 * after the last drawing are held back. Clearing erases only a line that is still drawn, and a
 * handover message ends the line with a newline so it remains.
 */
#include "app/terminal_line.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/expect.hpp"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;

struct LineCase {
    const char* name;
    PatchProgress progress;
    std::optional<double> bytesPerSecond;
    std::string expected;
};

class LineText : public testing::TestWithParam<LineCase> {};

TEST_P(LineText, ShowsWhatIsKnown) {
    EXPECT_EQ(statusLineText(GetParam().progress, GetParam().bytesPerSecond), GetParam().expected);
}

// In seconds_left, 20 MB remain at 4 MB/s, giving 5 s. In minutes_left, 1 GB at 5 MB/s is 200 s,
// shown as 3 min 20 s. In hours_left, 10 GB at 1 MB/s is 10000 s, shown as 2 h 46 min with the
// seconds dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineText,
    testing::Values(
        LineCase{"phase_without_measure", {"Checking for updates\u2026", 0, 0}, 2e6, "Checking for updates\u2026"},
        LineCase{"no_speed_yet", {"Downloading", 1'500'000, 30'000'000}, std::nullopt, "Downloading  1.5 MB of 30 MB"},
        LineCase{"seconds_left", {"Downloading", 10'000'000, 30'000'000}, 4e6,
                 "Downloading  10 MB of 30 MB  4 MB/s  5 s left"},
        LineCase{"minutes_left", {"Downloading", 0, 1'000'000'000}, 5e6,
                 "Downloading  Zero KB of 1 GB  5 MB/s  3 min 20 s left"},
        LineCase{"hours_left", {"Downloading", 0, 10'000'000'000}, 1e6,
                 "Downloading  Zero KB of 10 GB  1 MB/s  2 h 46 min left"},
        LineCase{"done", {"Downloading", 30'000'000, 30'000'000}, 3e6, "Downloading  30 MB of 30 MB  3 MB/s  0 s left"}),
    test::RowName());

// Width 0 leaves the text whole; otherwise at most width minus one characters remain, keeping the
// last column free. The ellipsis counts as one character, so "Opening…" fits 9 columns.
TEST(FitToColumns, KeepsTheCursorOnItsLineCountingCharactersNotBytes) {
    EXPECT_EQ(fitToColumns("Checking", 0), "Checking");
    EXPECT_EQ(fitToColumns("Checking", 9), "Checking");
    EXPECT_EQ(fitToColumns("Checking", 5), "Chec");
    EXPECT_EQ(fitToColumns("Opening\u2026 game", 9), "Opening\u2026");
}

// A line on a fake terminal with a clock the test moves.
class Line : public testing::Test {
protected:
    std::ostringstream terminal;
    TerminalLine::Clock::time_point now{};
    // The clock reads the `now` member, so each test moves time by changing it.
    TerminalLine line{terminal, 80, [this] { return now; }};

    std::string drawn() {
        std::string text = terminal.str();
        terminal.str("");
        return text;
    }
};

// Speed is measured from the start of the phase. 4 MB after 2 s is 2 MB/s with 4 MB left, giving 2
// s, and 8 MB after 2.01 s shows as 4 MB/s.
TEST_F(Line, RedrawsInPlaceAtMostEveryFewTenthsOfASecondWithSpeedAndTimeLeft) {
    line.show({"Checking for updates\u2026", 0, 0});
    EXPECT_EQ(drawn(), "\rChecking for updates\u2026\x1b[K");
    line.show({"Downloading", 0, 8'000'000});
    EXPECT_EQ(drawn(), "\rDownloading  Zero KB of 8 MB\x1b[K") << "a new phase is shown at once";
    now += 100ms;
    line.show({"Downloading", 100'000, 8'000'000});
    EXPECT_EQ(drawn(), "") << "too soon after the last drawing";
    now += 1900ms;
    line.show({"Downloading", 4'000'000, 8'000'000});
    EXPECT_EQ(drawn(), "\rDownloading  4 MB of 8 MB  2 MB/s  2 s left\x1b[K");
    now += 10ms;
    line.show({"Downloading", 8'000'000, 8'000'000});
    EXPECT_EQ(drawn(), "\rDownloading  8 MB of 8 MB  4 MB/s  0 s left\x1b[K") << "the end is always shown";
    line.clear();
    EXPECT_EQ(drawn(), "\r\x1b[K");
    line.clear();
    EXPECT_EQ(drawn(), "") << "nothing left to erase";
}

TEST_F(Line, AHandoverIsSaidOnTheLineWhichIsThenFinished) {
    line.show({"Checking the launcher update\u2026", 0, 0});
    drawn();
    line.showHandover();
    EXPECT_EQ(drawn(), "\rA newer launcher is taking over\u2026\x1b[K\n");
    line.clear();
    EXPECT_EQ(drawn(), "") << "the finished line stays";
}

// Twelve columns leave eleven characters for the text before the erase sequence.
TEST(LineWidth, StaysWithinANarrowTerminal) {
    std::ostringstream terminal;
    TerminalLine line(terminal, 12, [] { return TerminalLine::Clock::time_point{}; });
    line.show({"Checking installed game files\u2026", 0, 0});
    EXPECT_EQ(terminal.str(), "\rChecking in\x1b[K");
}

}  // namespace
}  // namespace tarnwick::app
