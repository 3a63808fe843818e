#pragma once
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "launch/launch_grant.hpp"
#include "pass/update_game.hpp"

namespace tarnwick::app {

// The values the entry point decides once, before the first pass, and every pass reads.
struct Launcher {
    std::filesystem::path installationRoot;
    std::vector<std::string> args;  // the command line without the program path
    bool cli = false;               // headless: no window, a report instead of the game
    UpdateSettings update = UpdateSettings::launcherDefaults();
    LaunchOptions launch = LaunchOptions::launcherDefaults();
};

// The window as a pass reaches it from its worker thread: each call posts the work to the
// main thread's queue, in order, and returns at once.
class WindowQueue {
public:
    virtual ~WindowQueue() = default;
    virtual void postUpdate(PatchProgress progress) = 0;
    // Shows the failure with a retry that starts a new pass.
    virtual void postFailure(std::string message) = 0;
};

// What a headless pass shows while it runs, on a terminal only: one line redrawn in place.
// Without a terminal there is none, and a headless pass prints only its report or failure.
class StatusLine {
public:
    virtual ~StatusLine() = default;
    // Any thread, any number of times.
    virtual void show(const PatchProgress& progress) = 0;
    // A newer launcher takes over: said on the line, which is then finished, so the newer
    // launcher's own line starts below it.
    virtual void showHandover() = 0;
    // Before the report or a failure is printed: the line is erased.
    virtual void clear() = 0;
};

inline constexpr std::string_view openingText = "Opening Tarnwick\u2026";

// One update-and-launch pass. Returns the status the process must end with (the headless
// report printed, the game opened, or a newer launcher's status), or none when a failure
// went to the window (which then offers a retry). Headless, failures are printed on `err`
// and give status 1. `window` is null in headless mode; `line` is null in window mode and
// when standard error is no terminal.
[[nodiscard]] std::optional<int> runPass(const Launcher& launcher, WindowQueue* window, StatusLine* line,
                                         std::ostream& out, std::ostream& err);

}  // namespace tarnwick::app
