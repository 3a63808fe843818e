// Proxies from the environment, as curl takes them: the fetcher (in a child process, so each
// run sees exactly the environment given) reaches the server through a real proxy, is kept
// from it by no_proxy, and still checks the server at the tunnel's end against its own trust.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/temporary_directory.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick {
namespace {

// A file that cannot be opened reads as empty; the readiness check in Tinyproxy tests that the log
// exists first.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Debian's tinyproxy on a free port of 127.0.0.1, in the foreground, logging every request.
class Tinyproxy {
public:
    // Listens only on loopback, and LogLevel Info makes the proxy write one CONNECT line per
    // tunnel, which the tests search for.
    explicit Tinyproxy(const std::filesystem::path& dir) : log_(dir / "tinyproxy.log") {
        const std::filesystem::path configuration = dir / "tinyproxy.conf";
        test::writeFile(configuration, "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" +
                                           log_.string() + "\"\nLogLevel Info\nMaxClients 20\n");
        // "-d" keeps the proxy in the foreground, so it remains the tracked background process;
        // "-c" selects the configuration written just above.
        process_ = std::make_unique<test::BackgroundProcess>("/usr/bin/tinyproxy",
                                                             std::vector<std::string>{"-d", "-c", configuration.string()});
        // Ready once the log reports "Accepting connections"; otherwise ready() stays false and
        // the test prints the log.
        ready_ = test::waitUntil(
            [&] { return std::filesystem::exists(log_) && log().find("Accepting connections") != std::string::npos; },
            dir, process_->pid());
    }

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    [[nodiscard]] std::string log() const { return readText(log_); }

private:
    // port_ is declared first, so freePort() has already run when the constructor body builds the
    // configuration from it.
    int port_ = test::freePort();
    std::filesystem::path log_;
    std::unique_ptr<test::BackgroundProcess> process_;
    bool ready_ = false;
};

// An intercepting proxy: it answers one CONNECT as a proxy should, then joins the tunnel to
// a server of its own choosing, which presents a certificate for the same host from a CA
// the fetcher does not trust.
class InterceptingProxy {
public:
    InterceptingProxy() {
        server_.Get("/beta/mac/record.json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{\"forged\":true}", "application/json");
        });
        // The impostor server takes a free loopback port and serves on its own thread.
        serverPort_ = server_.bind_to_any_port("127.0.0.1");
        serverThread_ = std::thread([this] { server_.listen_after_bind(); });
        // sin_port is zero from the value-initialisation, so the kernel picks a port, and
        // getsockname reads it back into port_.
        listening_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_.get(), 4) != 0 ||
            ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the intercepting proxy could not listen");
        port_ = ntohs(address.sin_port);
        // Accepts and relays a single client only.
        relay_ = std::thread([this] { relayOneTunnel(); });
    }

    ~InterceptingProxy() {
        ::shutdown(listening_.get(), SHUT_RDWR);
        relay_.join();
        server_.stop();
        serverThread_.join();
    }

    [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Atomic because the relay thread sets it while the test reads it.
    [[nodiscard]] bool tunnelled() const { return tunnelled_; }

private:
    void relayOneTunnel() {
        const platform::UniqueFd client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // accept4 fails once the destructor has shut the socket down, and the relay then ends
        // without ever tunnelling.
        if (!client) return;
        std::string request;
        char buffer[16384];
        // Reads until the blank line that ends the request headers.
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::read(client.get(), buffer, sizeof buffer);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        if (!request.starts_with("CONNECT ")) return;
        const platform::UniqueFd upstream(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connects to its own impostor server whatever host the CONNECT named.
        address.sin_port = htons(static_cast<std::uint16_t>(serverPort_));
        if (::connect(upstream.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        constexpr std::string_view established = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (::write(client.get(), established.data(), established.size()) != static_cast<ssize_t>(established.size()))
            return;
        // Set only once the client has been told the tunnel is established, so the test knows the
        // fetch reached the impostor.
        tunnelled_ = true;
        pollfd ends[2] = {{client.get(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
        // Copies bytes in both directions until one side closes or a write comes up short.
        while (::poll(ends, 2, -1) > 0) {
            for (int from = 0; from < 2; ++from) {
                if (ends[from].revents == 0) continue;
                const ssize_t got = ::read(ends[from].fd, buffer, sizeof buffer);
                if (got <= 0 || ::write(ends[1 - from].fd, buffer, static_cast<std::size_t>(got)) != got) return;
            }
        }
    }

    // Declared before server_, so the certificate and key exist when server_ is built from them.
    test::TestCertificates impostor_;  // a CA of its own, a certificate for 127.0.0.1
    httplib::SSLServer server_{impostor_.serverCertificate, impostor_.serverKey};
    int serverPort_ = 0;
    std::thread serverThread_;
    platform::UniqueFd listening_;
    int port_ = 0;
    std::atomic<bool> tunnelled_{false};
    std::thread relay_;
};

class ProxyFromTheEnvironment : public testing::Test {
protected:
    test::HttpsServer server;
    platform::TemporaryDirectory dir{"proxy"};
    std::filesystem::path caFile = dir / "ca.pem";

    void SetUp() override {
        server.routes().Get("/beta/mac/record.json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{}", "application/json");
        });
        server.start();
        test::writeFile(caFile, server.caPem());
    }

    std::string serverAddress() const {
        const std::string url = server.url("/");
        return url.substr(std::string("https://").size(), url.size() - std::string("https://").size() - 1);
    }

    test::ProcessResult fetch(const std::vector<std::string>& environment) {
        // The CA file lets the probe trust the test server at the end of the tunnel.
        return test::runProcess(TARNWICK_TEST_NET_PROBE, {"get", server.url("/beta/mac/record.json"), caFile.string()},
                                environment);
    }
};

TEST_F(ProxyFromTheEnvironment, FetchesThroughTheProxyUnlessNoProxyNamesTheHost) {
    const Tinyproxy proxy(dir.path());
    ASSERT_TRUE(proxy.ready()) << proxy.log();
    const std::string tunnel = "CONNECT " + serverAddress();
    struct Row {
        const char* name;
        std::vector<std::string> environment;
        bool throughProxy;
    };
    // Both spellings of the proxy variable are honoured, and no_proxy bypasses the proxy only when
    // it lists the host or is "*".
    for (const Row& row : {Row{"lower_case", {"https_proxy=" + proxy.url()}, true},
                           Row{"upper_case", {"HTTPS_PROXY=" + proxy.url()}, true},
                           Row{"no_proxy_names_the_host", {"https_proxy=" + proxy.url(), "no_proxy=localhost,127.0.0.1"}, false},
                           Row{"NO_PROXY_star", {"https_proxy=" + proxy.url(), "NO_PROXY=*"}, false},
                           Row{"no_proxy_names_another", {"https_proxy=" + proxy.url(), "no_proxy=example.org"}, true}}) {
        // Only the log text written after this snapshot is searched, so earlier rows cannot count.
        const std::string logBefore = proxy.log();
        const auto fetched = fetch(row.environment);
        EXPECT_EQ(fetched.status, 0) << row.name << ": " << fetched.out << fetched.err;
        const bool tunnelled = proxy.log().find(tunnel, logBefore.size()) != std::string::npos;
        EXPECT_EQ(tunnelled, row.throughProxy) << row.name << ": " << proxy.log();
    }
}

TEST_F(ProxyFromTheEnvironment, AProxyPresentingItsOwnCertificateForTheHostIsRefused) {
    const InterceptingProxy proxy;
    const auto fetched = fetch({"https_proxy=" + proxy.url()});
    // The tunnel was made, so the refusal has to come from the certificate check and not from the
    // connection.
    EXPECT_TRUE(proxy.tunnelled());
    EXPECT_EQ(fetched.status, 1);
    EXPECT_EQ(fetched.out, "The certificate of " + serverAddress() + " is not trusted.\n");
}

TEST_F(ProxyFromTheEnvironment, AProxyThatCannotBeReachedIsSaidInOurWords) {
    // Nothing listens on that free port, and the probe has to report the server's address, not the
    // proxy's.
    const auto fetched = fetch({"https_proxy=http://127.0.0.1:" + std::to_string(test::freePort())});
    EXPECT_EQ(fetched.status, 1);
    EXPECT_EQ(fetched.out, "Cannot connect to " + serverAddress() + ".\n");
}

}  // namespace
}  // namespace tarnwick
