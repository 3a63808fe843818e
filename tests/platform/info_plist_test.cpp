#include <gtest/gtest.h>

#include "platform/info_plist.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"

namespace tarnwick::platform {
namespace {

class BundleIdentifier : public testing::Test {
protected:
    TemporaryDirectory dir{"info-plist"};
    std::filesystem::path bundle = dir / "Game.app";
    void write(std::string_view content) { test::writeFile(bundle / "Contents/Info.plist", content); }
};

TEST_F(BundleIdentifier, ReadsXmlAndBinaryPropertyLists) {
    write(test::infoPlist("com.example.xml"));
    EXPECT_EQ(bundleIdentifier(bundle), "com.example.xml");
    write(test::infoPlist("com.example.binary", true));
    EXPECT_EQ(bundleIdentifier(bundle), "com.example.binary");
}

TEST_F(BundleIdentifier, IsAbsentWithoutAReadableTextIdentifier) {
    EXPECT_FALSE(bundleIdentifier(bundle));
    write("not a property list");
    EXPECT_FALSE(bundleIdentifier(bundle));
    write("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>5</integer>"
          "</dict></plist>");
    EXPECT_FALSE(bundleIdentifier(bundle));
    write("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>com.example</string></array></plist>");
    EXPECT_FALSE(bundleIdentifier(bundle));
    write("");
    EXPECT_FALSE(bundleIdentifier(bundle));
}

TEST_F(BundleIdentifier, NeverReadsThroughALink) {
    test::writeFile(dir / "elsewhere.plist", test::infoPlist("com.example.linked"));
    std::filesystem::create_directories(bundle / "Contents");
    std::filesystem::create_symlink(dir / "elsewhere.plist", bundle / "Contents/Info.plist");
    EXPECT_FALSE(bundleIdentifier(bundle));
}

}  // namespace
}  // namespace tarnwick::platform
