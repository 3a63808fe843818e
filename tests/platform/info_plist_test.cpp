#include <gtest/gtest.h>
#include <pthread.h>

#include "platform/info_plist.hpp"
#include "tests/support/expect.hpp"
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

constexpr const char* deepIdentifier = "com.example.deep";

// A property list with the identifier and, under "Deep", `levels` levels each opened by
// `open` and closed by `close`.
std::string nestedPlist(std::string_view open, std::string_view close, int levels) {
    std::string plist = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        "<key>CFBundleIdentifier</key><string>" + std::string(deepIdentifier) + "</string><key>Deep</key>";
    for (int i = 0; i < levels; ++i) plist += open;
    for (int i = 0; i < levels; ++i) plist += close;
    return plist + "</dict></plist>";
}

// The parser builds and frees nested values recursively. A default stack absorbs even
// 100,000 levels often enough for a broken bound to pass by luck; a small one does not, so
// these run on a thread with 256 KiB of stack, where a regression ends the test.
constexpr std::size_t smallStack = 256 * 1024;

std::optional<std::string> identifierOnSmallStack(const std::string& plist) {
    struct Work {
        const std::string& plist;
        std::optional<std::string> identifier;
    } work{plist, std::nullopt};
    struct Attributes {
        pthread_attr_t value{};
        Attributes() { pthread_attr_init(&value); }
        ~Attributes() { pthread_attr_destroy(&value); }
        Attributes(const Attributes&) = delete;
        Attributes& operator=(const Attributes&) = delete;
    } attributes;
    EXPECT_EQ(pthread_attr_setstacksize(&attributes.value, smallStack), 0);
    pthread_t thread{};
    const auto run = [](void* argument) -> void* {
        auto& job = *static_cast<Work*>(argument);
        job.identifier = identifierOf(job.plist);
        return nullptr;
    };
    if (pthread_create(&thread, &attributes.value, run, &work) != 0) {
        ADD_FAILURE() << "no thread";
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    return work.identifier;
}

struct NestingCase {
    const char* name;
    std::string open;   // one level's start, with whatever the row hides beside it
    const char* close;
    bool parsedWhenShallow;  // whether ten such levels are a property list the parser reads
};

class Nesting : public testing::TestWithParam<NestingCase> {};

// Closing tags hidden in a comment, CDATA section, processing instruction or document type
// declaration must not pay for the opening tags around them, and a tag the bound cannot read
// is not taken for something harmless.
TEST_P(Nesting, IsCountedThroughWhatMarkupHides) {
    const NestingCase& row = GetParam();
    const auto shallow = identifierOnSmallStack(nestedPlist(row.open, row.close, 10));
    EXPECT_EQ(shallow, row.parsedWhenShallow ? std::optional<std::string>(deepIdentifier) : std::nullopt);
    EXPECT_FALSE(identifierOnSmallStack(nestedPlist(row.open, row.close, 65)));
    const std::string deep = nestedPlist(row.open, row.close, 50'000);
    ASSERT_LE(deep.size(), infoPlistReadCap) << "refused for its depth, not its size";
    EXPECT_FALSE(identifierOnSmallStack(deep));
}

INSTANTIATE_TEST_SUITE_P(
    Tricks, Nesting,
    testing::Values(
        NestingCase{"plain", "<array>", "</array>", true},
        NestingCase{"comment_holding_closing_tags", "<array><!-- </array></array> -->", "</array>", true},
        NestingCase{"cdata_holding_closing_tags", "<array><![CDATA[</array></array>]]>", "</array>", false},
        NestingCase{"cdata_in_a_string", "<array><string><![CDATA[</array></array>]]></string>", "</array>", true},
        NestingCase{"instruction_holding_closing_tags", "<array><?note </array></array> ?>", "</array>", true},
        NestingCase{"internal_subset_holding_closing_tags", "<array><!DOCTYPE x [ <!-- </array></array> --> ]>",
                    "</array>", false},
        NestingCase{"attribute_holding_closing_tags", "<array note=\"</array></array>\">", "</array>", false},
        NestingCase{"empty_tag_spelt_with_a_space", "<array / >", "</array>", false},
        NestingCase{"nul_in_a_tag_name", std::string("<array\0x>", 9), "</array>", false},
        NestingCase{"dictionaries", "<dict><key>k</key>", "</dict>", true}),
    test::RowName{});

TEST(PlistString, RefusesMoreElementsThanTheBound) {
    const auto siblings = [](int count) {
        std::string values;
        for (int i = 0; i < count; ++i) values += "<true/>";
        return nestedPlist("<array>" + values, "</array>", 1);
    };
    EXPECT_EQ(identifierOf(siblings(99'000)), deepIdentifier);
    EXPECT_FALSE(identifierOf(siblings(100'000)));
}

struct PrologCase {
    const char* name;
    const char* prolog;  // what comes before <plist>
    bool read;
};

class Prolog : public testing::TestWithParam<PrologCase> {};

TEST_P(Prolog, HoldsOnlyWhatTheBoundCanRead) {
    const std::string plist = std::string(GetParam().prolog) + "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                              "<string>com.example.prolog</string></dict></plist>";
    EXPECT_EQ(identifierOf(plist), GetParam().read ? std::optional<std::string>("com.example.prolog") : std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Declarations, Prolog,
    testing::Values(
        PrologCase{"apple_document_type",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n",
                   true},
        PrologCase{"comment_and_instruction", "<!-- made by hand --><?note anything?>", true},
        PrologCase{"internal_subset", "<!DOCTYPE plist [ <!ENTITY e \"x\"> ]>", false},
        PrologCase{"two_document_types", "<!DOCTYPE plist><!DOCTYPE plist>", false},
        PrologCase{"literal_holding_a_bracket", "<!DOCTYPE plist SYSTEM \"x>[\">", false},
        PrologCase{"another_encoding", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>", false},
        PrologCase{"declaration_not_first", " <?xml version=\"1.0\"?>", false},
        PrologCase{"unterminated_comment", "<!-- ", false},
        PrologCase{"text_before_the_root", "{\"CFBundleIdentifier\": 1}", false}),
    test::RowName{});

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
