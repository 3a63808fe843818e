#pragma once
#include <atomic>
#include <memory>
#include <set>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace tarnwick::test {

// A CA and a server certificate for 127.0.0.1 and localhost, made fresh for each run.
struct TestCertificates {
    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    std::string caPem;
    X509* serverCertificate = nullptr;
    EVP_PKEY* serverKey = nullptr;
};

// A port on 127.0.0.1 the kernel has just handed out as free.
int freePort();

// PEM text of a certificate or a private key.
std::string pemOf(X509* certificate);
std::string pemOf(EVP_PKEY* key);

// The process-wide test certificates (generating keys is slow; they are made once).
const TestCertificates& testCertificates();

// A real HTTPS server on 127.0.0.1 with a port of its own; tests script it through
// routes(). It counts requests and the most that were in flight at once (each handler
// that wants to be counted holds a Visit for its duration) and the connections it saw.
class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();

    httplib::Server& routes() { return *server_; }
    void start();
    [[nodiscard]] std::string url(const std::string& path) const;
    [[nodiscard]] const std::string& caPem() const { return testCertificates().caPem; }

    class Visit {
    public:
        Visit(HttpsServer& server, const httplib::Request& request);
        ~Visit();

    private:
        HttpsServer& server_;
    };

    [[nodiscard]] int requests() const { return requests_; }
    [[nodiscard]] int mostInFlight() const { return mostInFlight_; }
    [[nodiscard]] std::size_t connections() const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::atomic<int> inFlight_{0};
    std::atomic<int> mostInFlight_{0};
    mutable std::mutex mutex_;
    std::set<std::string> connections_;
};

// gzip of `bytes` (for Content-Encoding: gzip bodies).
std::string gzip(const std::string& bytes);

}  // namespace tarnwick::test
