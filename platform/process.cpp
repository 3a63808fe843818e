/*
 * Ends the process at once and removes environment variables once they are read.
 */
#include "platform/process.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tarnwick::platform {

void endProcess(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

std::optional<std::string> takeEnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied first, because unsetenv may release the storage that value points into.
    std::string taken(value);
    ::unsetenv(name);
    return taken;
}

}  // namespace tarnwick::platform
