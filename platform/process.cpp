#include "platform/process.hpp"

#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace tarnwick::platform {

void endProcess(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    _exit(status);
}

}  // namespace tarnwick::platform
