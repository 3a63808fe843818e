#pragma once
#include <optional>
#include <string>

namespace tarnwick::platform {

// Ends the process now with `status`, from any thread: the standard streams are flushed and
// nothing else runs (no exit handlers, no static destructors), so a pass that ends the
// launcher cannot race the event loop or another thread's use of shared libraries.
[[noreturn]] void endProcess(int status);

// Takes `name` out of this process's environment, so that nothing the process starts
// inherits it: its value when it was set. The environment belongs to the whole process, so
// this is for the entry point, before any other thread runs.
std::optional<std::string> takeEnvironmentVariable(const char* name);

}  // namespace tarnwick::platform
