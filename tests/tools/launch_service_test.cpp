/*
 * Tests the launch service end to end as a process of its own. The tests cover granting and
 * redeeming launches through launchVerifiedGame and curl, per-client request budgets, following a
 * published folder's signed manifest, refusing a busy port, and trusting X-Real-IP only from a
 * configured proxy. They also check the publisher tools' --version and --help output. The
 * fixture's game executable only writes down the grant it was started with, so a test can read
 * back what the service issued.
 */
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
    // dir is declared first, so it exists before `service` and `game`, which are built from its
    // path, and it is destroyed after them.
    platform::TemporaryDirectory dir{"launch-service"};
    // The service runs at sequence 7; the tests expect launch(7) to succeed, 6 to be told about a
    // new release and 8 to be refused.
    test::LaunchServiceProcess service{dir.path(), 7};
    std::filesystem::path game = dir / "Tarnwick.app";

    void SetUp() override {
        test::writeFile(dir / "ca.pem", test::testCertificates().caPem);
        test::writeFile(game / "Contents/Info.plist", test::infoPlist(settings::gameBundleIdentifier));
        // The script writes the grant to grant.tmp and then renames it, so `grant` appears
        // complete in a single step.
        test::writeFile(game / "Contents/MacOS/Tarnwick",
                        "#!/bin/sh\nprintf '%s' \"$TARNWICK_LAUNCH_GRANT\" > '" + (dir / "grant.tmp").string() +
                            "' && mv '" + (dir / "grant.tmp").string() + "' '" + (dir / "grant").string() + "'\n",
                        0755);
    }

    [[nodiscard]] test::ProcessResult curl(std::vector<std::string> args) const {
        // The options are put first, so every request trusts the tests' CA and reports errors
        // while staying otherwise silent.
        args.insert(args.begin(), {"-sS", "--cacert", (dir / "ca.pem").string()});
        return test::runProcess("/usr/bin/curl", args);
    }
    // The HTTP status of a POST of `body`, sent from `source` (Linux routes all of
    // 127.0.0.0/8 on loopback, so each address there is a client of its own).
    [[nodiscard]] std::string post(const std::string& path, const std::string& body,
                                   const std::string& source = "127.0.0.1") const {
        // The body is discarded and -w prints only the status code, so the output is just, for
        // example, "201".
        return curl({"-o", "/dev/null", "-w", "%{http_code}", "--interface", source, "-H",
                     "Content-Type: application/json", "--data-binary", body, service.url(path)})
            .out;
    }
    std::string launch(std::int64_t sequence) {
        LaunchOptions options;
        options.endpoint = service.url("/api/game/launch");
        options.extraCaPem = test::testCertificates().caPem;
        // The result is compared below with test::ok or with the message the player would see.
        return test::outcomeOf([&] { launchVerifiedGame(game, sequence, options); });
    }
    // What the started game was given, once it has written it down (by renaming its file).
    std::string startedGrant() const {
        // exists() only becomes true after the rename, so the file is never read half-written.
        EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir / "grant"); }, dir.path()));
        const auto bytes = test::readFile(dir / "grant");
        return {bytes.begin(), bytes.end()};
    }
};

TEST_F(LaunchService, GrantsALaunchOnceAndTheGameRedeemsItOnce) {
    ASSERT_EQ(launch(7), test::ok);
    const std::string grant = startedGrant();
    // The grant the game received is expected to be exactly 43 characters long.
    EXPECT_EQ(grant.size(), 43u);
    EXPECT_EQ(post("/api/game/redeem", "{\"grant\":\"" + grant + "\"}"), "200");
    EXPECT_EQ(post("/api/game/redeem", "{\"grant\":\"" + grant + "\"}"), "409") << "a grant works once";
    // A string of the right length that the service never issued is refused just like a spent
    // grant.
    EXPECT_EQ(post("/api/game/redeem", "{\"grant\":\"" + std::string(43, 'A') + "\"}"), "409");
}

TEST_F(LaunchService, RefusesOlderBuildsAndBadRequestsWithTheProtocolsStatuses) {
    EXPECT_EQ(launch(6), "A new Tarnwick release arrived. Open the launcher again to install it.");
    EXPECT_EQ(launch(8), "Tarnwick could not authorize this launch. Try again in a moment.");
    // A sequence sent as a string is rejected as malformed, the same as text that is not JSON.
    EXPECT_EQ(post("/api/game/launch", "{\"sequence\":\"7\"}"), "400");
    EXPECT_EQ(post("/api/game/launch", "not json"), "400");
    // A 300-byte padding field pushes the body over the service's size limit, giving 413.
    EXPECT_EQ(post("/api/game/launch", "{\"sequence\":7,\"pad\":\"" + std::string(300, 'x') + "\"}"), "413");
    // Ten more requests from the same address use up its budget, whatever their own statuses, so
    // the next launch is throttled.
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

// The service follows the published folder: each publish changes the build it grants for at
// once, and only a manifest signed with the update key counts.
TEST(LaunchServiceFollowing, GrantsForTheBuildThePublishedFolderOffersNow) {
    test::GameBundle game;
    // Build 3 is published before the service starts; the service reads the folder and checks the
    // manifest with the update key.
    game.sealAndPublishBuild(3, std::string(64, 'a'));
    const test::LaunchServiceProcess service(
        game.dir.path(), {"--published", game.site.string(), "--update-key", game.updateKey.publicFile.string()});
    const auto launch = [&](std::int64_t sequence) {
        LaunchOptions options;
        options.endpoint = service.url("/api/game/launch");
        options.extraCaPem = test::testCertificates().caPem;
        // A game that starts and ends at once: only the service's answer matters here.
        return test::outcomeOf([&] { launchVerifiedGame(game.root, sequence, options); });
    };
    EXPECT_EQ(launch(3), test::ok);
    // Publishing build 4 takes effect without a restart, which turns build 3 into an older build.
    game.sealAndPublishBuild(4, std::string(64, 'a'));
    EXPECT_EQ(launch(3), "A new Tarnwick release arrived. Open the launcher again to install it.");
    EXPECT_EQ(launch(4), test::ok);

    const test::TestKey stranger(game.dir / "stranger.pub");
    // The manifest is rewritten with a stranger's signature, so no build counts as published and
    // every launch is refused.
    test::writeFile(game.manifestFile, stranger.envelope(test::validManifestPayload()));
    EXPECT_EQ(launch(4), "Tarnwick could not authorize this launch. Try again in a moment.")
        << "a manifest the update key did not sign names no build";
}

TEST(LaunchServiceStart, RefusesAPortAlreadyInUse) {
    platform::TemporaryDirectory dir{"launch-service-port"};
    const test::LaunchServiceProcess first(dir.path(), 7);
    // The second instance asks for the port the first one is already listening on, so only the
    // port can be refused.
    const test::ProcessResult second = test::runProcess(
        TARNWICK_TEST_LAUNCH_SERVICE,
        {"--listen", "127.0.0.1", "--port", std::to_string(first.port()), "--certificate",
         (dir / "launch-service.pem").string(), "--key", (dir / "launch-service.key").string(), "--sequence", "7"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "tarnwick-launch-service: port " + std::to_string(first.port()) +
                              " on 127.0.0.1 is already in use (or not ours to use); stop what listens there or "
                              "choose another --port\n");
}

// Behind nginx every request comes from nginx's own address: the service counts the client
// the trusted proxy names in X-Real-IP, and nobody else's header.
TEST(LaunchServiceBehindAProxy, CountsTheClientOnlyTheTrustedProxyNames) {
    platform::TemporaryDirectory dir{"launch-service-proxy"};
    test::writeFile(dir / "ca.pem", test::testCertificates().caPem);
    const test::LaunchServiceProcess service(dir.path(),
                                             std::vector<std::string>{"--sequence", "7", "--trusted-proxy", "127.0.0.1"});
    const auto post = [&](const std::string& source, const std::string& named) {
        return test::runProcess("/usr/bin/curl",
                                {"-sS", "--cacert", (dir / "ca.pem").string(), "-o", "/dev/null", "-w", "%{http_code}",
                                 "--interface", source, "-H", "Content-Type: application/json", "-H",
                                 "X-Real-IP: " + named, "--data-binary", "{\"sequence\":7}",
                                 service.url("/api/game/launch")})
            .out;
    };
    for (int i = 0; i < 10; ++i) EXPECT_EQ(post("127.0.0.1", "192.0.2.1"), "201");
    EXPECT_EQ(post("127.0.0.1", "192.0.2.1"), "429");
    EXPECT_EQ(post("127.0.0.1", "192.0.2.2"), "201") << "another player behind the same proxy";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(post("127.0.0.2", "192.0.2." + std::to_string(10 + i)), "201");
    EXPECT_EQ(post("127.0.0.2", "192.0.2.99"), "429") << "a header from anyone but the proxy names nobody";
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
                               "Usage: tarnwick-launch-service --listen ADDRESS --port N --certificate PEM --key PEM"}}) {
        const test::ProcessResult result = test::runProcess(row.program, {row.argument});
        EXPECT_EQ(result.status, 0) << row.program << ' ' << row.argument << ": " << result.err;
        // Only the first line is compared; if the output has no newline, find returns npos and the
        // whole output is compared.
        EXPECT_EQ(result.out.substr(0, result.out.find('\n')), row.firstLine);
        EXPECT_EQ(result.err, "");
    }
}

}  // namespace
}  // namespace tarnwick
