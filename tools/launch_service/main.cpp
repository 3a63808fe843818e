// tarnwick-launch-service: a small launch service for demos and tests, speaking the
// launcher's launch request. It hands out one-time grants for the current build and lets the
// game redeem each grant once.
//
//   tarnwick-launch-service --listen ADDRESS --port N --certificate PEM --key PEM
//                           (--published DIR --update-key update.pub | --sequence N)
//                           [--trusted-proxy ADDRESS]
//
// The current build is the one the published folder DIR offers: the sequence of its
// manifest-v2.json, read again whenever the file changes and trusted only once its signature
// verifies with the update key, so a publish needs no restart. --sequence N fixes it instead.
// Behind a proxy on --trusted-proxy (nginx from deploy/nginx/render.sh), requests from that
// address are counted against the client its X-Real-IP header names; nobody else's header counts.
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

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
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
#include "records/manifest.hpp"
#include "records/printable.hpp"
#include "records/public_key.hpp"
#include "tools/launch_service/rate_limit.hpp"
#include "tools/publish/signing_key.hpp"
#include "tools/publish/tool_files.hpp"
#include "wire/update_host.hpp"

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

// The build launches are granted for: fixed, or followed in a published folder.
class CurrentBuild {
public:
    explicit CurrentBuild(std::int64_t fixed) : fixed_(fixed) {}
    // The update key is read once, when the service starts, and refused then unless it is one.
    CurrentBuild(std::filesystem::path published, const std::filesystem::path& updateKey)
        : manifest_(std::move(published) / tarnwick::wire::manifestName),
          updateKey_(tarnwick::PublicKey::of(tarnwick::publish::loadPublicKey(updateKey))) {}

    // Absent when the folder offers no build whose signature verifies (launches are then refused).
    std::optional<std::int64_t> sequence() {
        if (manifest_.empty()) return fixed_;
        struct stat now {};
        if (::lstat(manifest_.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return std::nullopt;
        // Publishing replaces the record by a rename, so a new file has a new inode.
        if (known_ && now.st_ino == seen_.st_ino && now.st_dev == seen_.st_dev && now.st_size == seen_.st_size &&
            now.st_mtim.tv_sec == seen_.st_mtim.tv_sec && now.st_mtim.tv_nsec == seen_.st_mtim.tv_nsec)
            return sequence_;
        seen_ = now;
        known_ = true;
        sequence_ = verifiedSequence();
        return sequence_;
    }

private:
    std::optional<std::int64_t> verifiedSequence() const {
        try {
            const auto envelope = tarnwick::publish::readInput(
                tarnwick::publish::openInput(manifest_),
                static_cast<std::size_t>(tarnwick::manifestEnvelopeLimit), manifest_);
            return tarnwick::PatchManifest::read(envelope, updateKey_).manifest.sequence;
        } catch (const std::exception&) {
            return std::nullopt;  // unreadable, unsigned or invalid: no build to grant
        }
    }

    std::int64_t fixed_ = 0;
    std::filesystem::path manifest_;
    tarnwick::PublicKey updateKey_;
    bool known_ = false;
    struct stat seen_ {};
    std::optional<std::int64_t> sequence_;
};

class LaunchService {
public:
    LaunchService(CurrentBuild build, std::string trustedProxy)
        : build_(std::move(build)), trustedProxy_(std::move(trustedProxy)) {}

    void launch(const httplib::Request& request, httplib::Response& response) {
        const std::lock_guard lock(mutex_);
        if (!rate_.admits(clientOf(request), Clock::now())) return answer(response, 429);
        if (request.body.size() > largestBody) return answer(response, 413);
        simdjson::dom::parser parser;
        std::int64_t sequence = 0;
        if (request.get_header_value("Content-Type") != "application/json" ||
            parser.parse(request.body).get_object()["sequence"].get_int64().get(sequence) != simdjson::SUCCESS)
            return answer(response, 400);
        const std::optional<std::int64_t> current = build_.sequence();
        if (!current) return answer(response, 503);
        if (sequence < *current) return answer(response, 426);
        if (sequence > *current) return answer(response, 400);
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

    // The connection's own peer address; a header could name anybody, so only the trusted
    // proxy's X-Real-IP (which it sets from its own peer) is taken instead.
    std::string clientOf(const httplib::Request& request) const {
        if (!trustedProxy_.empty() && request.remote_addr == trustedProxy_ && request.has_header("X-Real-IP"))
            return request.get_header_value("X-Real-IP");
        return request.remote_addr;
    }

    std::mutex mutex_;
    CurrentBuild build_;
    std::string trustedProxy_;
    std::unordered_map<std::string, Clock::time_point> issued_;  // SHA-256 of a grant -> expiry
    tarnwick::launch_service::RateLimit rate_;
};

std::optional<std::string> optionalOption(int argc, char** argv, const std::string& name) {
    for (int i = 1; i + 1 < argc; i += 2)
        if (argv[i] == "--" + name) return argv[i + 1];
    return std::nullopt;
}

std::string option(int argc, char** argv, const std::string& name) {
    if (auto value = optionalOption(argc, argv, name)) return *value;
    throw std::invalid_argument("--" + name + " is required");
}

CurrentBuild currentBuildOf(int argc, char** argv) {
    if (const auto published = optionalOption(argc, argv, "published"))
        return CurrentBuild(*published, option(argc, argv, "update-key"));
    if (const auto fixed = optionalOption(argc, argv, "sequence")) return CurrentBuild(std::stoll(*fixed));
    throw std::invalid_argument("--published DIR with --update-key update.pub (or --sequence N) is required");
}

// Only SO_REUSEADDR (a restart may bind while old connections linger); the library's own
// SO_REUSEPORT would let a second service share a port that is already in use.
void exclusivePort(socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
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
    "Usage: tarnwick-launch-service --listen ADDRESS --port N --certificate PEM --key PEM\n"
    "                               (--published DIR --update-key update.pub | --sequence N)\n"
    "                               [--trusted-proxy ADDRESS]\n"
    "       tarnwick-launch-service --help | --version\n"
    "\n"
    "Hands out one-time launch grants over HTTPS (POST /api/game/launch) and lets the game\n"
    "redeem each grant once (POST /api/game/redeem). Grants expire after 60 seconds. The build\n"
    "granted for is the one the signed manifest-v2.json in DIR offers (read again whenever it\n"
    "changes), or build N. Behind a proxy at ADDRESS, the client it names in X-Real-IP counts.\n";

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
        LaunchService service(currentBuildOf(argc, argv), optionalOption(argc, argv, "trusted-proxy").value_or(""));
        server.set_payload_max_length(64 * 1024);
        server.set_socket_options(exclusivePort);
        server.Post("/api/game/launch", [&](const auto& request, auto& response) { service.launch(request, response); });
        server.Post("/api/game/redeem", [&](const auto& request, auto& response) { service.redeem(request, response); });
        running = &server;
        std::signal(SIGTERM, [](int) { running->stop(); });
        std::signal(SIGINT, [](int) { running->stop(); });
        const std::string address = option(argc, argv, "listen");
        const int port = std::stoi(option(argc, argv, "port"));
        if (!server.bind_to_port(address.c_str(), port))
            throw std::runtime_error("port " + std::to_string(port) + " on " + tarnwick::printableName(address) +
                                     " is already in use (or not ours to use); stop what listens there or choose "
                                     "another --port");
        std::cout << "launch service on https://" << tarnwick::printableName(address) << ":" << port << std::endl;
        server.listen_after_bind();
        return 0;
    } catch (const std::exception& failure) {
        std::cerr << "tarnwick-launch-service: " << failure.what() << "\n";
        return 1;
    }
}
