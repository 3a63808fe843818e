#include <gtest/gtest.h>

#include "pass/update_game.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/update_hosts.hpp"

namespace tarnwick {
namespace {

// The shipped update-host configuration, rendered by its own script and served by nginx
// over a published game.
class UpdateHost : public testing::Test {
protected:
    test::GameBundle game;
    platform::TemporaryDirectory dir{"update-host"};
    std::unique_ptr<test::NginxServer> nginx;
    std::filesystem::path caFile = dir / "ca.pem";

    void SetUp() override {
        game.sealAndPublish();
        std::filesystem::create_directories(dir / "www/beta");
        std::filesystem::create_directory_symlink(game.site, dir / "www/beta/mac");
        nginx = test::startOrigin(dir / "www");
        test::writeFile(caFile, nginx->caPem());
    }

    // The response headers of a GET that offers gzip, as sent.
    std::string rawHeadersOf(const std::string& path) const {
        return test::runProcess("/usr/bin/curl", {"-sS", "-D", "-", "-o", "/dev/null", "--cacert", caFile.string(), "-H",
                                                  "Accept-Encoding: gzip", nginx->updateRoot() + path})
            .out;
    }

    // The same with lower-cased names and values.
    std::string headersOf(const std::string& path) const { return lowerCased(rawHeadersOf(path)); }

    static std::string lowerCased(std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    }

    // The status and body of a GET sent with `headers`.
    std::pair<std::string, std::string> fetch(const std::string& path, const std::vector<std::string>& headers) const {
        std::vector<std::string> args{"-sS", "-o", (dir / "body").string(), "-w", "%{http_code}", "--cacert",
                                      caFile.string()};
        for (const std::string& header : headers) args.insert(args.end(), {"-H", header});
        args.push_back(nginx->updateRoot() + path);
        const auto fetched = test::runProcess("/usr/bin/curl", args);
        const auto body = test::readFile(dir / "body");
        return {fetched.out, std::string(body.begin(), body.end())};
    }

    // The value of a header (`name` lower-cased) as sent, or "".
    static std::string valueOf(const std::string& headers, const std::string& name) {
        const auto at = lowerCased(headers).find("\n" + name + ": ");
        if (at == std::string::npos) return "";
        const auto start = at + name.size() + 3;
        return headers.substr(start, headers.find('\r', start) - start);
    }
};

TEST_F(UpdateHost, ObjectsAreImmutableAndUncompressedRecordsAreFresh) {
    const std::string digest = game.manifest.files[1].chunks.empty() ? game.manifest.files[2].chunks[0].sha256.text()
                                                                     : game.manifest.files[1].chunks[0].sha256.text();
    const std::string object = headersOf("objects/" + digest.substr(0, 2) + "/" + digest + ".bin");
    EXPECT_NE(object.find("http/2 200"), std::string::npos) << "HTTP/2 offered: " << object;
    EXPECT_NE(object.find("cache-control: public, max-age=31536000, immutable"), std::string::npos) << object;
    EXPECT_NE(object.find("content-type: application/octet-stream"), std::string::npos) << object;
    EXPECT_EQ(object.find("content-encoding"), std::string::npos) << object;

    const std::string record = headersOf("manifest-v2.json");
    EXPECT_NE(record.find("cache-control: no-cache"), std::string::npos) << record;
    EXPECT_NE(record.find("content-type: application/json"), std::string::npos) << record;
    EXPECT_NE(headersOf("../etc/passwd").find(" 404"), std::string::npos);
}

// A 404 kept by a cache for a year would break every update needing that object once it has
// been uploaded: only objects that exist are marked immutable.
TEST_F(UpdateHost, AMissingObjectIsNotMarkedForCaches) {
    const std::string digest(64, '0');
    const std::string missing = headersOf("objects/00/" + digest + ".bin");
    EXPECT_NE(missing.find(" 404"), std::string::npos) << missing;
    EXPECT_EQ(missing.find("max-age"), std::string::npos) << missing;
    EXPECT_EQ(missing.find("immutable"), std::string::npos) << missing;
}

// nginx's validators are the file's time in whole seconds and its length: a cache asking
// whether its record is still current must never be told "not modified" about a record that
// was replaced within the same second by another of the same length.
TEST_F(UpdateHost, ARecordReplacedWithinOneSecondIsNeverAnsweredNotModified) {
    const auto record = game.site / "manifest.json";
    const auto sameSecond = std::filesystem::file_time_type::clock::now();
    test::writeFile(record, "{\"build\":\"first\"}");
    std::filesystem::last_write_time(record, sameSecond);
    const std::string first = rawHeadersOf("manifest.json");
    test::writeFile(game.site / "next.tmp", "{\"build\":\"other\"}");
    std::filesystem::last_write_time(game.site / "next.tmp", sameSecond);
    std::filesystem::rename(game.site / "next.tmp", record);

    std::vector<std::string> conditions;
    if (const std::string tag = valueOf(first, "etag"); !tag.empty()) conditions.push_back("If-None-Match: " + tag);
    if (const std::string date = valueOf(first, "last-modified"); !date.empty())
        conditions.push_back("If-Modified-Since: " + date);
    EXPECT_EQ(fetch("manifest.json", conditions), std::make_pair(std::string("200"), std::string("{\"build\":\"other\"}")));
}

TEST_F(UpdateHost, ALauncherInstallsThroughIt) {
    const UpdateSettings settings{nginx->updateRoot(), {{}, nginx->caPem()}, game.updateKey.publicFile,
                                  game.sealKey.publicFile, std::string(64, 'a')};
    EXPECT_EQ(test::outcomeOf([&] { (void)updateGame(dir / "root", [](const PatchProgress&) {}, settings); }), test::ok);
}

// render.sh tells a publisher how to call it, and refuses paths nginx would read against its
// own prefix instead of where the publisher meant.
struct RenderCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* says;
};

const RenderCase renderCases[] = {
    {"help", {"--help"}, 0, "  SITE            the folder whose beta/mac/ holds what tarnwick-publish wrote"},
    {"too_few_arguments", {"443", "host", "/c.pem", "/k.pem"}, 2, "render.sh: expected 5 or 8 arguments, got 4\nUsage:"},
    {"a_relative_site", {"443", "host", "/c.pem", "/k.pem", "site"}, 2,
     "render.sh: site must be an absolute path (nginx would read it relative to its own prefix)"},
    {"a_relative_launch_ca", {"443", "host", "/c.pem", "/k.pem", "/site", "127.0.0.1:8444", "ca.pem", "host"}, 2,
     "render.sh: ca.pem must be an absolute path"},
};

class RenderScript : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderScript, SaysHowToCallIt) {
    const auto result = test::runProcess(TARNWICK_TEST_SOURCE_DIR "/deploy/nginx/render.sh", GetParam().args);
    EXPECT_EQ(result.status, GetParam().status);
    EXPECT_NE((result.out + result.err).find(GetParam().says), std::string::npos) << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(Usage, RenderScript, testing::ValuesIn(renderCases), test::RowName());

TEST(RenderScript, PassesTheLaunchEndpointOnOverVerifiedTls) {
    const std::string block = test::renderDeployed(
        "render.sh", {"443", "host", "/c.pem", "/k.pem", "/site", "127.0.0.1:8444", "/ca.pem", "launch.example"});
    for (const char* line : {"location = /api/game/launch {", "proxy_pass https://127.0.0.1:8444;",
                             "proxy_ssl_verify on;", "proxy_ssl_trusted_certificate /ca.pem;",
                             "proxy_ssl_name launch.example;", "proxy_set_header X-Real-IP $remote_addr;"})
        EXPECT_NE(block.find(line), std::string::npos) << line;
    EXPECT_EQ(test::renderDeployed("render.sh", {"443", "host", "/c.pem", "/k.pem", "/site"}).find("/api/game/launch"),
              std::string::npos);
}

}  // namespace
}  // namespace tarnwick
