#pragma once

namespace tarnwick::platform {

// Ends the process now with `status`, from any thread: the standard streams are flushed and
// nothing else runs (no exit handlers, no static destructors), so a pass that ends the
// launcher cannot race the event loop or another thread's use of shared libraries.
[[noreturn]] void endProcess(int status);

}  // namespace tarnwick::platform
