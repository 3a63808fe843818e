/*
 * Tests launchVerifiedGame against a local HTTPS server whose launch route records every request
 * and answers with whatever status and body `reply` holds, and against a fake app bundle whose
 * script leaves one record file per start. Each test sets `reply`, calls launch(), which turns the
 * call into an outcome string, and then checks both the requests the server received and the
 * records the fake game wrote. The memory test runs the launch in a separate probe process so that
 * it can search that process's memory afterwards. The remaining tests cover accepted and refused
 * answers, malformed grants, body-size bounds, transport failures, timeouts and a missing
 * executable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "launch/launch_grant.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/process.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::outcomeOf;

// Outcome texts for refused answers; they are compared whole against the string launch() returns,
// so any change in wording has to be made here as well.
constexpr const char* notAuthorized = "Tarnwick could not authorize this launch. Try again in a moment.";
constexpr const char* invalidAuthorization = "The launch service returned an invalid authorization.";
constexpr const char* invalidResponse = "The launch service returned an invalid response.";
// Only letters, digits, '_' and '-'. The refusal cases below make it one character shorter or
// longer, or put '+', '/', '=' or a newline into it, and expect each of those to be refused.
const std::string validGrant = "Abcdefghijklmnopqrstuvwxyz_0123456789-ABCDE";  // 43 characters

// A game bundle whose executable writes down how it was started.
class FakeGame {
public:
    // The script writes its record to "launched-<pid>.tmp" and then renames it, so launches()
    // never reads a half-written record and every start gets its own file.
    FakeGame() {
        test::writeFile(root / "Contents/Info.plist", test::infoPlist("com.corvelle.tarnwick"));
        test::writeFile(root / "Contents/MacOS/Tarnwick",
                        "#!/bin/sh\n"
                        "out='" + (dir / "launched").string() + "'-$$\n"
                        "{ echo \"count=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done\n"
                        "  echo \"grant=$TARNWICK_LAUNCH_GRANT\"\n"
                        "  echo \"session=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"; } > \"$out.tmp\"\n"
                        "mv \"$out.tmp\" \"$out\"\n",
                        0755);
    }

    // The records of every start so far, waiting up to five seconds for `expected` of them.
    std::vector<std::string> launches(std::size_t expected = 1) const {
        // Polls up to 500 times at 10 ms each, about five seconds in all, rescanning the whole
        // directory on every pass.
        std::vector<std::string> found;
        for (int waited = 0; waited < 500; ++waited) {
            found.clear();
            // Files that still end in ".tmp" are records being written and are skipped until they
            // are renamed.
            for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
                if (entry.path().filename().string().starts_with("launched-") &&
                    entry.path().extension() != ".tmp") {
                    const auto bytes = test::readFile(entry.path());
                    found.emplace_back(bytes.begin(), bytes.end());
                }
            // With expected 0 the condition holds on the first pass, so launches(0) returns after
            // a single scan without waiting.
            if (found.size() >= expected) break;
            std::this_thread::sleep_for(10ms);
        }
        return found;
    }

    platform::TemporaryDirectory dir{"fake-game"};
    std::filesystem::path root = dir / "Tarnwick.app";
};

// Defaults to 201 Created, the only status the tests treat as success; the server handler reads it
// under `mutex` for each request.
struct Reply {
    int status = 201;
    std::string body;
};

class LaunchTest : public testing::Test {
protected:
    test::HttpsServer server;
    FakeGame game;
    Reply reply;
    // Guards `received` and the read of `reply`, because the route handler runs on the server's
    // thread and not on the test's thread.
    std::mutex mutex;
    std::vector<httplib::Request> received;

    void SetUp() override {
        server.routes().Post("/api/game/launch", [this](const httplib::Request& request, httplib::Response& response) {
            const std::lock_guard lock(mutex);
            received.push_back(request);
            response.status = reply.status;
            // A 3xx status gets a Location header so that it is a real redirect; the refusal cases
            // expect the launch not to follow it.
            if (reply.status / 100 == 3) response.set_header("Location", "/elsewhere");
            response.set_content(reply.body, "application/json");
        });
        server.start();
    }

    // Points the endpoint at this server and adds the server's CA, so the TLS check on the test
    // certificate succeeds.
    LaunchOptions options() {
        LaunchOptions chosen;
        chosen.endpoint = server.url("/api/game/launch");
        chosen.extraCaPem = server.caPem();
        return chosen;
    }

    // Returns test::ok, or the text of whatever the launch threw.
    std::string launch(std::int64_t sequence = 42) {
        return outcomeOf([&] { launchVerifiedGame(game.root, sequence, options()); });
    }
};

TEST_F(LaunchTest, StartsTheGameWithTheGrantAfterACreatedAnswer) {
    reply.body = "{\"grant\":\"" + validGrant + "\",\"expires\":30}";
    EXPECT_EQ(launch(42), test::ok);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, "{\"sequence\":42}");
    EXPECT_EQ(received[0].get_header_value("Content-Type"), "application/json");
    EXPECT_FALSE(received[0].has_header("Authorization"));
    EXPECT_FALSE(received[0].has_header("Cookie"));

    const auto launches = game.launches();
    ASSERT_EQ(launches.size(), 1u);
    // The game has to receive exactly three arguments, "--", "--beta" and "--party-guest", in that
    // order.
    EXPECT_NE(launches[0].find("count=3\narg=--\narg=--beta\narg=--party-guest\n"), std::string::npos) << launches[0];
    EXPECT_NE(launches[0].find("grant=" + validGrant + "\n"), std::string::npos);
    const auto session = launches[0].substr(launches[0].find("session="));
    // substr(8) skips "session="; for a record line "session=4711 pid=4711\n", sid becomes "4711"
    // and the rest must be "pid=4711\n", which holds only when the game leads its own session.
    const auto sid = session.substr(8, session.find(' ') - 8);
    EXPECT_EQ("pid=" + sid + "\n", session.substr(session.find(' ') + 1)) << "the game leads a session of its own";
}

// The grant XOR 0x5A, as the memory probe takes it (so the probe holds no plain copy).
std::string masked(const std::string& grant) {
    // XOR is its own inverse, so masking the masked string gives back the grant.
    std::string out = grant;
    for (char& c : out) c = static_cast<char>(c ^ 0x5A);
    return out;
}

int copiesReported(const test::ProcessResult& probe) {
    // Returns -1 when the probe printed no count, which fails both ASSERT_GE(…, 1) and
    // EXPECT_EQ(…, 0). std::stoi stops at the first character that is not a digit.
    const auto at = probe.out.find("copies=");
    return at == std::string::npos ? -1 : std::stoi(probe.out.substr(at + 7));
}

// The launch runs in a child process that then searches its own writable memory (heap,
// stacks, the client's freed blocks) for the grant. The control shows that the search does
// find a copy left in freed memory.
TEST_F(LaunchTest, NoCopyOfTheGrantRemainsInMemoryOnceTheGameHasStarted) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of shadow and allocator space that a scan of every "
                    "writable mapping cannot walk; the plain build runs this test";
#endif
    // If the control finds no copy, a later count of 0 would prove nothing, so the test stops
    // here.
    const auto control = test::runProcess(TARNWICK_TEST_NET_PROBE, {"control", masked(validGrant)});
    ASSERT_GE(copiesReported(control), 1) << "the search finds nothing even where a copy was left: " << control.out;

    // The probe takes the CA as a file path, not as text.
    const std::filesystem::path caFile = game.dir / "ca.pem";
    test::writeFile(caFile, server.caPem());
    for (const std::string& body : {"{\"grant\":\"" + validGrant + "\",\"expires\":30}",
                                    "{\"grant\":\"\\u0041" + validGrant.substr(1) + "\"}"}) {  // escaped too
        reply.body = body;
        const auto probe = test::runProcess(
            TARNWICK_TEST_NET_PROBE,
            {"launch", server.url("/api/game/launch"), caFile.string(), game.root.string(), masked(validGrant)});
        ASSERT_EQ(probe.status, 0) << probe.out << probe.err;
        EXPECT_EQ(copiesReported(probe), 0) << body;
    }
    // Each of the two probe runs starts the game once.
    EXPECT_EQ(game.launches(2).size(), 2u);
}

TEST_F(LaunchTest, StartsAnotherInstanceEachTime) {
    // The two records only stay apart because each file name carries the game's pid.
    reply.body = "{\"grant\":\"" + validGrant + "\"}";
    EXPECT_EQ(launch(), test::ok);
    EXPECT_EQ(launch(), test::ok);
    EXPECT_EQ(game.launches(2).size(), 2u);
}

struct ReplyCase {
    const char* name;
    int status;
    std::string body;
    const char* expected;
};

class LaunchReplies : public LaunchTest, public testing::WithParamInterface<ReplyCase> {};

TEST_P(LaunchReplies, AreRefusedWithoutStartingTheGame) {
    // Only status and body change; the route and the fake game stay as SetUp left them.
    reply = {GetParam().status, GetParam().body};
    EXPECT_EQ(launch(), GetParam().expected);
    // launches(0) scans once, right after launch() returns.
    EXPECT_TRUE(game.launches(0).empty());
}

const std::string grantJson = "{\"grant\":\"" + validGrant + "\"}";

// Only 201 with a well-formed grant is accepted. 200, redirects and 500 give the generic refusal;
// 429 and 426 have texts of their own; a malformed grant is an invalid authorization; a missing or
// non-string grant surfaces the JSON library's error; and a 2049-byte body is an invalid response.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchReplies,
    testing::Values(
        ReplyCase{"ok_200_is_not_created", 200, grantJson, notAuthorized},
        ReplyCase{"redirect_302", 302, grantJson, notAuthorized},
        ReplyCase{"redirect_307", 307, grantJson, notAuthorized},
        ReplyCase{"server_error_500", 500, grantJson, notAuthorized},
        ReplyCase{"too_many_429", 429, "", "Too many launch attempts. Wait a moment and try again."},
        ReplyCase{"upgrade_426", 426, "", "A new Tarnwick release arrived. Open the launcher again to install it."},
        ReplyCase{"grant_42_characters", 201, "{\"grant\":\"" + validGrant.substr(1) + "\"}", invalidAuthorization},
        ReplyCase{"grant_44_characters", 201, "{\"grant\":\"" + validGrant + "x\"}", invalidAuthorization},
        ReplyCase{"grant_with_plus", 201, "{\"grant\":\"+" + validGrant.substr(1) + "\"}", invalidAuthorization},
        ReplyCase{"grant_with_slash", 201, "{\"grant\":\"/" + validGrant.substr(1) + "\"}", invalidAuthorization},
        ReplyCase{"grant_with_equals", 201, "{\"grant\":\"" + validGrant.substr(1) + "=\"}", invalidAuthorization},
        ReplyCase{"grant_with_newline", 201, "{\"grant\":\"" + validGrant + "\\n\"}", invalidAuthorization},
        ReplyCase{"empty_body", 201, "", test::libraryError},
        ReplyCase{"no_grant_key", 201, "{\"token\":\"" + validGrant + "\"}", test::libraryError},
        ReplyCase{"grant_not_text", 201, "{\"grant\":43}", test::libraryError},
        ReplyCase{"body_of_2049_bytes", 201, grantJson + std::string(2049 - grantJson.size(), ' '), invalidResponse}),
    test::RowName());

// grantJson is 55 bytes, so 1993 trailing spaces make 2048. Trailing whitespace is still valid
// JSON, so only the size decides, and this sits one byte under the refused case.
TEST_F(LaunchTest, ABodyOfExactly2048BytesIsRead) {
    reply.body = grantJson + std::string(2048 - grantJson.size(), ' ');
    EXPECT_EQ(launch(), test::ok);
}

TEST_F(LaunchTest, TransportFailuresKeepTheClientsText) {
    LaunchOptions unreachable = options();
    // Nothing is expected to listen on port 1 of the loopback address.
    unreachable.endpoint = "https://127.0.0.1:1/api/game/launch";
    EXPECT_EQ(outcomeOf([&] { launchVerifiedGame(game.root, 1, unreachable); }), test::libraryError);
    LaunchOptions untrusting = options();
    // Without the extra CA, the test server's certificate cannot be verified.
    untrusting.extraCaPem.clear();
    EXPECT_EQ(outcomeOf([&] { launchVerifiedGame(game.root, 1, untrusting); }), test::libraryError);
}

TEST_F(LaunchTest, ASlowServerIsGivenUpWithinTheLimit) {
    // A separate server, so the fixture's launch route stays as it is.
    test::HttpsServer slow;
    slow.routes().Post("/api/game/launch", [](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(3s);
        response.status = 201;
    });
    slow.start();
    LaunchOptions impatient = options();
    impatient.endpoint = slow.url("/api/game/launch");
    // The server answers only after 3 s. Finishing under 2900 ms shows that the 1 s and 1500 ms
    // limits ended the call before the reply arrived.
    impatient.withoutData = 1s;
    impatient.whole = 1500ms;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(outcomeOf([&] { launchVerifiedGame(game.root, 1, impatient); }), test::libraryError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2900ms);
}

TEST_F(LaunchTest, AGameWithoutItsExecutableIsAPlatformError) {
    // The reply is valid, so the failure can only come from starting the game.
    reply.body = grantJson;
    std::filesystem::remove(game.root / "Contents/MacOS/Tarnwick");
    EXPECT_EQ(launch(), test::libraryError);
}

}  // namespace
}  // namespace tarnwick
