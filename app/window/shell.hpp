#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/driver.hpp"

namespace tarnwick::window {

class LauncherWindow;

// Runs the update-and-launch passes of one launcher process: each on a worker thread of its
// own, its window work posted to the main thread's event queue in order and never awaited.
// A pass that ends with a status hands it to `end`; the launcher passes platform::endProcess.
class Shell {
public:
    using Ending = std::function<void(int status)>;

    // `window` is null in headless mode; otherwise it must outlive the shell.
    Shell(app::Launcher launcher, LauncherWindow* window, Ending end);
    ~Shell();  // waits for the passes it started
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Starts one pass and returns at once. Main thread only; the window's retry calls it.
    void startUpdate();

private:
    class Queue;

    const app::Launcher launcher_;
    const Ending end_;
    std::unique_ptr<Queue> queue_;
    std::vector<std::thread> passes_;
};

// The window mode as a process: a QApplication with the window, the first pass started, the
// event loop run on the calling (main) thread. Ends the process; closing the window ends it
// with status 0. The headless mode needs none of this (app::runHeadless).
[[noreturn]] void runWindowMode(app::Launcher launcher);

}  // namespace tarnwick::window
