#include <gtest/gtest.h>

#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/process.hpp"
#include "update/update_game.hpp"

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
        const auto render = [this](int port, const std::filesystem::path& certificate, const std::filesystem::path& key) {
            const auto rendered = test::runProcess(TARNWICK_TEST_SOURCE_DIR "/deploy/nginx/render.sh",
                                                   {"127.0.0.1:" + std::to_string(port), "localhost", certificate.string(),
                                                    key.string(), (dir / "www").string()});
            if (rendered.status != 0) throw std::runtime_error("render.sh failed: " + rendered.err);
            return rendered.out;
        };
        const test::TestCertificates& certificates = test::testCertificates();
        nginx = std::make_unique<test::NginxServer>(
            dir / "www", test::NginxServer::Identity{0, test::pemOf(certificates.serverCertificate),
                                                     test::pemOf(certificates.serverKey), certificates.caPem},
            render);
        test::writeFile(caFile, nginx->caPem());
    }

    // The response headers of a GET that offers gzip, lower-cased names.
    std::string headersOf(const std::string& path) const {
        const auto fetched = test::runProcess("/usr/bin/curl", {"-sS", "-D", "-", "-o", "/dev/null", "--cacert",
                                                                caFile.string(), "-H", "Accept-Encoding: gzip",
                                                                nginx->updateRoot() + path});
        std::string headers = fetched.out;
        for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return headers;
    }
};

TEST_F(UpdateHost, ObjectsAreImmutableAndUncompressedRecordsAreFresh) {
    const std::string digest = game.manifest.files[1].chunks.empty() ? game.manifest.files[2].chunks[0].sha256
                                                                     : game.manifest.files[1].chunks[0].sha256;
    const std::string object = headersOf("objects/" + digest.substr(0, 2) + "/" + digest + ".bin");
    EXPECT_NE(object.find("http/1.1 200"), std::string::npos) << object;
    EXPECT_NE(object.find("cache-control: public, max-age=31536000, immutable"), std::string::npos) << object;
    EXPECT_NE(object.find("content-type: application/octet-stream"), std::string::npos) << object;
    EXPECT_EQ(object.find("content-encoding"), std::string::npos) << object;

    const std::string record = headersOf("manifest-v2.json");
    EXPECT_NE(record.find("cache-control: no-cache"), std::string::npos) << record;
    EXPECT_NE(record.find("content-type: application/json"), std::string::npos) << record;
    EXPECT_NE(headersOf("../etc/passwd").find(" 404"), std::string::npos);
}

TEST_F(UpdateHost, ALauncherInstallsThroughIt) {
    const UpdateSettings settings{nginx->updateRoot(), {{}, nginx->caPem()}, game.updateKey.publicFile,
                                  game.sealKey.publicFile, std::string(64, 'a')};
    EXPECT_EQ(test::outcomeOf([&] { (void)updateGame(dir / "root", [](const PatchProgress&) {}, settings); }), test::ok);
}

}  // namespace
}  // namespace tarnwick
