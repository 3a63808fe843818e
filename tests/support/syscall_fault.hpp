#pragma once
#include <functional>
#include <string>

namespace tarnwick::test {

// One system call that fails on purpose: `number` (a SYS_ constant) returns `error` whenever
// the descriptor in its argument `descriptorArgument` (0 for the first) names a path ending
// in `pathSuffix`. Calls on any other descriptor go through unchanged.
struct SyscallFault {
    long number = -1;
    unsigned descriptorArgument = 0;
    std::string pathSuffix;
    int error = 0;
};

// Runs `work` on a thread of its own on which `fault` holds, and returns how many calls it
// failed; whatever `work` throws is thrown again here. The calls are held by a seccomp
// filter and answered by this thread, so it works without privileges and touches no other
// thread of the process.
int runWithFault(const SyscallFault& fault, const std::function<void()>& work);

}  // namespace tarnwick::test
