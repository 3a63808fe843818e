#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>


#include "build_settings.hpp"
#include "launch/launch_grant.hpp"
#include "platform/unique_fd.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace tarnwick {
namespace {

// The launch service as a process of its own on a free port, with the tests' certificate.
class LaunchService : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"launch-service"};
    int port = 0;
    pid_t service = -1;
    std::filesystem::path game = dir / "Tarnwick.app";

    void SetUp() override {
        test::writeFile(dir / "server.pem", test::pemOf(test::testCertificates().serverCertificate));
        test::writeFile(dir / "server.key", test::pemOf(test::testCertificates().serverKey), 0600);
        test::writeFile(dir / "ca.pem", test::testCertificates().caPem);
        test::writeFile(game / "Contents/Info.plist", test::infoPlist(settings::gameBundleIdentifier));
        test::writeFile(game / "Contents/MacOS/Tarnwick",
                        "#!/bin/sh\nprintf '%s' \"$TARNWICK_LAUNCH_GRANT\" > '" + (dir / "grant.tmp").string() +
                            "' && mv '" + (dir / "grant.tmp").string() + "' '" + (dir / "grant").string() + "'\n",
                        0755);
        for (int attempt = 0; attempt < 5 && service < 0; ++attempt) start();
        ASSERT_GT(service, 0) << "the launch service did not start";
    }
    void TearDown() override {
        if (service > 0) {
            ::kill(service, SIGTERM);
            ::waitpid(service, nullptr, 0);
        }
    }

    // Ready when the service says where it listens; gone when its port was taken.
    void start() {
        port = test::freePort();
        std::vector<std::string> args{TARNWICK_TEST_LAUNCH_SERVICE, "--listen", "127.0.0.1", "--port", std::to_string(port),
                                      "--certificate", (dir / "server.pem").string(), "--key", (dir / "server.key").string(),
                                      "--sequence", "7"};
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int output[2];
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        platform::UniqueFd reader(output[0]);
        platform::UniqueFd writer(output[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writer.get(), STDOUT_FILENO);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        writer.reset();
        if (spawned != 0) return;
        std::string line;
        char c = 0;
        while (::read(reader.get(), &c, 1) == 1 && c != '\n') line += c;  // blocks until the line or its exit
        if (line.starts_with("launch service on ")) {
            service = pid;
            return;
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    [[nodiscard]] test::ProcessResult curl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-sS", "--cacert", (dir / "ca.pem").string()});
        return test::runProcess("/usr/bin/curl", args);
    }
    // The HTTP status of a POST of `body`.
    [[nodiscard]] std::string post(const std::string& path, const std::string& body) const {
        return curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                     body, "https://127.0.0.1:" + std::to_string(port) + path})
            .out;
    }
    std::string launch(std::int64_t sequence) {
        LaunchOptions options;
        options.endpoint = "https://127.0.0.1:" + std::to_string(port) + "/api/game/launch";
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

}  // namespace
}  // namespace tarnwick
