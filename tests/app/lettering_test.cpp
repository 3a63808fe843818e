/*
 * Tests letteringIsSelfContained, the check that decides whether an SVG lettering document may be
 * rendered. One test runs it on the lettering file shipped in the source tree. The parameterised
 * rows wrap small fragments in a fixed document and expect acceptance only when every reference
 * points at a named fragment inside the same document. The refused rows cover every image element
 * and other-file, link and data references, including ones hidden behind XML character references
 * or CSS escapes. They also cover style-sheet imports and instructions, external document types
 * and entities, foreign objects, scripts, another encoding, compressed input, and nesting deeper
 * than a limit.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/lettering.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"

namespace tarnwick::app {
namespace {

// An SVG document with `inside` between the root's tags.
std::string svgWith(std::string_view inside, std::string_view prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") {
    // Every document built here has the same root attributes and closing text element, so a row's
    // verdict turns only on `inside` and the prolog it passes.
    return std::string(prolog) +
           "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"49\" "
           "height=\"9\">" + std::string(inside) + "<text x=\"4\" y=\"7\">TARNWICK</text></svg>";
}

// Builds `levels` opening groups and then as many closings; for example, 2 gives <g><g></g></g>.
// Inside the root svg element that nests levels + 1 deep.
std::string nestedGroups(int levels) {
    std::string groups;
    for (int i = 0; i < levels; ++i) groups += "<g>";
    for (int i = 0; i < levels; ++i) groups += "</g>";
    return groups;
}

// The file is read as bytes from the source tree and viewed as characters without copying, so an
// edit to that resource adding any outside reference fails here.
TEST(Lettering, TheShippedLetteringIsSelfContained) {
    const auto shipped = test::readFile(std::filesystem::path(TARNWICK_TEST_SOURCE_DIR) / "app/resources/tarnwick-lettering.svg");
    EXPECT_TRUE(letteringIsSelfContained(std::string_view(reinterpret_cast<const char*>(shipped.data()), shipped.size())));
}

// selfContained is the verdict expected for svg.
struct LetteringCase {
    const char* name;
    std::string svg;
    bool selfContained;
};

class Letterings : public testing::TestWithParam<LetteringCase> {};

// The document is streamed into the failure message so the offending markup is visible.
TEST_P(Letterings, AreRenderedOnlyWhenTheyReferToNothingOutside) {
    EXPECT_EQ(letteringIsSelfContained(GetParam().svg), GetParam().selfContained) << GetParam().svg;
}

// The 20 and 40 group rows bracket the nesting limit. comment_naming_a_file shows markup inside a
// comment is not taken as a reference, while the spelt-with-references rows show character
// references are resolved before judging. image_of_a_fragment is refused although #a is allowed on
// use, so image elements are refused outright. empty_href and bare_hash show a fragment needs a
// name after the hash.
INSTANTIATE_TEST_SUITE_P(
    Documents, Letterings,
    testing::Values(
        LetteringCase{"shapes", svgWith("<path d=\"M6 8 H48\" stroke=\"#e2bf7e\"/>"), true},
        LetteringCase{"gradient_by_fragment",
                      svgWith("<defs><linearGradient id=\"gilt\"><stop offset=\"0\"/></linearGradient></defs>"
                              "<rect width=\"4\" height=\"4\" fill=\"url(#gilt)\" style=\"stroke: URL( '#gilt' )\"/>"),
                      true},
        LetteringCase{"use_of_a_fragment", svgWith("<g id=\"a\"/><use xlink:href=\"#a\"/><use href=\"#a\"/>"), true},
        LetteringCase{"fragment_spelt_with_a_reference", svgWith("<g id=\"a\"/><use xlink:href=\"&#35;a\"/>"), true},
        LetteringCase{"style_sheet_using_fragments", svgWith("<style><![CDATA[rect { fill: url(#gilt) }]]></style>"),
                      true},
        LetteringCase{"comment_naming_a_file", svgWith("<!-- <image href=\"/etc/passwd\"/> -->"), true},
        LetteringCase{"nesting_within_the_limit", svgWith(nestedGroups(20)), true},

        LetteringCase{"image_of_a_file", svgWith("<image xlink:href=\"/etc/passwd\" width=\"4\" height=\"4\"/>"), false},
        LetteringCase{"image_of_a_fragment", svgWith("<image href=\"#a\" width=\"4\" height=\"4\"/>"), false},
        LetteringCase{"image_in_capitals_with_a_prefix", svgWith("<svg:IMAGE width=\"4\" height=\"4\"/>"), false},
        LetteringCase{"image_of_data", svgWith("<image href=\"data:image/png;base64,iVBORw0KGgo=\"/>"), false},
        LetteringCase{"use_of_another_file", svgWith("<use xlink:href=\"other.svg#a\"/>"), false},
        LetteringCase{"use_of_a_fifo", svgWith("<use href=\"/tmp/fifo#a\"/>"), false},
        LetteringCase{"link_to_the_web", svgWith("<a href=\"https://example.com/\"><g/></a>"), false},
        LetteringCase{"filter_image", svgWith("<filter id=\"f\"><feImage href=\"picture.png\"/></filter>"), false},
        LetteringCase{"empty_href", svgWith("<use href=\"\"/>"), false},
        LetteringCase{"bare_hash", svgWith("<use href=\"#\"/>"), false},
        LetteringCase{"fill_from_another_file", svgWith("<rect fill=\"url(other.svg#gilt)\"/>"), false},
        LetteringCase{"fill_spelt_with_references", svgWith("<rect fill=\"&#x75;rl(other.svg#gilt)\"/>"), false},
        LetteringCase{"quoted_url_of_a_file", svgWith("<rect style=\"fill: url( 'file:///etc/passwd' )\"/>"), false},
        LetteringCase{"style_sheet_import", svgWith("<style>@import \"theme.css\";</style>"), false},
        LetteringCase{"style_sheet_import_in_capitals", svgWith("<style>@IMPORT url(#x);</style>"), false},
        LetteringCase{"style_sheet_url_in_cdata", svgWith("<style><![CDATA[rect { fill: url(x.svg#g) }]]></style>"),
                      false},
        LetteringCase{"style_sheet_escape", svgWith("<style>rect { fill: \\75 rl(x.svg#g) }</style>"), false},
        LetteringCase{"style_sheet_instruction",
                      svgWith("", "<?xml version=\"1.0\"?>\n<?xml-stylesheet href=\"theme.css\" type=\"text/css\"?>\n"),
                      false},
        LetteringCase{"external_document_type",
                      svgWith("", "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                                  "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">"),
                      false},
        LetteringCase{"external_entity",
                      "<!DOCTYPE svg [<!ENTITY e SYSTEM \"/etc/passwd\">]><svg xmlns=\"http://www.w3.org/2000/svg\">"
                      "<text>&e;</text></svg>",
                      false},
        LetteringCase{"foreign_object", svgWith("<foreignObject><p xmlns=\"http://www.w3.org/1999/xhtml\"/></foreignObject>"),
                      false},
        LetteringCase{"script", svgWith("<script>fetch('x')</script>"), false},
        LetteringCase{"another_encoding",
                      svgWith("+ADw-image href+AD0AIg-/etc/passwd+ACI-/+AD4-",
                              "<?xml version=\"1.0\" encoding=\"UTF-7\"?>"),
                      false},
        LetteringCase{"compressed", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), false},
        LetteringCase{"nesting_beyond_the_limit", svgWith(nestedGroups(40)), false}),
    test::RowName{});

}  // namespace
}  // namespace tarnwick::app
