#pragma once
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::test {

// tarnwick-launch-service as a child process of the test, granting launches of build
// `sequence` on a free port with the tests' certificate (trusted through
// testCertificates().caPem). Ready once constructed; stopped when it goes away.
class LaunchServiceProcess {
public:
    LaunchServiceProcess(const std::filesystem::path& dir, std::int64_t sequence);
    // The build given otherwise: `buildArgs` such as {"--published", DIR, "--update-key", FILE}.
    LaunchServiceProcess(const std::filesystem::path& dir, const std::vector<std::string>& buildArgs);
    LaunchServiceProcess(const LaunchServiceProcess&) = delete;
    LaunchServiceProcess& operator=(const LaunchServiceProcess&) = delete;
    ~LaunchServiceProcess();

    [[nodiscard]] int port() const noexcept { return port_; }
    [[nodiscard]] std::string url(const std::string& path) const;  // https://127.0.0.1:<port><path>

private:
    bool start(const std::filesystem::path& dir, const std::vector<std::string>& buildArgs);

    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tarnwick::test
