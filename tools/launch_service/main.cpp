// tarnwick-launch-service: a small launch service for demos and tests, speaking the
// launcher's launch request. It hands out one-time grants for the current build and lets the
// game redeem each grant once.
//
//   tarnwick-launch-service --listen 127.0.0.1 --port N --certificate PEM --key PEM --sequence N
//
//   POST /api/game/launch   {"sequence":N}  ->  201 {"grant":"<43 characters>"}
//                           an older sequence -> 426, a newer one or a malformed body -> 400,
//                           a body over 256 bytes -> 413, more than 10 requests a minute from
//                           one client address -> 429
//   POST /api/game/redeem   {"grant":"..."} ->  200 once, then 409 (unknown, used or expired)
//
// Grants are kept only as their SHA-256 and expire after 60 seconds; none is ever printed.
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <simdjson.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "build_settings.hpp"
#include "platform/secret_buffer.hpp"
#include "records/digest.hpp"
#include "records/envelope.hpp"
#include "records/printable.hpp"
#include "tools/launch_service/rate_limit.hpp"
#include "tools/publish/tool_files.hpp"

namespace {

using Clock = tarnwick::launch_service::RateLimit::Clock;

constexpr std::size_t largestBody = 256;
constexpr std::size_t grantBytes = 32;  // 43 characters of unpadded Base64url
constexpr auto grantLifetime = std::chrono::seconds(60);
// A certificate chain or a key in PEM is a few KiB; anything larger is not one.
constexpr std::size_t largestPemFile = 65'536;

std::string newGrant() {
    unsigned char random[grantBytes];
    if (RAND_bytes(random, sizeof random) != 1) throw std::runtime_error("no randomness for a grant");
    std::string grant = tarnwick::encodeBase64({random, sizeof random});
    while (!grant.empty() && grant.back() == '=') grant.pop_back();
    for (char& c : grant) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return grant;
}

class LaunchService {
public:
    explicit LaunchService(std::int64_t sequence) : sequence_(sequence) {}

    void launch(const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(mutex_);
        // The connection's own peer address: a header could name anybody.
        if (!rate_.admits(request.remote_addr, Clock::now())) return answer(response, 429);
        if (request.body.size() > largestBody) return answer(response, 413);
        simdjson::dom::parser parser;
        std::int64_t sequence = 0;
        if (request.get_header_value("Content-Type") != "application/json" ||
            parser.parse(request.body).get_object()["sequence"].get_int64().get(sequence) != simdjson::SUCCESS)
            return answer(response, 400);
        if (sequence < sequence_) return answer(response, 426);
        if (sequence > sequence_) return answer(response, 400);
        const std::string grant = newGrant();
        issued_[tarnwick::patchDigest(grant)] = Clock::now() + grantLifetime;
        response.status = 201;
        response.set_content("{\"grant\":\"" + grant + "\"}", "application/json");
    }

    void redeem(const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(mutex_);
        if (request.body.size() > largestBody) return answer(response, 413);
        simdjson::dom::parser parser;
        std::string_view grant;
        if (parser.parse(request.body).get_object()["grant"].get_string().get(grant) != simdjson::SUCCESS)
            return answer(response, 400);
        const auto found = issued_.find(tarnwick::patchDigest(grant));
        const bool valid = found != issued_.end() && found->second > Clock::now();
        if (found != issued_.end()) issued_.erase(found);  // one use, whatever its outcome
        answer(response, valid ? 200 : 409);
    }

private:
    static void answer(httplib::Response& response, int status) {
        response.status = status;
        response.set_content("{}", "application/json");
    }

    std::mutex mutex_;
    std::int64_t sequence_;
    std::unordered_map<std::string, Clock::time_point> issued_;  // SHA-256 of a grant -> expiry
    tarnwick::launch_service::RateLimit rate_;
};

std::string option(int argc, char** argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; i += 2)
        if (argv[i] == "--" + name) return argv[i + 1];
    throw std::invalid_argument("--" + name + " is required");
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The certificate and key are read the way the publisher reads its inputs: regular files only,
// so a FIFO or a device in their place fails at once instead of blocking the service.
std::unique_ptr<X509, CertificateFree> certificateFrom(const std::string& path) {
    const std::vector<std::uint8_t> pem =
        tarnwick::publish::readInput(tarnwick::publish::openInput(path), largestPemFile, path);
    const std::unique_ptr<BIO, BioFree> source(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    std::unique_ptr<X509, CertificateFree> certificate(
        source ? PEM_read_bio_X509(source.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate) throw tarnwick::publish::refusalNaming(path, "holds no PEM certificate");
    return certificate;
}

std::unique_ptr<EVP_PKEY, KeyFree> keyFrom(const std::string& path) {
    tarnwick::platform::SecretBuffer pem(largestPemFile);
    tarnwick::publish::readSecretInput(tarnwick::publish::openInput(path), pem, path);
    const std::unique_ptr<BIO, BioFree> source(BIO_new_mem_buf(pem.c_str(), static_cast<int>(pem.size())));
    std::unique_ptr<EVP_PKEY, KeyFree> key(
        source ? PEM_read_bio_PrivateKey(source.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key) throw tarnwick::publish::refusalNaming(path, "holds no PEM private key");
    return key;
}

httplib::SSLServer* running = nullptr;

constexpr std::string_view helpText =
    "Usage: tarnwick-launch-service --listen ADDRESS --port N --certificate PEM --key PEM --sequence N\n"
    "       tarnwick-launch-service --help | --version\n"
    "\n"
    "Hands out one-time launch grants for build N over HTTPS (POST /api/game/launch) and lets\n"
    "the game redeem each grant once (POST /api/game/redeem). Grants expire after 60 seconds.\n";

// "--help" or "--version" as the first argument: what to print, if either.
std::optional<std::string> informationAsked(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    const std::string_view first = argv[1];
    if (first == "--help" || first == "-h") return std::string(helpText);
    if (first == "--version") return "tarnwick-launch-service " + std::string(tarnwick::settings::launcherVersion) + "\n";
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto information = informationAsked(argc, argv)) {
        std::cout << *information;
        return 0;
    }
    try {
        const auto certificate = certificateFrom(option(argc, argv, "certificate"));
        const auto key = keyFrom(option(argc, argv, "key"));
        httplib::SSLServer server(certificate.get(), key.get());  // takes its own references
        if (!server.is_valid()) throw std::runtime_error("the certificate or key could not be loaded");
        LaunchService service(std::stoll(option(argc, argv, "sequence")));
        server.set_payload_max_length(64 * 1024);
        server.Post("/api/game/launch", [&](const auto& request, auto& response) { service.launch(request, response); });
        server.Post("/api/game/redeem", [&](const auto& request, auto& response) { service.redeem(request, response); });
        running = &server;
        std::signal(SIGTERM, [](int) { running->stop(); });
        std::signal(SIGINT, [](int) { running->stop(); });
        const std::string address = option(argc, argv, "listen");
        const int port = std::stoi(option(argc, argv, "port"));
        if (!server.bind_to_port(address.c_str(), port)) throw std::runtime_error("port " + std::to_string(port) + " is taken");
        std::cout << "launch service on https://" << tarnwick::printableName(address) << ":" << port << " for build "
                  << tarnwick::printableName(option(argc, argv, "sequence")) << std::endl;
        server.listen_after_bind();
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "tarnwick-launch-service: " << failure.what() << "\n";
        return 1;
    }
}
