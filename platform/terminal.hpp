#pragma once
#include <cstddef>

namespace tarnwick::platform {

enum class StandardStream { output, error };

// Whether the stream is a terminal a person watches (not a file, a pipe or /dev/null).
[[nodiscard]] bool isTerminal(StandardStream stream);

// The terminal's width in columns, or none when it does not say.
[[nodiscard]] std::size_t terminalColumns(StandardStream stream);

}  // namespace tarnwick::platform
