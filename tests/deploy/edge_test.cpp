#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "pass/update_game.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/update_hosts.hpp"

namespace tarnwick {
namespace {

// An edge that keeps no record asks the origin for each one, so a new build is seen at once.
constexpr int recordsNotKept = 0;
constexpr int playersAtOnce = 8;

// The shipped caching edge in front of the shipped origin, both rendered by their scripts and
// served by nginx over a published game, as a CDN in front of the update host.
class Edge : public testing::Test {
protected:
    test::GameBundle game;
    platform::TemporaryDirectory dir{"edge"};
    std::unique_ptr<test::NginxServer> origin;
    std::unique_ptr<test::NginxServer> edge;
    std::filesystem::path caFile = dir / "ca.pem";

    void SetUp() override {
        game.sealAndPublish();
        std::filesystem::create_directories(dir / "www/beta");
        std::filesystem::create_directory_symlink(game.site, dir / "www/beta/mac");
        origin = test::startOrigin(dir / "www");
        edge = test::startEdge(*origin, test::anyPortIdentity(), recordsNotKept);
        test::writeFile(caFile, edge->caPem());
    }

    // Every chunk object of the published build, as a path below the update root.
    [[nodiscard]] std::vector<std::string> objectPaths() const {
        std::vector<std::string> paths;
        for (const PatchFile& file : game.manifest.files)
            for (const PatchChunk& chunk : file.chunks) {
                const std::string path = "objects/" + chunk.sha256.text().substr(0, 2) + "/" + chunk.sha256.text() + ".bin";
                if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
            }
        return paths;
    }

    // GETs through the edge, all started at once on connections of their own; the status of
    // each, in order.
    [[nodiscard]] std::vector<std::string> fetchAtOnce(const std::vector<std::string>& paths) const {
        std::vector<std::string> args{"-sS",         "--parallel", "--parallel-immediate", "--parallel-max",
                                      std::to_string(paths.size()), "--cacert", caFile.string()};
        for (const std::string& path : paths)
            args.insert(args.end(), {"-o", "/dev/null", "-w", "%{http_code}\\n", edge->updateRoot() + path});
        const auto fetched = test::runProcess("/usr/bin/curl", args);
        std::vector<std::string> statuses;
        std::istringstream lines(fetched.out);
        for (std::string line; std::getline(lines, line);) statuses.push_back(line);
        return statuses;
    }

    [[nodiscard]] std::string statusOf(const std::string& path) const { return fetchAtOnce({path}).at(0); }

    // How often the origin was asked for each path.
    [[nodiscard]] std::map<std::string, int> originRequests() const {
        std::map<std::string, int> counts;
        for (const auto& request : origin->requests()) ++counts[request.uri];
        return counts;
    }

    [[nodiscard]] UpdateSettings playerSettings() const {
        return {edge->updateRoot(), {{}, edge->caPem()}, game.updateKey.publicFile, game.sealKey.publicFile,
                std::string(64, 'a')};
    }
};

// Many players asking for the same objects at the same moment, some with a query string of
// their own: the origin is asked for each object once.
TEST_F(Edge, TheOriginServesEachObjectOnceHoweverManyAskAtOnce) {
    std::vector<std::string> paths;
    for (int player = 0; player < playersAtOnce; ++player)
        for (const std::string& object : objectPaths()) paths.push_back(object + (player % 2 == 0 ? "" : "?player=" + std::to_string(player)));
    EXPECT_EQ(fetchAtOnce(paths), std::vector<std::string>(paths.size(), "200"));

    std::map<std::string, int> once;
    for (const std::string& object : objectPaths()) once["/beta/mac/" + object] = 1;
    EXPECT_EQ(originRequests(), once);
    std::size_t hits = 0;
    for (const auto& request : edge->requests()) hits += request.cacheStatus == "HIT" ? 1 : 0;
    EXPECT_GT(hits, 0u) << "later players are served from the edge's copy";
}

// The origin answers 404 for an object that is not uploaded yet; once it is, the edge fetches
// it instead of keeping the 404.
TEST_F(Edge, AnObjectMissingAtTheOriginIsFetchedAgainOnceUploaded) {
    const std::string object = objectPaths().front();
    std::filesystem::rename(game.site / object, dir / "aside.bin");
    EXPECT_EQ(statusOf(object), "404");
    std::filesystem::rename(dir / "aside.bin", game.site / object);
    EXPECT_EQ(statusOf(object), "200");
}

// A record is asked of the origin for every player and a newly published build is offered at
// once; the origin's "no-cache" reaches the player.
TEST_F(Edge, RecordsAreFreshThroughTheEdge) {
    const std::string record = "manifest-v2.json";
    EXPECT_EQ(fetchAtOnce({record, record}), (std::vector<std::string>{"200", "200"}));
    EXPECT_EQ(originRequests()["/beta/mac/manifest-v2.json"], 2);

    game.sealAndPublishBuild(4, std::string(64, 'a'));
    const auto fetched = test::runProcess("/usr/bin/curl", {"-sS", "-D", dir.path() / "headers", "--cacert",
                                                            caFile.string(), edge->updateRoot() + record});
    const auto published = test::readFile(game.manifestFile);
    EXPECT_EQ(fetched.out, std::string(published.begin(), published.end()));
    const auto bytes = test::readFile(dir / "headers");
    std::string headers(bytes.begin(), bytes.end());
    for (char& c : headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(headers.find("cache-control: no-cache"), std::string::npos) << headers;
}

// Players installing one after another through the edge cost the origin one copy of the game.
TEST_F(Edge, PlayersInstallingThroughTheEdgeCostTheOriginOneCopy) {
    for (const char* player : {"first", "second", "third"})
        EXPECT_EQ(test::outcomeOf([&] { (void)updateGame(dir / player, [](const PatchProgress&) {}, playerSettings()); }),
                  test::ok)
            << player;
    long long originObjectBytes = 0;
    for (const auto& request : origin->objectRequests()) originObjectBytes += request.bodyBytes;
    long long oneCopy = 0;
    for (const std::string& object : objectPaths()) oneCopy += static_cast<long long>(std::filesystem::file_size(game.site / object));
    EXPECT_EQ(originObjectBytes, oneCopy);
    EXPECT_EQ(origin->objectRequests().size(), objectPaths().size());
}

// The shipped script keeps a record a few seconds at most: longer, and players would be
// offered an older build after every release.
TEST_F(Edge, TheRenderScriptRefusesToKeepRecordsLong) {
    EXPECT_THROW((void)test::renderDeployed("render-edge.sh", {"443", "edge", "c.pem", "k.pem", "origin:443", "origin",
                                                               "ca.pem", "/cache", "/log", "60"}),
                 std::runtime_error);
}

}  // namespace
}  // namespace tarnwick
