/*
 * Runs the launch service as a child process for tests. The constructor writes the shared test
 * server certificate and key into dir, then tries up to five times to start the child. start()
 * takes a fresh free port and spawns the service with its stdout on a pipe. It counts the start as
 * good only when the first line announces where the service listens. Because the certificate is
 * the one HttpsServer uses, clients trust it through testCertificates().caPem. The destructor
 * terminates and reaps the child.
 */
#include "tests/support/launch_service.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "platform/unique_fd.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/https_server.hpp"

extern char** environ;

namespace tarnwick::test {

namespace {

constexpr int startAttempts = 5;  // another process may take the free port first

}  // namespace

LaunchServiceProcess::LaunchServiceProcess(const std::filesystem::path& dir, std::int64_t sequence)
    : LaunchServiceProcess(dir, std::vector<std::string>{"--sequence", std::to_string(sequence)}) {}

LaunchServiceProcess::LaunchServiceProcess(const std::filesystem::path& dir, const std::vector<std::string>& buildArgs) {
    writeFile(dir / "launch-service.pem", pemOf(testCertificates().serverCertificate));
    // The private key is readable by its owner only.
    writeFile(dir / "launch-service.key", pemOf(testCertificates().serverKey), 0600);
    for (int attempt = 0; attempt < startAttempts; ++attempt)
        if (start(dir, buildArgs)) return;
    // Reached only after every attempt has failed.
    throw std::runtime_error("the launch service did not start");
}

// waitpid after SIGTERM reaps the child, so no zombie is left behind.
LaunchServiceProcess::~LaunchServiceProcess() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

std::string LaunchServiceProcess::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Ready when the service says where it listens; gone when its port was taken.
bool LaunchServiceProcess::start(const std::filesystem::path& dir, const std::vector<std::string>& buildArgs) {
    // Each attempt takes a new port, because another process may have grabbed the last one between
    // freePort and the child's bind.
    port_ = freePort();
    std::vector<std::string> args{TARNWICK_TEST_LAUNCH_SERVICE,
                                  "--listen", "127.0.0.1",
                                  "--port", std::to_string(port_),
                                  "--certificate", (dir / "launch-service.pem").string(),
                                  "--key", (dir / "launch-service.key").string()};
    args.insert(args.end(), buildArgs.begin(), buildArgs.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which stay alive until the spawn is done.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int output[2];
    // Both ends are close-on-exec. The dup2 onto stdout makes a descriptor without that flag, so
    // the child keeps only its stdout.
    if (::pipe2(output, O_CLOEXEC) != 0) return false;
    platform::UniqueFd reader(output[0]);
    platform::UniqueFd writer(output[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end right away; otherwise read would never see end-of-file if the
    // child exited early.
    writer.reset();
    if (spawned != 0) return false;
    std::string line;
    char c = 0;
    while (::read(reader.get(), &c, 1) == 1 && c != '\n') line += c;  // blocks until the line or its exit
    // Only the prefix is checked. Otherwise the child is killed and reaped, and false lets the
    // constructor retry.
    if (line.starts_with("launch service on ")) {
        pid_ = pid;
        return true;
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

}  // namespace tarnwick::test
