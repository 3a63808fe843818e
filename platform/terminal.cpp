/*
 * Maps the stream choice to its descriptor, then asks the kernel whether that descriptor is a
 * terminal and how wide it is.
 */
#include "platform/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace tarnwick::platform {

namespace {

int descriptorOf(StandardStream stream) { return stream == StandardStream::output ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

bool isTerminal(StandardStream stream) { return ::isatty(descriptorOf(stream)) == 1; }

std::size_t terminalColumns(StandardStream stream) {
    winsize size{};
    // Zero when the descriptor is not a terminal.
    if (::ioctl(descriptorOf(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

}  // namespace tarnwick::platform
