// The window module's one export: the launcher executable loads this module only to show a
// window, and calls this with its launcher (app/window_module.hpp).
#include <type_traits>
#include <utility>

#include "app/window/shell.hpp"
#include "app/window_module.hpp"

extern "C" [[noreturn]] __attribute__((visibility("default"))) void tarnwick_run_window_mode(
    tarnwick::app::Launcher* launcher);

void tarnwick_run_window_mode(tarnwick::app::Launcher* launcher) {
    tarnwick::window::runWindowMode(std::move(*launcher));
}

// The export's type is the one the launcher calls it through.
static_assert(std::is_same_v<decltype(&tarnwick_run_window_mode), tarnwick::app::WindowModeEntry>);
