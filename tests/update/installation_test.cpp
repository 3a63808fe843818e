/*
 * Tests how an installation root is read and kept. They cover finding the newest installed
 * release, keeping the fetched envelope as an unnamed file or in memory, refusing older builds
 * against the records and v2/accepted-sequence, the update lock, choosing chunk sources, writing
 * records only when they differ, and pruning. The Installation fixture creates root/v2/releases,
 * signs manifests with a test key and, by default, offers a sequence-99 build that no record
 * holds. Tests plant files directly under rootPath, then call the code through the opened
 * Directory `root`.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "build_settings.hpp"
#include "platform/directory.hpp"
#include "records/digest.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"
#include "tests/support/syscall_fault.hpp"
#include "tools/publish/bundle_publisher.hpp"
#include "update/chunk_sources.hpp"
#include "update/installation_lock.hpp"
#include "update/layout.hpp"
#include "update/pruning.hpp"
#include "update/release_records.hpp"

// Passed to posix_spawn so the spawned copy of sleep inherits this process's environment.
extern char** environ;

namespace tarnwick {
namespace {

using test::outcomeOf;

// An installation root with records signed by a test key.
class Installation : public testing::Test {
protected:
    platform::TemporaryDirectory dir{"installation"};
    test::TestKey key{dir / "update.pub"};
    std::filesystem::path rootPath = dir / "root";
    // Kept optional because the Directory can only be opened after SetUp has created the tree.
    std::optional<platform::Directory> root;

    void SetUp() override {
        std::filesystem::create_directories(rootPath / "v2/releases");
        root.emplace(platform::Directory::open(rootPath));
    }

    // A signed manifest of `sequence`; `variant` makes records of one sequence differ.
    [[nodiscard]] std::vector<std::uint8_t> envelope(std::int64_t sequence, const std::string& variant = "") const {
        PatchManifest manifest = test::validManifest();
        manifest.sequence = sequence;
        // Version "1.<sequence><variant>", so two envelopes of one sequence with different
        // variants sign different payloads and yield different identities.
        manifest.version = "1." + std::to_string(sequence) + variant;
        return key.envelopeBytes(publish::manifestPayload(manifest));
    }
    [[nodiscard]] ReadManifest read(const std::vector<std::uint8_t>& bytes) const {
        return PatchManifest::read(bytes, key.publicKey());
    }
    // A release directory holding `bytes` as its record, named by `name` (its identity by default).
    std::string addRelease(const std::vector<std::uint8_t>& bytes, std::optional<std::string> name = std::nullopt) {
        // By default the directory is named by the record's own identity. Passing `name` plants a
        // record under a directory it does not name.
        const std::string identity = name.value_or(read(bytes).identity);
        test::writeFile(rootPath / "v2/releases" / identity / "release.json", bytes);
        return identity;
    }
    // What the pass was offered: by default a build no record below holds.
    std::vector<std::uint8_t> offerBytes = envelope(99, "offered");
    std::optional<ReadManifest> offer = read(offerBytes);
    // `bytes` kept as a pass keeps the envelope it fetched.
    [[nodiscard]] KeptEnvelope keep(const std::vector<std::uint8_t>& bytes) const {
        // The envelope is kept in the v2 state directory, where unnamedFileIn looks for it.
        return KeptEnvelope(root->subdirectory("v2"), bytes);
    }
    std::optional<InstalledRelease> newest() {
        // Each call builds a fresh KeptEnvelope from the current offerBytes, so tests may replace
        // the offer before calling.
        return newestInstalledRelease(*root, {keep(offerBytes), *offer}, key.publicKey());
    }
};

InstalledRelease installedAs(ReadManifest record) {
    // The sequence is copied out first so it is not read from the manifest after the manifest is
    // moved into the result.
    const std::int64_t sequence = record.manifest.sequence;
    return {std::move(record.identity), sequence, std::move(record.manifest)};
}

TEST_F(Installation, TheNewestReleaseIsTheHighestSequenceWhoseRecordNamesItsDirectory) {
    EXPECT_FALSE(newest());
    addRelease(envelope(4));
    const std::string seven = addRelease(envelope(7));
    // Sequence 9 is signed, but its directory name differs from its identity, so it must not
    // count.
    addRelease(envelope(9), std::string(64, 'b'));  // carries another identity than its name
    addRelease(envelope(11), "not-a-digest");
    std::filesystem::create_directories(dir / "elsewhere");
    test::writeFile(dir / "elsewhere/release.json", envelope(12));
    // Sequence 12 is reached only through a directory link, and it must be passed over too,
    // leaving 7 as the newest.
    std::filesystem::create_directory_symlink(dir / "elsewhere", rootPath / "v2/releases" / read(envelope(12)).identity);
    ASSERT_TRUE(newest());
    EXPECT_EQ(newest()->identity, seven);
    EXPECT_EQ(newest()->sequence, 7);
    ASSERT_TRUE(newest()->manifest);
    // Sequence 7 is not the offered build, so its manifest is read and returned.
    EXPECT_EQ(newest()->manifest->sequence, 7);
}

TEST_F(Installation, ARecordHoldingTheOfferedBytesIsTheOfferedBuild) {
    offerBytes = envelope(8);
    offer = read(offerBytes);
    addRelease(envelope(7));
    const std::string eight = addRelease(offerBytes);
    ASSERT_TRUE(newest());
    EXPECT_EQ(newest()->identity, eight);
    EXPECT_EQ(newest()->sequence, 8);
    EXPECT_FALSE(newest()->manifest) << "the pass holds the offered manifest already";
    test::writeFile(rootPath / layout::currentRecord, offerBytes);
    // The current record holds the offered bytes, so its identity is that of release eight.
    EXPECT_EQ(recordIdentity(*root, layout::currentRecord, {keep(offerBytes), *offer}, key.publicKey()), eight);

    addRelease(envelope(8, "other"));
    // A second sequence-8 record with different signed content is a conflict that stops the pass.
    EXPECT_EQ(outcomeOf([&] { (void)newest(); }), "Two installed releases have conflicting signed records.");
    test::writeFile(rootPath / layout::currentRecord, envelope(7));
    EXPECT_EQ(recordIdentity(*root, layout::currentRecord, {keep(offerBytes), *offer}, key.publicKey()),
              read(envelope(7)).identity);
    test::writeFile(rootPath / layout::currentRecord, "damaged");
    // An unreadable current record yields no identity instead of throwing.
    EXPECT_EQ(recordIdentity(*root, layout::currentRecord, {keep(offerBytes), *offer}, key.publicKey()), std::nullopt);
}

// The descriptor of the file without a name that a KeptEnvelope holds in `state`, if any.
std::optional<std::filesystem::path> unnamedFileIn(const std::filesystem::path& state) {
    // On Linux, each /proc/self/fd entry is a link to the open file, and a file with no name left
    // shows its former path followed by " (deleted)".
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        // The fd entry itself is returned, so a test can reopen the unnamed file through it.
        if (!error && target.starts_with(state.string() + "/") && target.ends_with(" (deleted)")) return entry.path();
    }
    return std::nullopt;
}

// The envelope a pass keeps takes no name in the state directory and reads back as given;
// where no file can be written there, it is kept in memory and serves the same.
TEST_F(Installation, TheKeptEnvelopeHasNoNameAndReadsBackAsGiven) {
    std::optional<KeptEnvelope> onDisk(keep(offerBytes));
    ASSERT_TRUE(unnamedFileIn(rootPath / "v2"));
    std::optional<KeptEnvelope> inMemory;
    // With openat failing with ENOSPC under v2, keep must still succeed, holding the bytes in
    // memory.
    EXPECT_GT(test::runWithFault({SYS_openat, 0, "/v2", ENOSPC}, [&] { inMemory.emplace(keep(offerBytes)); }), 0);
    for (const KeptEnvelope* kept : {&*onDisk, &*inMemory}) {
        // Neither form adds a name to v2, which lists only "releases" in both cases.
        EXPECT_EQ(root->names("v2"), std::vector<std::string>{"releases"});
        // Removed on each pass so the second kept form writes copy.json afresh.
        std::filesystem::remove(rootPath / "copy.json");
        kept->writeTo(*root, "copy.json", 0600);
        EXPECT_EQ(test::readFile(rootPath / "copy.json"), offerBytes);
        EXPECT_TRUE(kept->heldBy(*root, "copy.json"));
        EXPECT_FALSE(kept->heldBy(*root, "v2")) << "a directory holds no bytes";
    }
    onDisk.reset();
    // Once the KeptEnvelope is destroyed, the unnamed file no longer appears among the open
    // descriptors.
    EXPECT_FALSE(unnamedFileIn(rootPath / "v2")) << "the file goes with its descriptor";
}

// Kept bytes that no longer read back as they were kept stand for no record and are written
// into none: the record there stays as it was and no temporary file is left.
TEST_F(Installation, KeptBytesChangedSinceAreRefused) {
    const KeptEnvelope kept = keep(offerBytes);
    test::writeFile(rootPath / "copy.json", offerBytes);
    const auto file = unnamedFileIn(rootPath / "v2");
    ASSERT_TRUE(file);
    {
        // Opening the /proc fd path gives a second, writable descriptor onto the unnamed file, so
        // its byte 10 can be changed behind the KeptEnvelope.
        const platform::UniqueFd writable(::open(file->c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(writable);
        const std::uint8_t changed = static_cast<std::uint8_t>(offerBytes[10] ^ 1);
        ASSERT_EQ(::pwrite(writable.get(), &changed, 1, 10), 1);
    }
    EXPECT_FALSE(kept.heldBy(*root, "copy.json"));
    test::writeFile(rootPath / "record.json", "the record before");
    // writeTo must throw rather than write bytes that differ from those kept.
    EXPECT_THROW(kept.writeTo(*root, "record.json", 0600), std::system_error);
    EXPECT_EQ(test::readFile(rootPath / "record.json"), test::bytesOf("the record before"));
    std::vector<std::string> names = root->names();
    std::sort(names.begin(), names.end());
    // Only the names planted by the test remain, so writeTo left no temporary file behind.
    EXPECT_EQ(names, (std::vector<std::string>{"copy.json", "record.json", "v2"}));
}

// A record is compared with the offered envelope a block at a time: only the very same bytes
// stand for the offered build; a record that differs anywhere, even in blank space that reads
// the same, is read and verified.
TEST_F(Installation, OnlyTheOfferedBytesThemselvesStandForTheOfferedBuild) {
    constexpr std::size_t block = 1 << 20;
    const auto bytes = envelope(8);
    std::string text(bytes.begin(), bytes.end());
    // The envelope is assumed to begin with '{'. Its body is padded with 1,572,864 blanks after
    // the opening brace and 1,048,576 before the closing one, so it spans several 1 MiB blocks yet
    // parses to the same manifest.
    text = "{" + std::string(block + block / 2, ' ') + text.substr(1, text.rfind('}') - 1) + std::string(block, ' ') + "}";
    offerBytes = test::bytesOf(text);
    offer = read(offerBytes);
    const struct {
        const char* name;
        std::function<void(std::string&)> change;
        bool parsed;
    } rows[] = {
        {"the same bytes", [](std::string&) {}, false},
        {"a byte at the second block's start", [&](std::string& t) { t[block] = '\n'; }, true},
        {"the last blank", [](std::string& t) { t[t.size() - 2] = '\n'; }, true},
        {"one byte longer", [](std::string& t) { t.insert(t.size() - 1, " "); }, true},
        {"one byte shorter", [](std::string& t) { t.erase(t.size() - 2, 1); }, true},
    };
    for (const auto& row : rows) {
        // Each row writes over the same release directory, named by the offered identity, so only
        // one record is present at a time.
        std::string record = text;
        row.change(record);
        const std::string name = addRelease(test::bytesOf(record), offer->identity);
        const auto found = newest();
        ASSERT_TRUE(found) << row.name;
        EXPECT_EQ(found->identity, name) << row.name;
        // A manifest is returned only when the bytes differed and had to be parsed. Identical
        // bytes need none because the pass already holds the offer.
        EXPECT_EQ(found->manifest.has_value(), row.parsed) << row.name;
    }
}

TEST_F(Installation, ConflictingOrUnrecoverableRecordsStopThePass) {
    addRelease(envelope(5, "a"));
    addRelease(envelope(5, "b"));
    // Two sequence-5 records with different variants conflict.
    EXPECT_EQ(outcomeOf([&] { (void)newest(); }), "Two installed releases have conflicting signed records.");

    std::filesystem::remove_all(rootPath / "v2/releases");
    std::filesystem::create_directory(rootPath / "v2/releases");
    test::writeFile(rootPath / "v2/current.json", "damaged");
    // With no release directories left and a damaged current record, nothing can be recovered.
    EXPECT_EQ(outcomeOf([&] { (void)newest(); }), "The installed release records could not be recovered.");
    addRelease(envelope(5));
    // A single readable release is enough to continue, even with the current record damaged.
    EXPECT_EQ(outcomeOf([&] { (void)newest(); }), test::ok) << "a damaged current record beside a readable release";
}

TEST_F(Installation, OlderBuildsAreRefusedAgainstReleasesAndTheLegacyRecord) {
    const auto installed = installedAs(read(envelope(5)));
    const auto check = [&](std::int64_t sequence, const std::string& variant, const std::optional<InstalledRelease>& newestRelease) {
        const ReadManifest build = read(envelope(sequence, variant));
        // checkNotOlder compares the build against `newestRelease` and against any legacy record
        // it finds in root.
        return outcomeOf([&] { checkNotOlder(build.manifest, build.identity, newestRelease, *root, key.publicKey()); });
    };
    constexpr const char* conflicting = "The service supplied an older or conflicting signed build.";
    EXPECT_EQ(check(6, "", installed), test::ok);
    EXPECT_EQ(check(5, "", installed), test::ok);
    // Sequence 5 with different content is as much a conflict as an older sequence 4.
    EXPECT_EQ(check(5, "other", installed), conflicting);
    EXPECT_EQ(check(4, "", installed), conflicting);

    const std::string legacy = R"({"sequence":9,"version":"0.9","bytes":10,"sha256":")" + patchDigest("x") + "\"}";
    test::writeFile(rootPath / "current.json", key.envelope(legacy));
    // The signed legacy record at root/current.json holds sequence 9, so 8 is refused with the
    // shorter message.
    EXPECT_EQ(check(8, "", std::nullopt), "The service supplied an older signed build.");
    EXPECT_EQ(check(9, "", std::nullopt), test::ok);
    test::writeFile(rootPath / "current.json", key.envelope(legacy) + std::string(16'384, ' '));  // over the cap
    // Once padded past the size cap, the legacy record is ignored and 8 is accepted.
    EXPECT_EQ(check(8, "", std::nullopt), test::ok);
}

// What v2/accepted-sequence holds when a build is offered, and what follows: the check's
// outcome, and what the file holds once the pass has raised it (a refused build raises nothing).
struct AcceptedSequenceCase {
    const char* name;
    // Prepares the accepted-sequence file before the check. A null function leaves the file
    // absent.
    std::function<void(const std::filesystem::path& file, const std::filesystem::path& outside)> plant;
    // Sequence of the build being offered.
    std::int64_t offered;
    // Expected outcome of checking the build and then raising the sequence.
    const char* expected;
    // Contents the file must hold afterwards.
    const char* afterwards;
};

class AcceptedSequence : public Installation, public testing::WithParamInterface<AcceptedSequenceCase> {};

TEST_P(AcceptedSequence, RefusesOlderBuildsAndIsRewrittenWhenUnreadable) {
    const auto file = rootPath / layout::acceptedSequence;
    const auto outside = dir / "outside";
    // The target outside the root holds 9, so if the link in the a_link case were followed, the
    // file would keep 9 and the check on 2 would be refused.
    test::writeFile(outside, "9", 0600);
    if (GetParam().plant) GetParam().plant(file, outside);
    const ReadManifest offered = read(envelope(GetParam().offered));
    EXPECT_EQ(outcomeOf([&] {
                  checkNotOlder(offered.manifest, offered.identity, std::nullopt, *root, key.publicKey());
                  // Runs only if the check did not throw, so a refused build leaves the file as
                  // planted.
                  raiseAcceptedSequence(*root, offered.manifest.sequence);
              }),
              GetParam().expected);
    EXPECT_EQ(test::readFile(file), test::bytesOf(GetParam().afterwards));
    EXPECT_EQ(test::readFile(outside), test::bytesOf("9")) << "a link is replaced, never followed";
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    // Even where a link was planted, the file is afterwards a regular file.
    EXPECT_TRUE(S_ISREG(info.st_mode));
    if (std::string(GetParam().expected) == test::ok) {
        // The mode is checked only when the file was rewritten by the raise.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

void holding(const std::filesystem::path& file, std::string_view text) { test::writeFile(file, text, 0600); }

constexpr const char* olderOrConflicting = "The service supplied an older or conflicting signed build.";

INSTANTIATE_TEST_SUITE_P(
    Cases, AcceptedSequence,
    testing::Values(
        AcceptedSequenceCase{"none_yet", nullptr, 4, test::ok, "4"},
        AcceptedSequenceCase{"lower", [](const auto& f, const auto&) { holding(f, "3"); }, 4, test::ok, "4"},
        AcceptedSequenceCase{"equal", [](const auto& f, const auto&) { holding(f, "4"); }, 4, test::ok, "4"},
        AcceptedSequenceCase{"higher", [](const auto& f, const auto&) { holding(f, "5"); }, 4, olderOrConflicting, "5"},
        AcceptedSequenceCase{"largest", [](const auto& f, const auto&) { holding(f, "9223372036854775807"); }, 8,
                             olderOrConflicting, "9223372036854775807"},
        AcceptedSequenceCase{"empty", [](const auto& f, const auto&) { holding(f, ""); }, 2, test::ok, "2"},
        AcceptedSequenceCase{"not_decimal", [](const auto& f, const auto&) { holding(f, "9a"); }, 2, test::ok, "2"},
        AcceptedSequenceCase{"signed", [](const auto& f, const auto&) { holding(f, "+9"); }, 2, test::ok, "2"},
        AcceptedSequenceCase{"zero", [](const auto& f, const auto&) { holding(f, "0"); }, 2, test::ok, "2"},
        AcceptedSequenceCase{"line_feed", [](const auto& f, const auto&) { holding(f, "9\n"); }, 2, test::ok, "2"},
        AcceptedSequenceCase{"out_of_range", [](const auto& f, const auto&) { holding(f, "9999999999999999999"); }, 2,
                             test::ok, "2"},
        AcceptedSequenceCase{"over_the_cap", [](const auto& f, const auto&) { holding(f, "00000000000000000009"); }, 2,
                             test::ok, "2"},
        AcceptedSequenceCase{"a_link", [](const auto& f, const auto& o) { std::filesystem::create_symlink(o, f); }, 2,
                             test::ok, "2"}),
    test::RowName{});

TEST_F(Installation, AnUnusableLockFileIsRefused) {
    // The lock path is a link to a file that does not exist.
    std::filesystem::create_symlink(dir / "elsewhere.lock", rootPath / "v2/update.lock");
    EXPECT_EQ(outcomeOf([&] { (void)lockInstallation(*root); }), "The update lock could not be opened.");
    // The link is not followed, so the lock attempt creates nothing at its target.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.lock"));
}

// A legacy installation: <digest>/Tarnwick.app with the game's data file and identifier.
void addLegacy(const std::filesystem::path& root, const std::string& name, std::string_view identifier,
               std::chrono::seconds age, bool dataIsLink = false) {
    const auto bundle = root / name / "Tarnwick.app";
    // Removing first lets a test replace an earlier legacy entry of the same name.
    std::filesystem::remove_all(root / name);
    test::writeFile(bundle / "Contents/Info.plist", test::infoPlist(identifier));
    if (dataIsLink) {
        test::writeFile(root / (name + ".pck"), "data");
        std::filesystem::create_directories(bundle / "Contents/Resources");
        std::filesystem::create_symlink(root / (name + ".pck"), bundle / "Contents/Resources/Tarnwick.pck");
    } else {
        test::writeFile(bundle / "Contents/Resources/Tarnwick.pck", "data");
    }
    const auto when = std::chrono::system_clock::now() - age;
    // The access and modification times are both set to `when`, on the digest directory itself and
    // not on any link.
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0}, {std::chrono::system_clock::to_time_t(when), 0}};
    ::utimensat(AT_FDCWD, (root / name).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST_F(Installation, SourcesAreTheOfferedCopyThePreviousReleaseAndSixRecentLegacyGames) {
    const auto previous = read(envelope(4));
    const std::string offered = read(envelope(5)).identity;
    std::filesystem::create_directories(rootPath / layout::releaseBundle(offered));
    std::vector<std::string> legacy;
    for (int i = 0; i < 8; ++i) legacy.push_back(patchDigest("legacy " + std::to_string(i)));
    const std::string_view game = settings::gameBundleIdentifier;
    // Legacy games aged 1 to 6 hours; entries 1 and 2 are replaced just below.
    for (int i = 0; i < 6; ++i) addLegacy(rootPath, legacy[i], game, std::chrono::hours(i + 1));
    addLegacy(rootPath, legacy[1], "com.example.other", std::chrono::hours(2));  // identifier differs
    addLegacy(rootPath, legacy[2], game, std::chrono::hours(3), true);          // data file is a link
    addLegacy(rootPath, legacy[6], game, std::chrono::hours(100));              // seventh by age: never looked at

    const auto sources = compatibleSources(*root, offered, &previous);
    std::vector<std::string> bundles;
    for (const ChunkSource& source : sources) bundles.push_back(source.bundle);
    EXPECT_EQ(bundles, (std::vector<std::string>{layout::releaseBundle(offered), layout::releaseBundle(previous.identity),
                                                 legacy[0] + "/Tarnwick.app", legacy[3] + "/Tarnwick.app",
                                                 legacy[4] + "/Tarnwick.app", legacy[5] + "/Tarnwick.app"}));
    // The source points at the caller's manifest rather than holding a copy of it.
    EXPECT_EQ(sources[1].manifest, &previous.manifest);

    const ReadManifest offeredRecord = read(envelope(5));
    const auto same = compatibleSources(*root, offered, &offeredRecord);
    EXPECT_EQ(same.size(), sources.size() - 1) << "the offered release is listed once";
}

TEST_F(Installation, RecordsAreWrittenOnlyWhenTheyDiffer) {
    const auto bytes = envelope(5);
    const ReadManifest offered = read(bytes);
    const KeptEnvelope kept = keep(bytes);
    std::filesystem::create_directories(rootPath / layout::releaseDirectory(offered.identity));
    // With no current identity, both the release record and the current record are written.
    recordRelease(*root, {kept, offered}, std::nullopt, key.publicKey());
    const auto record = rootPath / layout::releaseDirectory(offered.identity) / "release.json";
    EXPECT_EQ(test::readFile(record), bytes);
    EXPECT_EQ(test::readFile(rootPath / layout::currentRecord), bytes);
    struct stat before {};
    struct stat currentBefore {};
    ::stat(record.c_str(), &before);
    ::stat((rootPath / layout::currentRecord).c_str(), &currentBefore);
    recordRelease(*root, {kept, offered}, offered.identity, key.publicKey());
    struct stat after {};
    struct stat currentAfter {};
    ::stat(record.c_str(), &after);
    ::stat((rootPath / layout::currentRecord).c_str(), &currentAfter);
    // The inode numbers are unchanged, so a record that already matches was not replaced.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(currentBefore.st_ino, currentAfter.st_ino);

    auto damaged = bytes;
    damaged.back() = static_cast<std::uint8_t>(damaged.back() ^ 1);
    test::writeFile(record, damaged);
    recordRelease(*root, {kept, offered}, offered.identity, key.publicKey());
    // A record that no longer verifies is written again.
    EXPECT_EQ(test::readFile(record), bytes) << "a record that no longer verifies is written again";
}

TEST_F(Installation, PruningKeepsTheOfferedTheLatestOtherAndRunningReleases) {
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back(patchDigest("release " + std::to_string(i)));
        std::filesystem::create_directories(rootPath / layout::releaseBundle(names.back()) / "Contents/MacOS");
    }
    // Made in a tight loop, they can share a creation time, and then the listing order would
    // decide: the last is made again until its time is later than every other's.
    const auto createdLast = [&] {
        const auto last = root->creationTime(layout::releaseDirectory(names[3]));
        for (int i = 0; i < 3; ++i)
            if (!last || root->creationTime(layout::releaseDirectory(names[i])) >= last) return false;
        return true;
    };
    while (!createdLast()) {
        std::filesystem::remove_all(rootPath / layout::releaseDirectory(names[3]));
        std::filesystem::create_directories(rootPath / layout::releaseBundle(names[3]) / "Contents/MacOS");
    }
    // A name that is not a digest; pruning must leave it in place.
    std::filesystem::create_directories(rootPath / "v2/releases/keep-me");
    // names[0] runs a game; names[3] is the latest created other than the offered names[2].
    const auto executable = rootPath / layout::releaseBundle(names[0]) / "Contents/MacOS/Tarnwick";
    // A copy of sleep run from inside names[0]'s bundle makes that release count as running.
    std::filesystem::copy_file("/bin/sleep", executable);
    std::string program = executable.string();
    std::string seconds = "600";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    pid_t running = 0;
    ASSERT_EQ(::posix_spawn(&running, program.c_str(), nullptr, nullptr, argv, environ), 0);
    // posix_spawn returns once the child has executed the program, so /proc shows it already.
    std::error_code error;
    ASSERT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(running) + "/exe", error), executable);
    std::filesystem::create_directories(rootPath / layout::partialObjects);
    test::writeFile(rootPath / layout::partialObjects / patchDigest("chunk"), "chunk");
    test::writeFile(rootPath / layout::partialObjects / "notes", "kept");

    // Pruning runs while the copy of sleep is still alive. It is killed and reaped only
    // afterwards, so no process is left behind.
    pruneInstallation(*root, rootPath, names[2]);
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    EXPECT_TRUE(std::filesystem::exists(rootPath / layout::releaseDirectory(names[0]))) << "running";
    EXPECT_FALSE(std::filesystem::exists(rootPath / layout::releaseDirectory(names[1])));
    EXPECT_TRUE(std::filesystem::exists(rootPath / layout::releaseDirectory(names[2]))) << "offered";
    EXPECT_TRUE(std::filesystem::exists(rootPath / layout::releaseDirectory(names[3]))) << "latest other";
    EXPECT_TRUE(std::filesystem::exists(rootPath / "v2/releases/keep-me"));
    // A digest-named partial object is removed, while another name in the same directory stays.
    EXPECT_FALSE(std::filesystem::exists(rootPath / layout::partialObjects / patchDigest("chunk")));
    EXPECT_TRUE(std::filesystem::exists(rootPath / layout::partialObjects / "notes"));
}

}  // namespace
}  // namespace tarnwick
