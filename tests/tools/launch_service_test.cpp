#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "launch/launch_grant.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/launch_service.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

namespace tarnwick {
namespace {

// The launch service as a process of its own on a free port, with the tests' certificate.
class LaunchService : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"launch-service"};
    test::LaunchServiceProcess service{dir.path(), 7};
    std::filesystem::path game = dir / "Tarnwick.app";

    void SetUp() override {
        test::writeFile(dir / "ca.pem", test::testCertificates().caPem);
        test::writeFile(game / "Contents/Info.plist", test::infoPlist(settings::gameBundleIdentifier));
        test::writeFile(game / "Contents/MacOS/Tarnwick",
                        "#!/bin/sh\nprintf '%s' \"$TARNWICK_LAUNCH_GRANT\" > '" + (dir / "grant.tmp").string() +
                            "' && mv '" + (dir / "grant.tmp").string() + "' '" + (dir / "grant").string() + "'\n",
                        0755);
    }

    [[nodiscard]] test::ProcessResult curl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-sS", "--cacert", (dir / "ca.pem").string()});
        return test::runProcess("/usr/bin/curl", args);
    }
    // The HTTP status of a POST of `body`, sent from `source` (Linux routes all of
    // 127.0.0.0/8 on loopback, so each address there is a client of its own).
    [[nodiscard]] std::string post(const std::string& path, const std::string& body,
                                   const std::string& source = "127.0.0.1") const {
        return curl({"-o", "/dev/null", "-w", "%{http_code}", "--interface", source, "-H",
                     "Content-Type: application/json", "--data-binary", body, service.url(path)})
            .out;
    }
    std::string launch(std::int64_t sequence) {
        LaunchOptions options;
        options.endpoint = service.url("/api/game/launch");
        options.extraCaPem = test::testCertificates().caPem;
        return test::outcomeOf([&] { launchVerifiedGame(game, sequence, options); });
    }
    // What the started game was given, once it has written it down (by renaming its file).
    std::string startedGrant() const {
        EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir / "grant"); }, dir.path()));
        const auto bytes = test::readFile(dir / "grant");
        return {bytes.begin(), bytes.end()};
    }
};

TEST_F(LaunchService, GrantsALaunchOnceAndTheGameRedeemsItOnce) {
    ASSERT_EQ(launch(7), test::ok);
    const std::string grant = startedGrant();
    EXPECT_EQ(grant.size(), 43u);
    EXPECT_EQ(post("/api/game/redeem", "{\"grant\":\"" + grant + "\"}"), "200");
    EXPECT_EQ(post("/api/game/redeem", "{\"grant\":\"" + grant + "\"}"), "409") << "a grant works once";
    EXPECT_EQ(post("/api/game/redeem", "{\"grant\":\"" + std::string(43, 'A') + "\"}"), "409");
}

TEST_F(LaunchService, RefusesOlderBuildsAndBadRequestsWithTheProtocolsStatuses) {
    EXPECT_EQ(launch(6), "A new Tarnwick release arrived. Open the launcher again to install it.");
    EXPECT_EQ(launch(8), "Tarnwick could not authorize this launch. Try again in a moment.");
    EXPECT_EQ(post("/api/game/launch", "{\"sequence\":\"7\"}"), "400");
    EXPECT_EQ(post("/api/game/launch", "not json"), "400");
    EXPECT_EQ(post("/api/game/launch", "{\"sequence\":7,\"pad\":\"" + std::string(300, 'x') + "\"}"), "413");
    for (int i = 0; i < 10; ++i) (void)post("/api/game/launch", "{\"sequence\":7}");
    EXPECT_EQ(launch(7), "Too many launch attempts. Wait a moment and try again.");
}

// Bad requests spend their sender's budget and nobody else's.
TEST_F(LaunchService, CountsRequestsPerClientAddress) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(post("/api/game/launch", "not json", "127.0.0.1"), "400");
    EXPECT_EQ(post("/api/game/launch", "{\"sequence\":7}", "127.0.0.2"), "201");
    EXPECT_EQ(post("/api/game/launch", "{\"sequence\":7}", "127.0.0.1"), "429");
    EXPECT_EQ(launch(7), "Too many launch attempts. Wait a moment and try again.");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(post("/api/game/launch", "{\"sequence\":7}", "127.0.0.2"), "201");
    EXPECT_EQ(post("/api/game/launch", "{\"sequence\":7}", "127.0.0.2"), "429");
}

// The publisher's tools answer "--version" (and the service "--help") on standard output
// with status 0, before reading any option.
TEST(PublisherTools, AnswerVersionAndHelp) {
    const std::string version(settings::launcherVersion);
    struct Row {
        const char* program;
        std::string argument;
        std::string firstLine;
    };
    for (const Row& row : {Row{TARNWICK_TEST_PUBLISH_TOOL, "--version", "tarnwick-publish " + version},
                           Row{TARNWICK_TEST_LAUNCH_SERVICE, "--version", "tarnwick-launch-service " + version},
                           Row{TARNWICK_TEST_LAUNCH_SERVICE, "--help",
                               "Usage: tarnwick-launch-service --listen ADDRESS --port N --certificate PEM --key PEM "
                               "--sequence N"}}) {
        const test::ProcessResult result = test::runProcess(row.program, {row.argument});
        EXPECT_EQ(result.status, 0) << row.program << ' ' << row.argument << ": " << result.err;
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')), row.firstLine);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
}  // namespace tarnwick
