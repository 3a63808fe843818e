/*
 * Runs nginx as a test HTTPS file server. The constructor stores the site and identity, writes the
 * certificate and key under prefix_, and retries start() up to five times, throwing with the error
 * log if all fail. start() writes nginx.conf and spawns nginx with its standard streams on
 * /dev/null. The config holds either a default server that maps /beta/mac/ onto the site or a
 * caller's ServerBlock text. start() then waits until the port accepts a connection. requests()
 * and objectRequests() parse the access log written in the config's own format, and stop()
 * terminates and reaps.
 */
#include "tests/support/nginx_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/unique_fd.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace tarnwick::test {

namespace {

// posix_spawn does no PATH search, so the program path is absolute.
constexpr const char* nginxProgram = "/usr/sbin/nginx";
constexpr int startAttempts = 5;
// Each start attempt waits at most 30 seconds.
constexpr auto readyLimit = std::chrono::seconds(30);

// Succeeds once one loopback connect to the port works; the socket closes on return.
bool accepts(int port) {
    const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

NginxServer::NginxServer(const std::filesystem::path& site)
    : NginxServer(site, Identity{0, pemOf(testCertificates().serverCertificate), pemOf(testCertificates().serverKey),
                                 testCertificates().caPem}) {}

NginxServer::NginxServer(const std::filesystem::path& site, Identity identity, ServerBlock serverBlock)
    : site_(site.empty() ? site : std::filesystem::absolute(site)), fixedPort_(identity.port != 0), serverBlock_(std::move(serverBlock)),
      caPem_(std::move(identity.caPem)), port_(identity.port) {
    writeFile(prefix_ / "server.pem", identity.certificatePem);
    writeFile(prefix_ / "server.key", identity.keyPem, 0600);
    // Holds the *_temp_path directories the config names, so nginx needs no system directories.
    std::filesystem::create_directories(prefix_ / "temp");
    for (int attempt = 0; attempt < startAttempts; ++attempt)
        if (start()) return;
    // The error log's text goes into the exception to show why nginx failed.
    std::ifstream log(prefix_ / "error.log");
    std::stringstream text;
    text << log.rdbuf();
    throw std::runtime_error("nginx did not start: " + text.str());
}

NginxServer::~NginxServer() { stop(); }

bool NginxServer::start() {
    // With a fixed port, every retry reuses that port.
    if (!fixedPort_) port_ = freePort();
    const std::string p = prefix_.path().string();
    std::ofstream config(prefix_ / "nginx.conf");
    // daemon off and master_process off keep the spawned process as the server itself, so pid_
    // gets SIGTERM. The log format writes the three fields requests() reads. With alias,
    // /beta/mac/manifest-v2.json maps to site/manifest-v2.json.
    config << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << p << "/nginx.pid;\n"
           << "error_log " << p << "/error.log warn;\n"
           << "events { worker_connections 256; }\n"
           << "http {\n"
           << "  log_format tarnwick '$request_uri $status $body_bytes_sent';\n"
           << "  access_log " << p << "/access.log tarnwick;\n"
           << "  client_body_temp_path " << p << "/temp/body;\n  proxy_temp_path " << p << "/temp/proxy;\n"
           << "  fastcgi_temp_path " << p << "/temp/fastcgi;\n  uwsgi_temp_path " << p << "/temp/uwsgi;\n"
           << "  scgi_temp_path " << p << "/temp/scgi;\n"
           << "  types { application/json json; application/octet-stream bin; }\n"
           << "  default_type application/octet-stream;\n"
           << (serverBlock_ ? serverBlock_(port_, prefix_ / "server.pem", prefix_ / "server.key")
                            : "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n" +
                                  "    ssl_certificate " + p + "/server.pem;\n    ssl_certificate_key " + p +
                                  "/server.key;\n    location /beta/mac/ { alias " + site_.string() + "/; }\n  }\n")
           << "}\n";
    // The config is flushed and closed before nginx reads it.
    config.close();

    // -e sends errors from before the config is parsed to the same log.
    std::vector<std::string> args{nginxProgram, "-p", p, "-c", p + "/nginx.conf", "-e", p + "/error.log"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // Its output goes to its own log; the standard streams are not shared with the test, so a
    // test process that dies cannot leave a pipe held open by the server.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const int stream : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
    const int spawned = ::posix_spawn(&pid_, nginxProgram, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A spawn failure throws at once instead of returning false, ending the attempts.
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("nginx could not be started (is it installed?)");
    }
    // Ready once it accepts a connection: nginx writes its pid file after it has bound its
    // port, and is gone when it could not take the port.
    if (waitUntil([&] { return accepts(port_); }, prefix_.path(), pid_, readyLimit)) return true;
    int status = 0;
    // If nginx has already exited, for example because the port was taken, it is reaped and the
    // next attempt runs.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    // Still running but not accepting in time: it is stopped before the retry.
    stop();
    return false;
}

void NginxServer::stop() noexcept {
    // Resetting pid_ makes stop a no-op after a failed start or a second call.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

// The trailing slash lets callers append file names directly.
std::string NginxServer::updateRoot() const { return "https://127.0.0.1:" + std::to_string(port_) + "/beta/mac/"; }

const std::string& NginxServer::caPem() const { return caPem_; }

std::vector<NginxServer::Request> NginxServer::requests() const {
    std::vector<Request> found;
    std::ifstream log(prefix_ / "access.log");
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        Request request;
        if (!(fields >> request.uri >> request.status >> request.bodyBytes)) break;  // a line still being written
        // A fourth field is read when present; otherwise cacheStatus keeps its default.
        fields >> request.cacheStatus;
        found.push_back(request);
    }
    return found;
}

std::vector<NginxServer::Request> NginxServer::objectRequests() const {
    std::vector<Request> objects;
    for (const Request& request : requests())
        if (request.uri.find("/objects/") != std::string::npos) objects.push_back(request);
    return objects;
}

}  // namespace tarnwick::test
