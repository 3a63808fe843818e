#include <gtest/gtest.h>

#include "platform/info_plist.hpp"
#include "tests/support/fixtures.hpp"
#include "tests/support/game_bundle.hpp"

namespace tarnwick::platform {
namespace {

std::optional<std::string> identifierOf(std::string_view plist) {
    return plistString(test::bytesOf(plist), "CFBundleIdentifier");
}

TEST(PlistString, ReadsXmlAndBinaryPropertyLists) {
    EXPECT_EQ(identifierOf(test::infoPlist("com.example.xml")), "com.example.xml");
    EXPECT_EQ(identifierOf(test::infoPlist("com.example.binary", true)), "com.example.binary");
}

TEST(PlistString, IsAbsentWithoutATextIdentifierInARootDictionary) {
    for (const char* plist : {
             "", "not a property list",
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><integer>5</integer>"
             "</dict></plist>",
             "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>com.example</string></array></plist>"}) {
        EXPECT_FALSE(identifierOf(plist)) << plist;
    }
}

// A binary property list whose root dictionary holds the identifier and, under "Bomb", a
// tower of `levels` arrays, each holding 14 references to the array below: a few hundred
// bytes that a parser copying every reference expands to 14^levels objects.
std::string sharedReferenceTower(int levels) {
    std::string objects;
    std::vector<std::size_t> offsets;
    const auto add = [&](std::string object) {
        offsets.push_back(8 + objects.size());
        objects += object;
        return static_cast<char>(offsets.size() - 1);
    };
    const auto ascii = [](std::string_view text) {
        std::string object;
        if (text.size() < 15) {
            object += static_cast<char>(0x50 + text.size());
        } else {  // the length follows as a one-byte integer object
            object += {static_cast<char>(0x5F), static_cast<char>(0x10), static_cast<char>(text.size())};
        }
        return object + std::string(text);
    };
    const char key = add(ascii("CFBundleIdentifier"));
    const char value = add(ascii("com.example.tower"));
    const char bombKey = add(ascii("Bomb"));
    char below = add(ascii("x"));
    for (int level = 0; level < levels; ++level) below = add(std::string(1, static_cast<char>(0xAE)) + std::string(14, below));
    const char root = add(std::string{static_cast<char>(0xD2), key, bombKey, value, below});

    std::string plist = "bplist00" + objects;
    const std::size_t tableOffset = plist.size();
    for (const std::size_t offset : offsets) {
        plist += static_cast<char>(offset >> 8);
        plist += static_cast<char>(offset & 0xFF);
    }
    std::string trailer(32, '\0');
    trailer[6] = 2;  // offset width
    trailer[7] = 1;  // reference width
    trailer[15] = static_cast<char>(offsets.size());
    trailer[23] = root;
    trailer[30] = static_cast<char>(tableOffset >> 8);
    trailer[31] = static_cast<char>(tableOffset & 0xFF);
    return plist + trailer;
}

// The property-list library ends the process on a text value holding a NUL byte.
TEST(PlistString, ATextValueHoldingANulByteIsNoIdentifier) {
    const std::string withNul = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                                "<string>com.corvelle" + std::string(1, '\0') + "tarnwick</string></dict></plist>";
    EXPECT_FALSE(identifierOf(withNul));
}

TEST(PlistString, RefusesSharedReferencesThatWouldExpandBeyondTheBound) {
    EXPECT_EQ(identifierOf(sharedReferenceTower(2)), "com.example.tower") << "196 objects: a control within the bound";
    const std::string bomb = sharedReferenceTower(8);  // 14^8, about 1.5e9 objects
    EXPECT_LT(bomb.size(), 1000u);
    EXPECT_FALSE(identifierOf(bomb));
}

TEST(PlistString, RefusesNestingBeyondTheBound) {
    const auto nested = [](int depth) {
        std::string plist = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                            "<string>com.example.deep</string><key>Deep</key>";
        for (int i = 0; i < depth; ++i) plist += "<array>";
        for (int i = 0; i < depth; ++i) plist += "</array>";
        return plist + "</dict></plist>";
    };
    EXPECT_EQ(identifierOf(nested(10)), "com.example.deep");
    EXPECT_FALSE(identifierOf(nested(100'000)));
}

TEST(ReadInfoPlist, ReadsOnlyARegularFileBeneathTheBundle) {
    TemporaryDirectory dir{"info-plist"};
    const std::filesystem::path bundle = dir / "Game.app";
    std::filesystem::create_directories(bundle / "Contents");
    EXPECT_FALSE(readInfoPlist(Directory::open(bundle)));
    test::writeFile(dir / "elsewhere.plist", test::infoPlist("com.example.linked"));
    std::filesystem::create_symlink(dir / "elsewhere.plist", bundle / "Contents/Info.plist");
    EXPECT_FALSE(readInfoPlist(Directory::open(bundle)));
    EXPECT_FALSE(bundleExecutable(bundle));
    std::filesystem::remove(bundle / "Contents/Info.plist");
    test::writeFile(bundle / "Contents/Info.plist", test::infoPlist("com.example.real"));
    EXPECT_EQ(readInfoPlist(Directory::open(bundle)), test::bytesOf(test::infoPlist("com.example.real")));
}

}  // namespace
}  // namespace tarnwick::platform
