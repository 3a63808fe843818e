/*
 * Checks that unpacking a zip archive into an opened directory keeps every entry, and every link
 * an entry makes, inside that directory, and that it settles permission bits. The Unpack fixture
 * builds a scratch tree and turns a list of entries into archive bytes. It unpacks them under
 * roomy and treats both error types as one refused outcome. The parameterised rows check that
 * outcome and that nothing appeared outside the target, and the other tests inspect what an
 * accepted archive left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/archive.hpp"
#include "platform/temporary_directory.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/zip_writer.hpp"

namespace tarnwick::platform {
namespace {

using test::ZipEntry;
using test::ZipKind;

constexpr UnpackLimits roomy{64, 1 << 20};
// Stands for the absolute path of the test's own folder beside the target.
constexpr std::string_view outsideMarker = "{outside}";

enum class Unpacking { whole, refused };

// The target lies three levels below the test folder, so a link that climbs out of it still
// points into the test folder, and "outside" is a folder beside it that must stay empty.
class Unpack : public testing::Test {
protected:
    TemporaryDirectory dir{"unpack"};
    std::filesystem::path target = dir / "a/b/c/unpacked";
    std::filesystem::path outside = dir / "outside";

    void SetUp() override {
        std::filesystem::create_directories(target);
        std::filesystem::create_directories(outside);
    }

    Unpacking unpack(std::vector<ZipEntry> entries) {
        // Only the first occurrence in each name is replaced. This is how the absolute_name row
        // gets the real path of outside, which exists only once the fixture does.
        for (ZipEntry& entry : entries)
            if (const auto at = entry.name.find(outsideMarker); at != std::string::npos)
                entry.name.replace(at, outsideMarker.size(), outside.string());
        // ArchiveError and std::system_error both map to refused, so a row does not care whether
        // the archive reader or a filesystem call stopped the unpack.
        try {
            unpackZip(test::zipOf(entries), Directory::open(target), roomy);
            return Unpacking::whole;
        } catch (const ArchiveError&) {
            return Unpacking::refused;
        } catch (const std::system_error&) {
            return Unpacking::refused;
        }
    }
};

struct HostileCase {
    const char* name;
    std::vector<ZipEntry> entries;
    Unpacking expected;
};

class HostileArchives : public Unpack, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchives, NeverReachOutsideTheTarget) {
    EXPECT_EQ(unpack(GetParam().entries), GetParam().expected);
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing created outside";
    // The test folder must still hold only "a" and "outside", the two top-level entries the
    // fixture made. This catches an escape anywhere in the test folder, not only one into outside.
    EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir.path()), {}).size(), 2u)
        << "nothing beside the folders the test made";
}

// An eight-byte regular file, so that links in the rows have something real to name.
const ZipEntry plist{"Tarnwick.app/Contents/Info.plist", ZipKind::file, "<plist/>"};

// In the first row, "s/s/s/../../../../.." from Tarnwick.app/Contents cancels on paper to
// unpacked, which is inside the target. But s is a link to ".", so s/s/s really is Contents, and
// the five ".." steps climb to Tarnwick.app, unpacked, c, b and then a, outside the target. The
// second row writes x before s exists. links_inside is accepted because those same shapes stay
// inside there. The last row, set against link_leading_nowhere, shows a link may name a later
// entry but must name something in the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchives,
    testing::Values(
        HostileCase{"link_climbing_through_a_dot_link",
                    {plist,
                     {"Tarnwick.app/Contents/s", ZipKind::link, "."},
                     {"Tarnwick.app/Contents/x", ZipKind::link, "s/s/s/../../../../.."}},
                    Unpacking::refused},
        HostileCase{"link_climbing_through_a_dot_link_made_after_it",
                    {plist,
                     {"Tarnwick.app/Contents/x", ZipKind::link, "s/s/s/../../../../.."},
                     {"Tarnwick.app/Contents/s", ZipKind::link, "."}},
                    Unpacking::refused},
        HostileCase{"link_climbing_through_a_link_to_the_root",
                    {{"Tarnwick.app/up", ZipKind::link, ".."}, {"Tarnwick.app/out", ZipKind::link, "up/.."}},
                    Unpacking::refused},
        HostileCase{"absolute_link", {{"Tarnwick.app/etc", ZipKind::link, "/etc"}}, Unpacking::refused},
        HostileCase{"link_leading_nowhere", {{"Tarnwick.app/gone", ZipKind::link, "missing"}}, Unpacking::refused},
        HostileCase{"links_leading_to_each_other",
                    {{"Tarnwick.app/a", ZipKind::link, "b"}, {"Tarnwick.app/b", ZipKind::link, "a"}},
                    Unpacking::refused},
        HostileCase{"entry_through_a_link",
                    {plist, {"Tarnwick.app/c", ZipKind::link, "Contents"}, {"Tarnwick.app/c/x", ZipKind::file, "x"}},
                    Unpacking::refused},
        HostileCase{"absolute_name", {{"{outside}/escaped", ZipKind::file, "x"}}, Unpacking::refused},
        HostileCase{"dot_dot_name", {{"Tarnwick.app/../../../../outside/escaped", ZipKind::file, "x"}},
                    Unpacking::refused},
        HostileCase{"links_inside",
                    {plist,
                     {"Tarnwick.app/Contents/Alias", ZipKind::link, "Info.plist"},
                     {"Tarnwick.app/Current", ZipKind::link, "Contents"},
                     {"Tarnwick.app/Contents/Round", ZipKind::link, "../Current/./Info.plist"},
                     {"Tarnwick.app/Contents/s", ZipKind::link, "."},
                     {"Tarnwick.app/Contents/Deep", ZipKind::link, "s/s/s/../Contents/Info.plist"},
                     {"Root", ZipKind::link, "."}},
                    Unpacking::whole},
        HostileCase{"link_made_before_what_it_names",
                    {{"Tarnwick.app/Alias", ZipKind::link, "Contents/Info.plist"}, plist},
                    Unpacking::whole}),
    test::RowName{});

// The accepted link keeps its relative text "Contents" as written. Reading through it reaches the
// 8-byte plist.
TEST_F(Unpack, LeavesTheLinksItAcceptsAsTheArchiveWroteThem) {
    ASSERT_EQ(unpack({plist, {"Tarnwick.app/Current", ZipKind::link, "Contents"}}), Unpacking::whole);
    EXPECT_EQ(std::filesystem::read_symlink(target / "Tarnwick.app/Current"), "Contents");
    EXPECT_EQ(std::filesystem::file_size(target / "Tarnwick.app/Current/Info.plist"), 8u);
}

// mode is compared against the low twelve bits (07777), so stray set-user-id or sticky bits would
// fail a row.
struct ModeCase {
    const char* name;
    ZipKind kind;
    unsigned permissions;  // as the archive asks
    unsigned mode;         // as unpacked
};

class Modes : public Unpack, public testing::WithParamInterface<ModeCase> {};

// A file comes out 0755 when any execute bit is asked for and 0644 otherwise, and every directory
// row comes out 0755. For example, 0001 gives 0755, 0600 gives 0644, and 04755 loses its
// set-user-id bit.
TEST_P(Modes, FollowOnlyTheExecuteBit) {
    ASSERT_EQ(unpack({{"entry", GetParam().kind, "x", GetParam().permissions}}), Unpacking::whole);
    struct stat info {};
    ASSERT_EQ(::lstat((target / "entry").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Modes,
    testing::Values(ModeCase{"file_open_to_everyone", ZipKind::file, 0777, 0755},
                    ModeCase{"file_writable_by_everyone", ZipKind::file, 0666, 0644},
                    ModeCase{"file_for_the_owner_alone", ZipKind::file, 0600, 0644},
                    ModeCase{"file_executable_by_the_owner", ZipKind::file, 0700, 0755},
                    ModeCase{"file_executable_by_others_alone", ZipKind::file, 0001, 0755},
                    ModeCase{"file_set_user_id", ZipKind::file, 04755, 0755},
                    ModeCase{"file_without_permissions", ZipKind::file, 0000, 0644},
                    ModeCase{"directory_open_to_everyone", ZipKind::directory, 0777, 0755},
                    ModeCase{"directory_for_the_owner_alone", ZipKind::directory, 0700, 0755},
                    ModeCase{"directory_sticky", ZipKind::directory, 01777, 0755},
                    ModeCase{"directory_without_permissions", ZipKind::directory, 0000, 0755}),
    test::RowName{});

// Only the file is in the archive. The three folders above it are created without entries of their
// own and must each be exactly 0755.
TEST_F(Unpack, MakesTheFoldersAboveAFileOpenToRead) {
    ASSERT_EQ(unpack({{"Tarnwick.app/Contents/MacOS/run", ZipKind::file, "x", 0777}}), Unpacking::whole);
    for (const char* folder : {"Tarnwick.app", "Tarnwick.app/Contents", "Tarnwick.app/Contents/MacOS"}) {
        struct stat info {};
        ASSERT_EQ(::lstat((target / folder).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
    }
}

}  // namespace
}  // namespace tarnwick::platform
