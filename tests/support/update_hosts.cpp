/*
 * Starts the update host's origin and caching edge as NginxServer instances, using configurations
 * rendered by the deploy scripts. Each start function gives NginxServer a callback that renders
 * the configuration once the port, certificate and key are known, then passes the result through
 * an optional `adjust` edit. The edge points at an existing origin by its port and CA, and keeps
 * its cache, log and the origin's CA file in its own prefix.
 */
#include "tests/support/update_hosts.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/fixtures.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/process.hpp"

namespace tarnwick::test {

namespace {

// The tests' certificate is made for both; the edge checks the origin's against this name.
constexpr const char* hostName = "localhost";

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

std::string renderDeployed(const std::string& script, const std::vector<std::string>& args) {
    // The script path is built from TARNWICK_TEST_SOURCE_DIR. A nonzero exit status throws with
    // the script's standard error, and success returns only its standard output.
    const auto rendered = runProcess(std::string(TARNWICK_TEST_SOURCE_DIR "/deploy/nginx/") + script, args);
    if (rendered.status != 0) throw std::runtime_error(script + " failed: " + rendered.err);
    return rendered.out;
}

NginxServer::Identity anyPortIdentity() {
    const TestCertificates& certificates = testCertificates();
    // A port of 0 leaves the choice of a free port to NginxServer.
    return {0, pemOf(certificates.serverCertificate), pemOf(certificates.serverKey), certificates.caPem};
}

NginxServer::Identity launcherUnderTestIdentity() {
    const std::filesystem::path pki = TARNWICK_TEST_PKI;
    // Port and files come from build-time settings, so the server matches what the launcher under
    // test was built to trust.
    return {TARNWICK_TEST_PORT, readText(pki / "server.pem"), readText(pki / "server.key"), readText(pki / "ca.pem")};
}

std::unique_ptr<NginxServer> startOrigin(const std::filesystem::path& www,
                                         const std::function<std::string(std::string)>& adjust) {
    return std::make_unique<NginxServer>(
        www, anyPortIdentity(), [www, adjust](int port, const std::filesystem::path& certificate, const std::filesystem::path& key) {
            std::string block = renderDeployed("render.sh", {loopback(port), hostName, certificate.string(),
                                                             key.string(), www.string()});
            // An empty `adjust` leaves the rendered block unchanged.
            return adjust ? adjust(std::move(block)) : block;
        });
}

std::unique_ptr<NginxServer> startEdge(const NginxServer& origin, NginxServer::Identity identity, int recordSeconds,
                                       const std::function<std::string(std::string)>& adjust) {
    return std::make_unique<NginxServer>(
        std::filesystem::path{}, std::move(identity),
        [originPort = origin.port(), originCa = origin.caPem(), recordSeconds, adjust](
            int port, const std::filesystem::path& certificate, const std::filesystem::path& key) {
            // Everything the edge keeps lies in its own prefix, beside its certificate.
            const std::filesystem::path prefix = certificate.parent_path();
            // The edge is given the origin's CA as a file so it can verify the origin's
            // certificate against hostName.
            writeFile(prefix / "origin-ca.pem", originCa);
            std::string configuration = renderDeployed(
                "render-edge.sh",
                {loopback(port), hostName, certificate.string(), key.string(), loopback(originPort), hostName,
                 (prefix / "origin-ca.pem").string(), (prefix / "cache").string(), (prefix / "access.log").string(),
                 std::to_string(recordSeconds)});
            return adjust ? adjust(std::move(configuration)) : configuration;
        });
}

}  // namespace tarnwick::test
