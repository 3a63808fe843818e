/*
 * Runs a separate probe program against a local HTTPS server whose certificate authority is
 * written both as a PEM file and as a hashed directory, then judges each run by its exit status
 * and output. A control run passes the CA file as an argument and must succeed. Runs that only set
 * a trust-related environment variable must fail with a certificate error. A run with a key-log
 * variable set must complete a session while writing no secrets to that file.
 */
#include <gtest/gtest.h>

#include "platform/temporary_directory.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/process.hpp"

namespace tarnwick {
namespace {

// The fetcher in a child process of its own, so each run sees exactly the environment the
// test gives it, against a server whose CA no system store holds.
class TrustFromTheEnvironment : public testing::Test {
protected:
    test::HttpsServer server;
    platform::TemporaryDirectory dir{"trust"};
    std::filesystem::path caFile = dir / "ca.pem";
    std::filesystem::path caDirectory = dir / "certs";

    void SetUp() override {
        server.routes().Get("/beta/mac/record.json", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("{}", "application/json");
        });
        server.start();
        test::writeFile(caFile, server.caPem());
        // The hashed form OpenSSL looks certificates up by in a directory.
        std::filesystem::create_directory(caDirectory);
        // `openssl x509 -hash` prints the subject hash followed by a newline. The text before that
        // newline, plus ".0", is the file name OpenSSL's directory lookup expects, so SSL_CERT_DIR
        // would find this CA if the fetcher honoured it.
        const auto hash = test::runProcess("/usr/bin/openssl", {"x509", "-hash", "-noout", "-in", caFile.string()});
        ASSERT_EQ(hash.status, 0) << hash.err;
        std::filesystem::copy_file(caFile, caDirectory / (hash.out.substr(0, hash.out.find('\n')) + ".0"));
    }

    test::ProcessResult fetch(const std::vector<std::string>& environment, bool trustTheTestCa = false) {
        std::vector<std::string> args{"get", server.url("/beta/mac/record.json")};
        // The CA reaches the probe only as an extra argument, so the control run trusts it without
        // any environment variable being involved.
        if (trustTheTestCa) args.push_back(caFile.string());
        return test::runProcess(TARNWICK_TEST_NET_PROBE, args, environment);
    }
};

TEST_F(TrustFromTheEnvironment, TheBuildsOwnCaIsTrustedAsAControl) {
    const auto fetched = fetch({}, true);
    EXPECT_EQ(fetched.status, 0) << fetched.out;
}

TEST_F(TrustFromTheEnvironment, NoVariableMakesTheFetcherTrustAnotherCa) {
    for (const std::string& variable : {"SSL_CERT_FILE=" + caFile.string(), "SSL_CERT_DIR=" + caDirectory.string(),
                                        "CURL_CA_BUNDLE=" + caFile.string()}) {
        const auto fetched = fetch({variable});
        EXPECT_EQ(fetched.status, 1) << variable << " made the fetcher trust the test CA";
        // The refusal must name a certificate failure, so an exit status of 1 for some unrelated
        // error does not pass the check.
        EXPECT_NE(fetched.out.find("certificate"), std::string::npos) << variable << ": " << fetched.out;
    }
}

TEST_F(TrustFromTheEnvironment, NoSessionSecretIsWrittenToAKeyLog) {
    const std::filesystem::path keyLog = dir / "keys.log";
    const auto fetched = fetch({"SSLKEYLOGFILE=" + keyLog.string()}, true);
    ASSERT_EQ(fetched.status, 0) << fetched.out;  // a real TLS session took place
    // An absent file and an empty file both show that no session secret was written.
    EXPECT_TRUE(!std::filesystem::exists(keyLog) || std::filesystem::file_size(keyLog) == 0)
        << "session secrets were logged";
}

}  // namespace
}  // namespace tarnwick
