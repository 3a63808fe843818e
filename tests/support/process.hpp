#pragma once
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::test {

struct ProcessResult {
    // How the child ended: on its own, or killed by the harness when its deadline passed.
    enum class Ending { finished, killedAtDeadline };
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
    Ending ending = Ending::finished;
};

// Runs a program to completion with the given arguments, capturing both output streams.
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {});

// The same for a program that must not block: a child still running when `limit` has
// passed is killed and reported as such, so a regression fails the test instead of hanging
// the suite. The harness waits on the child's pidfd, never in a sleep.
ProcessResult runProcessWithin(std::chrono::seconds limit, const std::filesystem::path& program,
                               const std::vector<std::string>& args);

}  // namespace tarnwick::test
