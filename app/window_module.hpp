#pragma once
#include <iosfwd>

#include "app/driver.hpp"

namespace tarnwick::app {

// The window lives in a module of its own inside the launcher bundle and is loaded only when
// a window is shown: a headless pass or a verification mode never maps the toolkit's
// libraries, which hold about 12 MB resident before any work.
//
// The module exports this function (see window/module_entry.cpp); it takes the launcher
// over, runs the window mode and ends the process.
inline constexpr char windowModeEntry[] = "tarnwick_run_window_mode";
using WindowModeEntry = void (*)(Launcher* launcher);

// Loads the running bundle's window module and hands the launcher to it. Returns only when
// the module cannot be loaded, with the process status, after saying so on `err`.
int runWindowModule(Launcher launcher, std::ostream& err);

}  // namespace tarnwick::app
