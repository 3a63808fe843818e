#include <gtest/gtest.h>
#include <simdjson.h>

#include <map>
#include <string>

#include "tests/support/fixtures.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/update_hosts.hpp"

namespace tarnwick {
namespace {

// testssl.sh (Debian's package) takes about a minute over these checks on an idle machine and
// several on a busy one; a checker that hangs is stopped well within the test's own limit.
constexpr auto checkerLimit = std::chrono::seconds(840);
constexpr const char* checker = "/usr/bin/testssl";

// Where testssl rates a finding worse than OK or informational.
bool flagged(std::string_view severity) {
    return severity == "LOW" || severity == "MEDIUM" || severity == "HIGH" || severity == "CRITICAL";
}

std::string fieldOf(const simdjson::dom::object& entry, std::string_view key) {
    return std::string(entry[key].get_string().value());
}

// The rendered origin configuration as an outside checker sees it: protocols, every suite
// offered per protocol, and the known TLS weaknesses.
TEST(OriginTls, AnOutsideCheckerFindsAeadSuitesOnlyOnTls12And13AndHttp2) {
    platform::TemporaryDirectory dir{"origin-tls"};
    std::filesystem::create_directories(dir / "www/beta/mac");
    const auto origin = test::startOrigin(dir / "www");
    const auto report = dir / "testssl.json";
    const auto checked = test::runProcessWithin(
        checkerLimit, checker,
        {"--quiet", "--warnings", "off", "--color", "0", "--protocols", "--cipher-per-proto", "--vulnerable",
         "--jsonfile", report.string(), "127.0.0.1:" + std::to_string(origin->port())});
    ASSERT_EQ(checked.ending, test::ProcessResult::Ending::finished);
    ASSERT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out.find("VULNERABLE"), std::string::npos) << checked.out;

    simdjson::dom::parser parser;
    const simdjson::padded_string text = simdjson::padded_string::load(report.string());
    std::map<std::string, std::string> findings;
    std::size_t tls12Suites = 0;
    for (simdjson::dom::object entry : parser.parse(text).get_array()) {
        const std::string id = fieldOf(entry, "id");
        const std::string finding = fieldOf(entry, "finding");
        EXPECT_FALSE(flagged(fieldOf(entry, "severity"))) << id << ": " << finding;
        findings[id] = finding;
        if (id.starts_with("cipher-tls1_2_")) {
            ++tls12Suites;
            EXPECT_EQ(finding.find("CBC"), std::string::npos) << finding;
            EXPECT_TRUE(finding.find("_GCM_") != std::string::npos || finding.find("_CHACHA20_POLY1305_") != std::string::npos)
                << "neither GCM nor ChaCha20-Poly1305: " << finding;
        }
    }
    EXPECT_GT(tls12Suites, 0u);
    for (const char* refused : {"SSLv2", "SSLv3", "TLS1", "TLS1_1"}) EXPECT_EQ(findings[refused], "not offered") << refused;
    for (const char* offered : {"TLS1_2", "TLS1_3"}) EXPECT_TRUE(findings[offered].starts_with("offered")) << offered;
    EXPECT_EQ(findings["ALPN_HTTP2"], "h2");
    EXPECT_EQ(findings["ALPN"], "http/1.1");
    EXPECT_TRUE(findings["LUCKY13"].starts_with("not vulnerable")) << findings["LUCKY13"];
}

}  // namespace
}  // namespace tarnwick
