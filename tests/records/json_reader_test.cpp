/*
 * Compares json::Reader, a pull reader over a byte buffer, with simdjson's DOM parser. For each
 * document in a table, skipping one value and calling end must succeed exactly when simdjson
 * accepts the text. Further tests walk an object member by member with beginObject, nextKey,
 * string, integer and skipValue. They also check that reading a value of the wrong kind throws
 * simdjson_error carrying the library's own codes. The reader reports errors as exceptions, which
 * the helpers turn back into codes for comparison.
 */
#include <gtest/gtest.h>
#include <simdjson.h>

#include "records/json_reader.hpp"
#include "tests/support/expect.hpp"
#include "tests/support/fixtures.hpp"

namespace tarnwick {
namespace {

// The JSON library's verdict on a whole document: accepted, or its error code.
simdjson::error_code libraryVerdict(std::string_view text) {
    simdjson::dom::parser parser;
    simdjson::dom::element ignored;
    // get returns the error code instead of throwing, and the parsed element itself is not needed.
    return parser.parse(text.data(), text.size()).get(ignored);
}

simdjson::error_code readerVerdict(std::string_view text) {
    const auto bytes = test::bytesOf(text);
    try {
        json::Reader reader(bytes);
        // skipValue must walk the whole value, and end must refuse anything after it, as in the
        // two_documents row.
        reader.skipValue();
        reader.end();
        return simdjson::SUCCESS;
    } catch (const simdjson::simdjson_error& error) {
        return error.error();
    }
}

struct Document {
    const char* name;
    std::string text;
};

class JsonDocuments : public testing::TestWithParam<Document> {};

// The reader accepts exactly what the JSON library accepts: it passes over values the
// launcher ignores, so it must neither let malformed JSON through nor refuse valid JSON.
TEST_P(JsonDocuments, AcceptsExactlyWhatTheJsonLibraryAccepts) {
    const Document& document = GetParam();
    // Only acceptance is compared, not which error; both codes are printed when the verdicts
    // differ.
    EXPECT_EQ(readerVerdict(document.text) == simdjson::SUCCESS, libraryVerdict(document.text) == simdjson::SUCCESS)
        << "reader: " << simdjson::error_message(readerVerdict(document.text))
        << ", library: " << simdjson::error_message(libraryVerdict(document.text));
}

// The number rows sit on the 64-bit limits: 18446744073709551615 is 2^64 − 1 and
// -9223372036854775808 is −2^63, with one past each in the rows that follow. 1e400 overflows a
// double and 1e-400 underflows. The skipped-key row requires escapes to be checked even in keys
// that are never read. The two deep rows, at 1000 and 1100 levels, require the reader's nesting
// limit to agree with the library's on both.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonDocuments,
    testing::Values(
        Document{"object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})"},
        Document{"whitespace_everywhere", " \t\r\n{ \"a\" : [ 1 , -2.5e+3 , 0 ] } \n"},
        Document{"escapes", R"(["\" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00"])"},
        Document{"nested_empties", "[[],{},[{}],{\"a\":[]}]"},
        Document{"numbers", "[0,-0,1.5,1e5,1E-5,-1.25e+10,1e-400,18446744073709551615,-9223372036854775808]"},
        Document{"integer_beyond_64_bits", "[18446744073709551616]"},
        Document{"negative_beyond_64_bits", "[-9223372036854775809]"}, Document{"infinite_double", "[1e400]"},
        Document{"empty", ""}, Document{"only_space", "   "},
        Document{"trailing_comma_array", "[1,2,]"}, Document{"trailing_comma_object", R"({"a":1,})"},
        Document{"missing_colon", R"({"a" 1})"}, Document{"missing_comma", "[1 2]"},
        Document{"unclosed_array", "[1,2"}, Document{"unclosed_string", R"(["abc)"},
        Document{"leading_zero", "[01]"}, Document{"bare_minus", "[-]"}, Document{"dot_without_digits", "[1.]"},
        Document{"exponent_without_digits", "[1e]"}, Document{"plus_sign", "[+1]"},
        Document{"bad_literal", "[tru]"}, Document{"literal_run_on", "[nullx]"},
        Document{"control_character_in_string", std::string("[\"a\x01b\"]")},
        Document{"bad_escape", R"(["\x"])"}, Document{"short_unicode_escape", R"(["\u12"])"},
        Document{"lone_low_surrogate", R"(["\udc00"])"}, Document{"invalid_utf8", std::string("[\"\xff\"]")},
        Document{"two_documents", "[1] [2]"}, Document{"bad_escape_in_skipped_key", R"({"a\utrue":{}})"}, Document{"key_not_string", "{1:2}"},
        Document{"single_quotes", "['a']"}, Document{"deep_but_allowed", std::string(1000, '[') + std::string(1000, ']')},
        Document{"too_deep", std::string(1100, '[') + std::string(1100, ']')}),
    test::RowName{});

TEST(JsonReader, ReadsMembersAndValuesAsTheRecordsUseThem) {
    const auto bytes = test::bytesOf(R"({"text":"plain","escaped":"a\/b","n":-42,"skip":{"x":[1]}})");
    json::Reader reader(bytes);
    // The scratch strings give nextKey and string somewhere to put decoded text; they outlive
    // every read in this test.
    std::string keyScratch;
    std::string valueScratch;
    std::string_view key;
    reader.beginObject();
    ASSERT_TRUE(reader.nextKey(keyScratch, key));
    EXPECT_EQ(key, "text");
    EXPECT_EQ(reader.string(valueScratch), "plain");
    ASSERT_TRUE(reader.nextKey(keyScratch, key));
    // The escaped slash comes back decoded as "/".
    EXPECT_EQ(reader.string(valueScratch), "a/b");
    ASSERT_TRUE(reader.nextKey(keyScratch, key));
    EXPECT_EQ(reader.integer(), -42);
    ASSERT_TRUE(reader.nextKey(keyScratch, key));
    reader.skipValue();
    // nextKey returns false at the closing brace, after which end checks that nothing follows.
    EXPECT_FALSE(reader.nextKey(keyScratch, key));
    reader.end();
}

TEST(JsonReader, RefusesValuesOfTheWrongKindWithTheLibrarysErrors) {
    const auto errorOf = [](std::string_view text, auto&& read) {
        const auto bytes = test::bytesOf(text);
        try {
            json::Reader reader(bytes);
            read(reader);
        } catch (const simdjson::simdjson_error& error) {
            return error.error();
        }
        // Reaching here means the read finished without throwing.
        return simdjson::SUCCESS;
    };
    std::string scratch;
    const auto integer = [](json::Reader& r) { (void)r.integer(); };
    // A quoted number and a fraction are the wrong type for integer. 2^63 is out of int64 range,
    // while −2^63 fits exactly and succeeds.
    EXPECT_EQ(errorOf("\"1\"", integer), simdjson::INCORRECT_TYPE);
    EXPECT_EQ(errorOf("1.5", integer), simdjson::INCORRECT_TYPE);
    EXPECT_EQ(errorOf("9223372036854775808", integer), simdjson::NUMBER_OUT_OF_RANGE);
    EXPECT_EQ(errorOf("-9223372036854775808", integer), simdjson::SUCCESS);
    EXPECT_EQ(errorOf("5", [&](json::Reader& r) { (void)r.string(scratch); }), simdjson::INCORRECT_TYPE);
    EXPECT_EQ(errorOf("[]", [](json::Reader& r) { r.beginObject(); }), simdjson::INCORRECT_TYPE);
}

}  // namespace
}  // namespace tarnwick
