#pragma once
#include <sys/types.h>

#include <functional>
#include <string>

#include "tests/support/https_server.hpp"

namespace tarnwick::bench {

// A local HTTPS server in a child process of its own, so that the benchmark process's peak
// memory is the client's alone. `configure` sets up its routes in the child; the server is
// stopped when this object goes away (and never outlives the benchmark).
class ServerProcess {
public:
    explicit ServerProcess(const std::function<void(test::HttpsServer&)>& configure);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    [[nodiscard]] std::string url(const std::string& path) const { return base_ + path; }

private:
    pid_t child_ = -1;
    std::string base_;
};

}  // namespace tarnwick::bench
