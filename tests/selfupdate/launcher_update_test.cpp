/*
 * Tests newerLauncher. When the running launcher's revision differs from the announced one, it
 * fetches the archive named in the signed manifest, checks it and unpacks it into v2/engines/<tree
 * digest>, then returns that launcher's path. runNewerLauncher is tested alongside it. The fixture
 * publishes a shell-script launcher with publishLauncherRelease into a site that a test nginx
 * serves, opens an installation root, and collects progress reports. Later tests overwrite
 * manifest.json or the archive to see how each kind of mismatch is reported. Every failing case
 * also checks that no cache entry or escaped file is left behind.
 */
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "records/digest.hpp"
#include "selfupdate/launcher_update.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/nginx_server.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/zip_writer.hpp"
#include "tools/publish/json_writer.hpp"
#include "tools/publish/launcher_release.hpp"

namespace tarnwick {
namespace {

using test::outcomeOf;
using test::ZipEntry;
using test::ZipKind;

// Given when the record does not match the launcher that newer() asks for, or when a handover is
// forbidden but the revisions differ.
constexpr const char* changing = "The launcher and game releases are changing. Please try again.";
constexpr const char* notUnpacked = "The launcher update could not be unpacked.";
// ownRevision stands for the running launcher. newRevision is written into the published bundle's
// Info.plist and passed to newerLauncher as the announced revision.
const std::string ownRevision(64, 'a');
const std::string newRevision(64, 'b');


// A launcher of `newRevision` published below nginx; an installation root beside it.
class LauncherUpdate : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"launcher-update"};
    test::TestKey update{dir / "update.pub"};
    test::TestKey seal{dir / "codesign.pub"};
    std::filesystem::path site = dir / "site";
    std::filesystem::path rootPath = dir / "root";
    std::unique_ptr<test::NginxServer> nginx;
    std::optional<platform::Directory> root;
    std::vector<PatchProgress> reports;
    publish::LauncherReleaseSummary published;

    // update.pub is copied into Resources before publishing, so the published tree and its digest
    // include the key. nginx starts only after the site has been written.
    void SetUp() override {
        const auto bundle = dir / "build/Tarnwick.app";
        test::writeFile(bundle / "Contents/Info.plist", test::launcherInfoPlist(newRevision));
        // Writes down whether it was marked as handed over to, then ends with a status of its own.
        const std::string marker = (dir / "handed-over").string();
        // The script writes to a .tmp file and renames it, so markerSeen never reads a
        // half-written marker. It prints "unset" when TARNWICK_HANDED_OVER is absent. Exit status
        // 7 lets the tests tell this script's status apart from other results.
        test::writeFile(bundle / "Contents/MacOS/TarnwickLauncher",
                        "#!/bin/sh\nprintf '%s' \"${TARNWICK_HANDED_OVER-unset}\" > '" + marker + ".tmp'\nmv '" + marker +
                            ".tmp' '" + marker + "'\nexit 7\n",
                        0755);
        std::filesystem::create_directories(bundle / "Contents/Resources");
        std::filesystem::copy_file(update.publicFile, bundle / "Contents/Resources/update.pub");
        // The sequence 5 given here is the same one that newer() and serveArchive() use. The
        // summary supplies archiveDigest, archiveBytes and treeDigest for the checks below.
        published = publish::publishLauncherRelease({bundle, site, "2.0", 5}, update.key, seal.key);
        nginx = std::make_unique<test::NginxServer>(site);
        // v2 must exist before the root is opened, because cached launchers are expected under
        // rootPath/v2/engines.
        std::filesystem::create_directories(rootPath / "v2");
        root.emplace(platform::Directory::open(rootPath));
    }

    // Passes sequence 5 and newRevision as the expected release, with the caller's own revision
    // and handover mode. The root is passed both as an opened Directory and as a path. The
    // transfer trusts the nginx test CA, and every progress report is appended to reports.
    std::optional<std::filesystem::path> newer(const std::string& own = ownRevision,
                                               Handover handover = Handover::allowed) {
        net::Transfer http(net::TransferOptions{{}, nginx->caPem()});
        return newerLauncher(5, newRevision, {own, handover}, *root, rootPath, http,
                             [&](const PatchProgress& progress) { reports.push_back(progress); }, nginx->updateRoot(),
                             {update.publicKey(), seal.publicKey()});
    }
    std::string outcome() {
        return outcomeOf([&] { (void)newer(); });
    }

    // Serves `zip` as the release, with a record signed to match it.
    void serveArchive(const std::vector<std::uint8_t>& zip, const std::string& treeHash) {
        const std::string digest = patchDigest(zip);
        test::writeFile(site / "releases" / (digest + ".zip"), zip);
        signRecord(5, newRevision, static_cast<std::int64_t>(zip.size()), digest, treeHash);
    }
    // Overwrites manifest.json with a record signed by the update key. The signature therefore
    // always checks out, and only the chosen field values decide the outcome.
    void signRecord(std::int64_t sequence, const std::string& revision, std::int64_t bytes, const std::string& sha,
                    const std::string& treeHash) {
        publish::JsonWriter json;
        json.beginObject()
            .field("launcherRevision", revision)
            .field("launcherTreeSHA256", treeHash)
            .field("sequence", sequence)
            .field("version", "2.0")
            .field("bytes", bytes)
            .field("sha256", sha)
            .endObject();
        test::writeFile(site / "manifest.json", update.envelope(json.text()));
    }
    // directory_iterator throws if v2/engines does not exist, so callers only use this once the
    // directory is known to be there, or guard it with an exists check.
    [[nodiscard]] std::vector<std::string> engines() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(rootPath / "v2/engines"))
            names.push_back(entry.path().filename().string());
        return names;
    }
    // The URI nginx logs for the archive; it shares the /beta/mac prefix with the manifest
    // request.
    std::string archiveOf(const publish::LauncherReleaseSummary& summary) const {
        return "/beta/mac/releases/" + summary.archiveDigest + ".zip";
    }
    // What the started launcher found in its environment, once it has written it down.
    [[nodiscard]] std::string markerSeen() const {
        EXPECT_TRUE(test::waitUntil([&] { return std::filesystem::exists(dir / "handed-over"); }, dir.path()));
        const auto bytes = std::filesystem::exists(dir / "handed-over") ? test::readFile(dir / "handed-over")
                                                                        : std::vector<std::uint8_t>{};
        std::filesystem::remove(dir / "handed-over");
        return {bytes.begin(), bytes.end()};
    }
};

// When the running revision is the announced one, there is no request and no progress report, and
// the call returns nullopt.
TEST_F(LauncherUpdate, TheRunningRevisionNeedsNothing) {
    EXPECT_EQ(newer(newRevision), std::nullopt);
    EXPECT_TRUE(nginx->requests().empty());
    EXPECT_TRUE(reports.empty());
}

// The first call downloads the archive. The single entry under engines shows that the staging
// directory was renamed or removed, and the last progress report's total is the archive size.
TEST_F(LauncherUpdate, DownloadsVerifiesAndCachesTheLauncherThenReusesIt) {
    const auto launcher = newer();
    ASSERT_TRUE(launcher);
    EXPECT_EQ(*launcher, rootPath / "v2/engines" / published.treeDigest / "Tarnwick.app");
    EXPECT_EQ(engines(), std::vector<std::string>{published.treeDigest}) << "no staging directory left";
    EXPECT_EQ(reports.back().text, "Updating the launcher\u2026");
    EXPECT_EQ(reports.back().total, published.archiveBytes);

    // A second call makes exactly one request, for the manifest, because the cached entry still
    // verifies.
    const std::size_t before = nginx->requests().size();
    EXPECT_EQ(newer(), launcher);
    const auto requests = nginx->requests();
    ASSERT_EQ(requests.size(), before + 1) << "a verified cache entry is used without a download";
    EXPECT_EQ(requests.back().uri, "/beta/mac/manifest.json");

    // The edited script would exit 0. The status 7 at the end proves the refetched copy holds the
    // published script again.
    test::writeFile(*launcher / "Contents/MacOS/TarnwickLauncher", "#!/bin/sh\necho edited\n", 0755);
    EXPECT_EQ(newer(), launcher);
    EXPECT_EQ(nginx->requests().back().uri, archiveOf(published)) << "a damaged entry is fetched again";
    EXPECT_EQ(engines(), std::vector<std::string>{published.treeDigest});
    EXPECT_EQ(runNewerLauncher(*launcher, {"--check-only"}, true), 7);
}

// The launcher handed over to, as a child or as a new instance, is marked as such.
TEST_F(LauncherUpdate, TheLauncherHandedOverToIsMarked) {
    // Both forms of the call start the launcher with TARNWICK_HANDED_OVER set to "1". The call
    // with false returns 0, not the script's own 7.
    const auto launcher = newer();
    ASSERT_TRUE(launcher);
    EXPECT_EQ(runNewerLauncher(*launcher, {"--check-only"}, true), 7);
    EXPECT_EQ(markerSeen(), "1");
    EXPECT_EQ(runNewerLauncher(*launcher, {}, false), 0);
    EXPECT_EQ(markerSeen(), "1");
}

// A launcher started by a handover takes the build's launcher as it is, or fails without
// looking for another one.
TEST_F(LauncherUpdate, ALauncherHandedOverToNeverHandsOverAgain) {
    // With the handover forbidden, a matching revision is still fine, but a different one fails at
    // once. There is no download, no progress report and no engines directory.
    EXPECT_EQ(newer(newRevision, Handover::forbidden), std::nullopt);
    EXPECT_EQ(outcomeOf([&] { (void)newer(ownRevision, Handover::forbidden); }), changing);
    EXPECT_TRUE(nginx->requests().empty());
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(std::filesystem::exists(rootPath / "v2/engines"));
}

TEST_F(LauncherUpdate, RecordsThatDisagreeWithTheBuildAreRefused) {
    const std::string sha = published.archiveDigest;
    const std::int64_t bytes = published.archiveBytes;
    const std::string tree = published.treeDigest;
    struct Row {
        std::int64_t sequence;
        std::string revision;
        std::int64_t bytes;
        std::string tree;
    };
    // Each row changes one field from the published values: sequence 6 instead of 5, another
    // revision, a size one byte over 16 MiB, or a tree hash ending in an upper-case letter. Every
    // row is refused with the changing message.
    for (const Row& row : {Row{6, newRevision, bytes, tree}, Row{5, std::string(64, 'c'), bytes, tree},
                           Row{5, newRevision, 16'777'217, tree}, Row{5, newRevision, bytes, std::string(63, 'a') + "A"}}) {
        signRecord(row.sequence, row.revision, row.bytes, sha, row.tree);
        EXPECT_EQ(outcome(), changing) << row.sequence << " " << row.bytes << " " << row.tree;
    }
    // The record's own rules come first: a size of 0 is no valid release record at all.
    signRecord(5, newRevision, 0, sha, tree);
    EXPECT_EQ(outcome(), "Invalid legacy release record.");
    // One byte less than the real size is signed, so the download goes past its signed size.
    signRecord(5, newRevision, bytes - 1, sha, tree);
    EXPECT_EQ(outcome(), "An update file exceeded its signed size.");
    // The archive's bytes are copied under the name of another digest. The download succeeds, but
    // its contents don't match the signed digest.
    signRecord(5, newRevision, bytes, patchDigest("other"), tree);
    test::writeFile(site / "releases" / (patchDigest("other") + ".zip"), test::readFile(site / "releases" / (sha + ".zip")));
    EXPECT_EQ(outcome(), "The downloaded launcher failed its size or integrity check.");
    // Whatever the failure, no entry is left in v2/engines.
    EXPECT_FALSE(std::filesystem::exists(rootPath / "v2/engines") && !engines().empty());
}

struct ArchiveCase {
    const char* name;
    std::vector<ZipEntry> entries;
    const char* expected;
};

class HostileArchives : public LauncherUpdate, public testing::WithParamInterface<ArchiveCase> {};

// Stands for the absolute path of the test's folder in an entry's name.
constexpr std::string_view testFolderMarker = "{dir}";

// Whatever an archive holds, nothing is created outside the staging directory and nothing
// but verified entries stays in v2/engines.
TEST_P(HostileArchives, AreRefusedAndLeaveNothingBehind) {
    // Swapping in the absolute path of the test folder makes the absolute row point at
    // dir/escaped, which the checks below look for.
    std::vector<ZipEntry> entries = GetParam().entries;
    for (ZipEntry& entry : entries)
        if (const auto at = entry.name.find(testFolderMarker); at != std::string::npos)
            entry.name.replace(at, testFolderMarker.size(), dir.path().string());
    // The record keeps the published tree digest, so any archive that does unpack but differs from
    // the published bundle fails verification.
    serveArchive(test::zipOf(entries), published.treeDigest);
    EXPECT_EQ(outcome(), GetParam().expected);
    EXPECT_TRUE(engines().empty()) << "only verified entries stay";
    // These are the places where dot-dot names, absolute names and escaping links would land.
    for (const char* outside : {"escaped", "v2/escaped", "root-escaped"})
        EXPECT_FALSE(std::filesystem::exists(dir / outside)) << outside;
    EXPECT_FALSE(std::filesystem::exists(rootPath / "escaped"));
}

// The same Info.plist as the published bundle, so these rows differ from it only in the entries
// under test.
const std::string plist = test::launcherInfoPlist(newRevision);

// From these rows: a second top-level entry, dot-dot names, absolute names and links that lead out
// are refused while unpacking. A link that stays inside is unpacked and then refused by its file
// type. __MACOSX and ._ entries are skipped, so that archive unpacks but fails the tree check. An
// archive built from no entries cannot be unpacked.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchives,
    testing::Values(
        ArchiveCase{"second_top_level_entry",
                    {{"Tarnwick.app/Contents/Info.plist", ZipKind::file, plist}, {"Extra.txt", ZipKind::file, "x"}},
                    notUnpacked},
        ArchiveCase{"dot_dot", {{"Tarnwick.app/../../../escaped", ZipKind::file, "x"}}, notUnpacked},
        ArchiveCase{"absolute", {{"{dir}/escaped", ZipKind::file, "x"}}, notUnpacked},
        ArchiveCase{"link_leading_out",
                    {{"Tarnwick.app/Contents", ZipKind::link, "../../../../.."},
                     {"Tarnwick.app/Contents/escaped", ZipKind::file, "x"}},
                    notUnpacked},
        ArchiveCase{"link_climbing_through_a_dot_link",
                    {{"Tarnwick.app/Contents/Info.plist", ZipKind::file, plist},
                     {"Tarnwick.app/Contents/s", ZipKind::link, "."},
                     {"Tarnwick.app/Contents/x", ZipKind::link, "s/s/s/../../../../.."}},
                    notUnpacked},
        ArchiveCase{"link_inside_is_unpacked_then_refused",
                    {{"Tarnwick.app/Contents/Info.plist", ZipKind::file, plist},
                     {"Tarnwick.app/Contents/Alias", ZipKind::link, "Info.plist"}},
                    "The launcher package contains an unexpected file type."},
        ArchiveCase{"resource_forks_are_skipped",
                    {{"__MACOSX/._Tarnwick.app", ZipKind::file, "fork"}, {"Tarnwick.app/._Info", ZipKind::file, "fork"},
                     {"Tarnwick.app/Contents/Info.plist", ZipKind::file, plist}},
                    "The launcher files failed verification."},
        ArchiveCase{"not_a_zip", {}, notUnpacked}),
    test::RowName{});

}  // namespace
}  // namespace tarnwick
