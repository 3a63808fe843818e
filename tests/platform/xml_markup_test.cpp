/*
 * Checks scanMarkup, an XML reader that accepts a document only when every part fits a form it
 * knows. It counts elements and nesting against MarkupLimits, and hands each part in order to a
 * MarkupHandler that can stop the scan by returning false. A table of documents covers acceptance.
 * A Recorder subclass captures the sequence of parts and the point of refusal, and
 * replaceReferences is checked on its own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/xml_markup.hpp"
#include "tests/support/expect.hpp"

namespace tarnwick::platform {
namespace {

// 100 elements and 8 levels, going by the order CountsElementsAndLevelsAgainstTheLimits shows.
constexpr MarkupLimits roomy{100, 8};

bool accepted(std::string_view document, const MarkupLimits& limits = roomy) {
    // The base handler lets every part of the everything_allowed row through, so acceptance here
    // turns on the scanner alone.
    MarkupHandler anything;
    return scanMarkup(document, limits, anything);
}

struct MarkupCase {
    const char* name;
    std::string document;
    bool accepted;
};

class Markup : public testing::TestWithParam<MarkupCase> {};

TEST_P(Markup, IsAcceptedOnlyWhenEveryPartIsClassified) {
    EXPECT_EQ(accepted(GetParam().document), GetParam().accepted) << GetParam().document;
}

// The refused rows mark the edges of what is classified. A declaration must come first, in lower
// case and UTF-8. A doctype may appear at most once, before the root, with double-quoted literals
// and no internal subset. Attributes must be quoted and separated by space, and comments may not
// hold "--". Named references beyond the built-in ones are refused, as are numeric references to
// NUL or past 0x10FFFF.
INSTANTIATE_TEST_SUITE_P(
    Documents, Markup,
    testing::Values(
        MarkupCase{"element", "<a/>", true},
        MarkupCase{"everything_allowed",
                   "<?xml version=\"1.0\" encoding=\"utf-8\" standalone='yes'?>\n<!DOCTYPE a SYSTEM \"a.dtd\">"
                   "<!-- c --><?note x?><a k=\"v &amp; &#60; &#x3E;\" j='\"'>t &lt;<![CDATA[<b>]]><b/><c></c ></a>\n",
                   true},
        MarkupCase{"nothing", "", false},
        MarkupCase{"only_text", "text", false},
        MarkupCase{"text_after_the_root", "<a/>text", false},
        MarkupCase{"second_root", "<a/><b/>", false},
        MarkupCase{"unclosed_root", "<a>", false},
        MarkupCase{"mismatched_end", "<a><b></a></b>", false},
        MarkupCase{"end_without_start", "<a/></a>", false},
        MarkupCase{"space_inside_empty_tag_close", "<a / >", false},
        MarkupCase{"attribute_without_space", "<a k='1'j='2'/>", false},
        MarkupCase{"attribute_unquoted", "<a k=1/>", false},
        MarkupCase{"attribute_holding_a_less_than", "<a k='<'/>", false},
        MarkupCase{"attribute_unterminated", "<a k='1/>", false},
        MarkupCase{"unknown_entity", "<a>&nbsp;</a>", false},
        MarkupCase{"reference_to_nul", "<a>&#0;</a>", false},
        MarkupCase{"reference_beyond_unicode", "<a>&#x110000;</a>", false},
        MarkupCase{"reference_unterminated", "<a>&amp</a>", false},
        MarkupCase{"cdata_end_in_text", "<a>]]></a>", false},
        MarkupCase{"cdata_outside_the_root", "<![CDATA[x]]><a/>", false},
        MarkupCase{"cdata_unterminated", "<a><![CDATA[</a>", false},
        MarkupCase{"comment_holding_two_dashes", "<a><!-- x -- y --></a>", false},
        MarkupCase{"comment_ending_in_three_dashes", "<a><!-- x ---></a>", false},
        MarkupCase{"comment_unterminated", "<a><!-- </a>", false},
        MarkupCase{"instruction_unterminated", "<a><?x </a>", false},
        MarkupCase{"instruction_without_target", "<a><? x?></a>", false},
        MarkupCase{"declaration_not_at_the_start", "<a><?xml version=\"1.0\"?></a>", false},
        MarkupCase{"declaration_spelt_in_capitals", "<?XML version=\"1.0\"?><a/>", false},
        MarkupCase{"declaration_of_another_encoding", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><a/>", false},
        MarkupCase{"declaration_malformed", "<?xml version=1.0?><a/>", false},
        MarkupCase{"doctype_with_internal_subset", "<!DOCTYPE a [<!ENTITY e SYSTEM \"/etc/passwd\">]><a>&e;</a>", false},
        MarkupCase{"doctype_twice", "<!DOCTYPE a><!DOCTYPE a><a/>", false},
        MarkupCase{"doctype_after_the_root", "<a/><!DOCTYPE a>", false},
        MarkupCase{"doctype_literal_holding_the_end", "<!DOCTYPE a SYSTEM \"x>\"><a/>", false},
        MarkupCase{"doctype_single_quoted_literal", "<!DOCTYPE a SYSTEM 'x'><a/>", false},
        MarkupCase{"doctype_in_lower_case", "<!doctype a><a/>", false},
        MarkupCase{"nul_in_a_name", std::string("<a\0b/>", 6), false},
        MarkupCase{"name_starting_with_a_digit", "<1/>", false},
        MarkupCase{"byte_order_mark", "\xEF\xBB\xBF<a/>", false},
        MarkupCase{"utf16", std::string("<\0a\0/\0>\0", 8), false}),
    test::RowName{});

// Every element counts, an empty one included, and the root is level one. So <a><b><c/></b></a> is
// three elements three levels deep, and {2,3} and {3,2} each fail by one. <a><b/><b/><b/></a> is
// four elements two levels deep.
TEST(Markup, CountsElementsAndLevelsAgainstTheLimits) {
    EXPECT_TRUE(accepted("<a><b><c/></b></a>", {3, 3}));
    EXPECT_FALSE(accepted("<a><b><c/></b></a>", {2, 3})) << "three elements";
    EXPECT_FALSE(accepted("<a><b><c/></b></a>", {3, 2})) << "three levels, an empty element being one";
    EXPECT_TRUE(accepted("<a><b/><b/><b/></a>", {4, 2}));
    EXPECT_FALSE(accepted("<a><b/><b/><b/></a>", {3, 2}));
}

// Hands out what it sees, one line per part, and refuses at the part named `refuseAt`.
class Recorder : public MarkupHandler {
public:
    // Every recorded part starts with a word such as "element ", so it is never empty. The default
    // refuseAt_ therefore never matches, and the scan runs to the end.
    explicit Recorder(std::string refuseAt = {}) : refuseAt_(std::move(refuseAt)) {}
    std::vector<std::string> seen;

    bool element(std::string_view name) override { return note("element " + std::string(name)); }
    bool attribute(std::string_view name, std::string_view value) override {
        return note("attribute " + std::string(name) + "=" + std::string(value));
    }
    bool text(std::string_view content, TextForm form) override {
        return note((form == TextForm::characterData ? "cdata " : "text ") + std::string(content));
    }
    bool processingInstruction(std::string_view target, std::string_view body) override {
        return note("instruction " + std::string(target) + ":" + std::string(body));
    }
    bool doctype(std::string_view declaration) override { return note("doctype " + std::string(declaration)); }

private:
    std::string refuseAt_;
    // The part is stored before the comparison, so a refused part is the last entry in seen.
    bool note(std::string part) {
        seen.push_back(std::move(part));
        return seen.back() != refuseAt_;
    }
};

constexpr std::string_view recorded =
    "<?xml version=\"1.0\"?><!DOCTYPE svg><svg w='1' h=\"&quot;2\"><?style x?>a&amp;b<![CDATA[c&d]]><g/></svg>";

// The xml declaration arrives as an instruction with target xml, and instruction bodies keep the
// space after the target. Attribute values and text keep their references unreplaced, CDATA
// content comes without its markers, and end tags produce no part.
TEST(Markup, HandsOutEveryPartInDocumentOrder) {
    Recorder recorder;
    EXPECT_TRUE(scanMarkup(recorded, roomy, recorder));
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"instruction xml: version=\"1.0\"", "doctype svg",
                                                       "element svg", "attribute w=1", "attribute h=&quot;2",
                                                       "instruction style: x", "text a&amp;b", "cdata c&d",
                                                       "element g"}));
}

TEST(Markup, StopsAtThePartTheHandlerRefuses) {
    Recorder recorder("attribute w=1");
    // Refusing the fourth part makes the scan return false, and no later part is handed out.
    EXPECT_FALSE(scanMarkup(recorded, roomy, recorder));
    EXPECT_EQ(recorder.seen.back(), "attribute w=1");
    EXPECT_EQ(recorder.seen.size(), 4u);
}

TEST(Markup, ReplacesReferencesWithTheirCharacters) {
    EXPECT_EQ(replaceReferences("a &amp; b"), "a & b");
    EXPECT_EQ(replaceReferences("&lt;&gt;&apos;&quot;"), "<>'\"");
    EXPECT_EQ(replaceReferences("&#35;id &#x23;id"), "#id #id");
    // Numeric references come out in UTF-8: U+00E9 takes two bytes, U+20AC three and U+1F600 four.
    EXPECT_EQ(replaceReferences("&#xE9;&#x20AC;&#x1F600;"), "\u00e9\u20ac\U0001F600");
    EXPECT_EQ(replaceReferences("plain"), "plain");
}

}  // namespace
}  // namespace tarnwick::platform
