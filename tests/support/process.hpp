#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/temporary_directory.hpp"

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

// A program started without waiting for it, so that several run at once (players of one
// update host). finish() waits for it and collects what it wrote; one still running when
// the owner goes away is killed and reaped.
class BackgroundProcess {
public:
    BackgroundProcess(const std::filesystem::path& program, const std::vector<std::string>& args);
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    ProcessResult finish();

private:
    platform::TemporaryDirectory capture_{"tarnwick-capture"};
    std::filesystem::path program_;
    pid_t pid_ = -1;
};

}  // namespace tarnwick::test
