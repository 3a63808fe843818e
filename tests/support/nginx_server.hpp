#pragma once
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/temporary_directory.hpp"

namespace tarnwick::test {

// Debian's nginx serving a folder over HTTPS on 127.0.0.1, as a child process of the test
// with its own prefix, configuration and certificate (the tests' CA), on a free port. The
// folder is served at /beta/mac/, the update root. Stopped by its PID when it goes away.
class NginxServer {
public:
    // A fixed port and certificate, for a launcher built to trust that CA on that port.
    struct Identity {
        int port = 0;
        std::string certificatePem;
        std::string keyPem;
        std::string caPem;
    };

    // Writes the server block for a port and the certificate and key files nginx is given;
    // without one, the folder is served plainly at /beta/mac/.
    using ServerBlock = std::function<std::string(int port, const std::filesystem::path& certificate,
                                                  const std::filesystem::path& key)>;

    explicit NginxServer(const std::filesystem::path& site);
    NginxServer(const std::filesystem::path& site, Identity identity, ServerBlock serverBlock = {});
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;
    ~NginxServer();

    [[nodiscard]] std::string updateRoot() const;  // https://127.0.0.1:<port>/beta/mac/
    [[nodiscard]] const std::string& caPem() const;
    [[nodiscard]] int port() const noexcept { return port_; }

    struct Request {
        std::string uri;
        int status = 0;
        long long bodyBytes = 0;
        std::string cacheStatus;  // a caching edge's HIT, MISS, ...; empty where none is logged
    };
    // Every request answered so far, from the access log ("URI STATUS BYTES [CACHE-STATUS]"
    // a line), in order.
    [[nodiscard]] std::vector<Request> requests() const;
    // Where the access log is written, to wait on its changes.
    [[nodiscard]] const std::filesystem::path& logDirectory() const noexcept { return prefix_.path(); }
    // The chunk-object requests among them.
    [[nodiscard]] std::vector<Request> objectRequests() const;

private:
    bool start();
    void stop() noexcept;

    platform::TemporaryDirectory prefix_{"nginx"};
    std::filesystem::path site_;
    bool fixedPort_ = false;
    ServerBlock serverBlock_;
    std::string caPem_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace tarnwick::test
