/*
 * Tests relayTreeDigest and verifyRelay. relayTreeDigest hashes a bundle as a run of text records.
 * The tests pin the exact record format, show which changes move the digest, and show the limits
 * at which it throws. verifyRelay is checked against the announced revision, a tree digest
 * computed beforehand, and the seal that publish::sealBundle writes into the bundle.
 */
#include <gtest/gtest.h>

#include "build_settings.hpp"
#include "records/digest.hpp"
#include "selfupdate/relay.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tools/publish/bundle_publisher.hpp"

namespace tarnwick {
namespace {

using test::outcomeOf;


// The expected string shows the format. Each directory gives a record "D\0<path>\n". Each file
// gives a record "F\0<0 or 1>\0<path>\0<content digest>\n". Paths are relative to the bundle, the
// bundle itself has no record, and records follow byte order of the paths. For example,
// "Contents/MacOS/..." comes before "Contents/MacOSX" because '/' is 0x2F and 'X' is 0x58, and
// "Contents/Zeta" comes before "Contents/alpha" because 'Z' is 0x5A and 'a' is 0x61.
TEST(RelayTreeDigest, FollowsTheRecordFormatInByteOrder) {
    platform::TemporaryDirectory dir{"relay-digest"};
    const auto bundle = dir / "Tarnwick.app";
    std::filesystem::create_directories(bundle / "Contents/MacOS");
    std::filesystem::create_directories(bundle / "Contents/MacOSX");
    // Mode 0744 has the owner execute bit, so its flag is 1; 0644 and 0600 give 0.
    test::writeFile(bundle / "Contents/MacOS/TarnwickLauncher", "run", 0744);
    test::writeFile(bundle / "Contents/Zeta", "z", 0644);
    test::writeFile(bundle / "Contents/alpha", "a", 0600);
    using namespace std::string_literals;
    // "F\0" and "1\0" are written as separate literals so that \0 followed by 1 is not read as the
    // octal escape \01. The s suffix keeps the embedded NULs.
    const std::string records = "D\0Contents\n"s + "D\0Contents/MacOS\n"s + "F\0" "1\0Contents/MacOS/TarnwickLauncher\0"s +
                                patchDigest("run") + "\n" + "D\0Contents/MacOSX\n"s + "F\0" "0\0Contents/Zeta\0"s +
                                patchDigest("z") + "\n" + "F\0" "0\0Contents/alpha\0"s + patchDigest("a") + "\n";
    EXPECT_EQ(relayTreeDigest(bundle), patchDigest(records));

    const std::string before = relayTreeDigest(bundle);
    // Taking away write permission leaves the digest unchanged; adding owner execute changes it.
    std::filesystem::permissions(bundle / "Contents/Zeta", std::filesystem::perms::owner_read);
    EXPECT_EQ(relayTreeDigest(bundle), before) << "only the execute bits count";
    std::filesystem::permissions(bundle / "Contents/Zeta", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    EXPECT_NE(relayTreeDigest(bundle), before);
    // A directory with nothing in it yields no records, so its digest is that of the empty string.
    EXPECT_EQ(relayTreeDigest(dir / "Tarnwick.app/Contents/MacOSX"), patchDigest(""));
}

struct TreeCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    const char* expected;
};

class RelayTrees : public testing::TestWithParam<TreeCase> {};

// Each row changes a bundle that holds only a one-byte Info.plist.
TEST_P(RelayTrees, AreRefusedBeyondTheirLimits) {
    platform::TemporaryDirectory dir{"relay-limits"};
    const auto bundle = dir / "Tarnwick.app";
    test::writeFile(bundle / "Contents/Info.plist", "x");
    GetParam().change(bundle);
    EXPECT_EQ(outcomeOf([&] { (void)relayTreeDigest(bundle); }), GetParam().expected);
}

// Resizing an empty file makes a large file without writing its data.
void sparseFile(const std::filesystem::path& path, std::uintmax_t size) {
    test::writeFile(path, "");
    std::filesystem::resize_file(path, size);
}

// Any symlink is refused, even one pointing inside the bundle. Names containing ':' or a tab are
// refused. With the one-byte Info.plist, the tree holds exactly 128 MiB in the first size row and
// one byte more in the second. In the last row, 255 files plus Info.plist and the Contents
// directory make 257 entries.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayTrees,
    testing::Values(
        TreeCase{"harmless_link", [](const auto& b) { std::filesystem::create_symlink("Info.plist", b / "Contents/L"); },
                 "The launcher package contains an unexpected file type."},
        TreeCase{"colon", [](const auto& b) { test::writeFile(b / "Contents/a:b", ""); },
                 "The launcher package contains an unsupported path."},
        TreeCase{"tab", [](const auto& b) { test::writeFile(b / "Contents/a\tb", ""); },
                 "The launcher package contains an unsupported path."},
        TreeCase{"exactly_128_mib", [](const auto& b) { sparseFile(b / "Contents/big", 134'217'728 - 1); }, test::ok},
        TreeCase{"one_byte_more", [](const auto& b) { sparseFile(b / "Contents/big", 134'217'728); },
                 "The launcher package is too large."},
        TreeCase{"257_entries",
                 [](const auto& b) {
                     for (int i = 0; i < 255; ++i) test::writeFile(b / ("f" + std::to_string(i)), "");
                 },
                 "The installed bundle contains unexpected files."}),
    test::RowName{});

// A bundle whose Info.plist names revision, with a launcher script and the update public key in
// Resources, matching what verifyRelay expects of a launcher.
class VerifyRelay : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"verify-relay"};
    test::TestKey update{dir / "update.pub"};
    test::TestKey seal{dir / "codesign.pub"};
    std::filesystem::path bundle = dir / "Tarnwick.app";
    const std::string revision = std::string(64, 'e');

    void SetUp() override {
        test::writeFile(bundle / "Contents/Info.plist", test::launcherInfoPlist(revision));
        test::writeFile(bundle / "Contents/MacOS/TarnwickLauncher", "#!/bin/sh\n", 0755);
        std::filesystem::create_directories(bundle / "Contents/Resources");
        std::filesystem::copy_file(update.publicFile, bundle / "Contents/Resources/update.pub");
    }
    // Reseals the bundle and recomputes the tree each time. So after a change to Info.plist or
    // update.pub, both still match, and only the identity check can fail.
    std::string verify(const std::string& announced) {
        publish::sealBundle(bundle, seal.key);
        const std::string tree = relayTreeDigest(bundle);
        return outcomeOf([&] { verifyRelay(bundle, announced, tree, {update.publicKey(), seal.publicKey()}); });
    }
};

TEST_F(VerifyRelay, AcceptsTheAnnouncedLauncherAndRefusesAnyOtherIdentity) {
    EXPECT_EQ(verify(revision), test::ok);
    EXPECT_EQ(verify(std::string(64, 'f')), "The downloaded launcher has an unexpected identity.");
    test::writeFile(bundle / "Contents/Info.plist", test::launcherInfoPlist(revision, "Other"));
    EXPECT_EQ(verify(revision), "The downloaded launcher has an unexpected identity.");
    test::writeFile(bundle / "Contents/Info.plist", test::launcherInfoPlist(revision));
    test::TestKey other{dir / "other.pub"};
    std::filesystem::copy_file(other.publicFile, bundle / "Contents/Resources/update.pub",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(verify(revision), "The downloaded launcher has an unexpected identity.") << "another update key";
}

TEST_F(VerifyRelay, RefusesAChangedTreeAndABadSeal) {
    publish::sealBundle(bundle, seal.key);
    const std::string tree = relayTreeDigest(bundle);
    // The first verifyRelay call meets both a stale tree digest and a stale seal. It reports the
    // tree failure, so the tree is checked before the seal.
    test::writeFile(bundle / "Contents/MacOS/TarnwickLauncher", "#!/bin/sh\nexit 1\n", 0755);
    EXPECT_EQ(outcomeOf([&] { verifyRelay(bundle, revision, tree, {update.publicKey(), seal.publicKey()}); }),
              "The launcher files failed verification.");
    const std::string changed = relayTreeDigest(bundle);  // the tree as it is now, but the seal is stale
    EXPECT_EQ(outcomeOf([&] { verifyRelay(bundle, revision, changed, {update.publicKey(), seal.publicKey()}); }),
              "The launcher's macOS signature failed verification.");
}

}  // namespace
}  // namespace tarnwick
