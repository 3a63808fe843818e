/*
 * A pull reader that walks JSON held in memory with one cursor and returns values on demand,
 * throwing simdjson_error with the matching code on the first malformed byte. The constructor
 * checks the whole input as UTF-8 up front, so later steps only look at JSON structure. Callers
 * open a container, then call nextKey() or nextElement() until it returns false, and read each
 * value with string(), integer() or skipValue(). The single first_ flag is enough for comma
 * checks: a nested container always ends with the flag false, and the enclosing container has by
 * then read at least one item. skipValue() keeps its own stack of open containers instead of
 * recursing.
 */
#include "records/json_reader.hpp"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarnwick::json {

namespace {

// The JSON library refuses documents nested deeper than this; so does the reader.
constexpr std::size_t maxDepth = 1024;

bool isWhitespace(std::uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(std::uint8_t c) noexcept { return c >= '0' && c <= '9'; }

// Returns -1 for anything that is not a hex digit, e.g. 'B' gives 11 and 'g' gives -1.
int hexValue(std::uint8_t c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point. For example 0xE9 becomes 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// The JSON library refuses a number it cannot hold: an integer beyond the 64-bit ranges,
// or a value too large for a double.
bool isRepresentable(const std::uint8_t* start, const std::uint8_t* end, bool integral) {
    // The integer check compares the decimal digits as text: shorter means smaller, and equal
    // length compares lexically. This holds only because skipNumber never lets a leading zero
    // through. For example "-9223372036854775809" has the same length as the negative bound but
    // sorts above it.
    const std::string_view token(reinterpret_cast<const char*>(start), static_cast<std::size_t>(end - start));
    if (!integral) return !std::isinf(std::strtod(std::string(token).c_str(), nullptr));
    const bool negative = token[0] == '-';
    const std::string_view magnitude = token.substr(negative ? 1 : 0);
    const std::string_view largest = negative ? "9223372036854775808" : "18446744073709551615";
    return magnitude.size() < largest.size() || (magnitude.size() == largest.size() && magnitude <= largest);
}

// The first byte from `from` on that ends a run of plain string characters: a quote, a
// backslash or a control character. Strings in records are long runs of such characters
// (digests, paths), so they are passed over sixteen bytes at a time where the processor can.
const std::uint8_t* plainRun(const std::uint8_t* from, const std::uint8_t* end) noexcept {
#if defined(__SSE2__)
    // Marks each byte that is a quote, a backslash, or at most 0x1F unsigned. For a control byte,
    // max(byte, 0x1F) equals 0x1F. UTF-8 lead and continuation bytes (0x80 and up) are never
    // marked.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - from >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
        const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(bytes, lastControl), lastControl);
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
        const int found = _mm_movemask_epi8(special);
        // The movemask has one bit per byte, so its lowest set bit is the offset of the first
        // special byte; a quote at offset 5 gives bit 5 and the result from + 5.
        if (found != 0) return from + __builtin_ctz(static_cast<unsigned>(found));
        from += 16;
    }
#endif
    while (from < end && *from != '"' && *from != '\\' && *from >= 0x20) ++from;
    return from;
}

}  // namespace

// Input that is empty or only whitespace fails as EMPTY, not as a syntax error.
Reader::Reader(std::span<const std::uint8_t> bytes) : cursor_(bytes.data()), end_(bytes.data() + bytes.size()) {
    if (!simdjson::validate_utf8(reinterpret_cast<const char*>(bytes.data()), bytes.size())) fail(simdjson::UTF8_ERROR);
    skipWhitespace();
    if (cursor_ == end_) fail(simdjson::EMPTY);
}

// Takes an int so the header does not need simdjson's error enum.
void Reader::fail(int code) const { throw simdjson::simdjson_error(static_cast<simdjson::error_code>(code)); }
void Reader::wrongType() { throw simdjson::simdjson_error(simdjson::INCORRECT_TYPE); }
void Reader::missingKey() { throw simdjson::simdjson_error(simdjson::NO_SUCH_FIELD); }

void Reader::skipWhitespace() noexcept {
    while (cursor_ < end_ && isWhitespace(*cursor_)) ++cursor_;
}

// Running out of input where a token is still due counts as a structural (TAPE) error.
char Reader::peek() {
    skipWhitespace();
    if (cursor_ == end_) fail(simdjson::TAPE_ERROR);
    return static_cast<char>(*cursor_);
}

void Reader::expect(char c, int code) {
    if (peek() != c) fail(code);
    ++cursor_;
}

void Reader::beginObject() {
    if (peek() != '{') wrongType();
    ++cursor_;
    first_ = true;
}

// A closing brace clears first_, so the enclosing container asks for a comma before its next item.
// A key is a view into the input unless it had escapes; in that case it lives in `scratch` until
// the next call that uses it.
bool Reader::nextKey(std::string& scratch, std::string_view& key) {
    const char c = peek();
    if (c == '}') {
        ++cursor_;
        first_ = false;
        return false;
    }
    if (!first_) expect(',', simdjson::TAPE_ERROR);
    first_ = false;
    if (peek() != '"') fail(simdjson::TAPE_ERROR);
    bool escaped = false;
    const std::string_view raw = rawString(escaped);
    if (escaped) {
        unescape(raw, scratch);
        key = scratch;
    } else {
        key = raw;
    }
    expect(':', simdjson::TAPE_ERROR);
    return true;
}

void Reader::beginArray() {
    if (peek() != '[') wrongType();
    ++cursor_;
    first_ = true;
}

bool Reader::nextElement() {
    if (peek() == ']') {
        ++cursor_;
        first_ = false;
        return false;
    }
    if (!first_) expect(',', simdjson::TAPE_ERROR);
    first_ = false;
    return true;
}

// The characters between the quotes, the cursor left after the closing one. A control
// character is not allowed inside a string; escapes are checked when they are decoded.
std::string_view Reader::rawString(bool& escaped) {
    // Starts after the opening quote. After a backslash the next byte is always passed over, so an
    // escaped quote cannot end the string. A backslash as the final byte, or input ending before
    // the closing quote, is a STRING_ERROR. On return the cursor sits past the closing quote.
    const std::uint8_t* const start = ++cursor_;
    escaped = false;
    cursor_ = plainRun(cursor_, end_);
    while (cursor_ < end_) {
        const std::uint8_t c = *cursor_;
        if (c == '"') return {reinterpret_cast<const char*>(start), static_cast<std::size_t>(cursor_++ - start)};
        if (c < 0x20) fail(simdjson::STRING_ERROR);
        if (c == '\\') {
            escaped = true;
            if (++cursor_ == end_) break;
        }
        ++cursor_;
    }
    fail(simdjson::STRING_ERROR);
}

// The escape letter raw[++i] always exists: rawString passes over the byte after each backslash,
// so `raw` never ends in a lone backslash.
void Reader::unescape(std::string_view raw, std::string& out) const {
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        const char kind = raw[++i];
        switch (kind) {
            case '"': case '\\': case '/': out += kind; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                const auto quad = [&](std::size_t at) -> std::int32_t {
                    if (at + 4 > raw.size()) return -1;
                    std::int32_t value = 0;
                    for (std::size_t k = at; k < at + 4; ++k) {
                        const int digit = hexValue(static_cast<std::uint8_t>(raw[k]));
                        if (digit < 0) return -1;
                        value = value * 16 + digit;
                    }
                    return value;
                };
                std::int32_t code = quad(i + 1);
                if (code < 0) fail(simdjson::STRING_ERROR);
                i += 4;
                if (code >= 0xD800 && code < 0xDC00) {  // a high surrogate needs its low half
                    const std::int32_t low = i + 2 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u' ? quad(i + 3) : -1;
                    if (low < 0xDC00 || low > 0xDFFF) fail(simdjson::STRING_ERROR);
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    fail(simdjson::STRING_ERROR);
                }
                appendUtf8(out, static_cast<std::uint32_t>(code));
                break;
            }
            default: fail(simdjson::STRING_ERROR);
        }
    }
}

// The returned view points into the input or into `scratch`, so it is valid only until the next
// call that writes `scratch`.
std::string_view Reader::string(std::string& scratch) {
    if (peek() != '"') wrongType();
    bool escaped = false;
    const std::string_view raw = rawString(escaped);
    if (!escaped) return raw;
    unescape(raw, scratch);
    return scratch;
}

// skipNumber checks the grammar and the range first. A '.', 'e' or 'E' then shows up here as a
// non-digit and is reported as a wrong type, not a bad number.
std::int64_t Reader::integer() {
    const char c = peek();
    if (c != '-' && !isDigit(static_cast<std::uint8_t>(c))) wrongType();
    const std::uint8_t* const start = cursor_;
    skipNumber();
    const bool negative = *start == '-';
    std::uint64_t magnitude = 0;
    for (const std::uint8_t* p = start + (negative ? 1 : 0); p < cursor_; ++p) {
        if (!isDigit(*p)) wrongType();  // a fraction or an exponent: not an integer
        if (magnitude > (UINT64_MAX - 9) / 10) fail(simdjson::NUMBER_OUT_OF_RANGE);
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    // The negative bound is one larger, so "-9223372036854775808" reaches INT64_MIN through the
    // unsigned negation 0 - 2^63.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (magnitude > limit) fail(simdjson::NUMBER_OUT_OF_RANGE);
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Grammar: an optional minus, then a lone zero or a run of digits, then an optional fraction and
// an optional signed exponent. A bare "-" fails on the missing digits, and "01" fails because '1'
// is not a separator.
void Reader::skipNumber() {
    const std::uint8_t* const start = cursor_;
    bool integral = true;
    const auto digits = [&] {
        const std::uint8_t* const first = cursor_;
        while (cursor_ < end_ && isDigit(*cursor_)) ++cursor_;
        return cursor_ > first;
    };
    if (cursor_ < end_ && *cursor_ == '-') ++cursor_;
    if (cursor_ < end_ && *cursor_ == '0') {
        ++cursor_;
    } else if (!digits()) {
        fail(simdjson::NUMBER_ERROR);
    }
    if (cursor_ < end_ && *cursor_ == '.') {
        integral = false;
        ++cursor_;
        if (!digits()) fail(simdjson::NUMBER_ERROR);
    }
    if (cursor_ < end_ && (*cursor_ == 'e' || *cursor_ == 'E')) {
        integral = false;
        ++cursor_;
        if (cursor_ < end_ && (*cursor_ == '+' || *cursor_ == '-')) ++cursor_;
        if (!digits()) fail(simdjson::NUMBER_ERROR);
    }
    // A number runs into nothing but a separator.
    if (cursor_ < end_ && !isWhitespace(*cursor_) && *cursor_ != ',' && *cursor_ != ']' && *cursor_ != '}')
        fail(simdjson::NUMBER_ERROR);
    if (!isRepresentable(start, cursor_, integral)) fail(simdjson::NUMBER_ERROR);
}

// Compares bytes only; any byte right after the literal is left for the caller's next structural
// check.
void Reader::skipLiteral(std::string_view literal, int code) {
    if (static_cast<std::size_t>(end_ - cursor_) < literal.size() ||
        std::memcmp(cursor_, literal.data(), literal.size()) != 0)
        fail(code);
    cursor_ += literal.size();
}

// The decoded text is thrown away; decoding it only makes escapes in skipped values pass the same
// checks as read ones.
void Reader::skipString() {
    bool escaped = false;
    const std::string_view raw = rawString(escaped);
    if (escaped) {
        std::string checked;  // escapes are checked by decoding them
        unescape(raw, checked);
    }
}

// Works without recursion. With expectingValue set, one value is consumed: a scalar, an empty
// container, or the opening of a container plus, for an object, its first key and colon. Without
// it, a comma or the innermost closer is consumed. For [1,{"a":2}] the steps are: open '[', read
// 1, comma, open '{' and read "a":, read 2, close '}', close ']', return.
void Reader::skipValue() {
    std::vector<char> open;  // the containers we are inside, innermost last
    bool expectingValue = true;
    while (true) {
        if (expectingValue) {
            const char c = peek();
            if (c == '{' || c == '[') {
                // The depth limit of 1024 matches the one the JSON library applies, so skipped
                // values nest no deeper than parsed ones.
                if (open.size() >= maxDepth) fail(simdjson::DEPTH_ERROR);
                ++cursor_;
                open.push_back(c);
                const char next = peek();
                if (next == (c == '{' ? '}' : ']')) {
                    ++cursor_;
                    open.pop_back();
                    expectingValue = false;
                } else if (c == '{') {
                    if (next != '"') fail(simdjson::TAPE_ERROR);
                    skipString();
                    expect(':', simdjson::TAPE_ERROR);
                }
                // After a non-empty container opens, the loop reads its first value; an empty one
                // already closed falls through as a finished value.
                if (expectingValue) continue;
            } else if (c == '"') {
                skipString();
            } else if (c == 't') {
                skipLiteral("true", simdjson::T_ATOM_ERROR);
            } else if (c == 'f') {
                skipLiteral("false", simdjson::F_ATOM_ERROR);
            } else if (c == 'n') {
                skipLiteral("null", simdjson::N_ATOM_ERROR);
            } else if (c == '-' || isDigit(static_cast<std::uint8_t>(c))) {
                skipNumber();
            } else {
                fail(simdjson::TAPE_ERROR);
            }
        }
        expectingValue = false;
        if (open.empty()) return;
        const char c = peek();
        ++cursor_;
        if (c == (open.back() == '{' ? '}' : ']')) {
            open.pop_back();
            continue;
        }
        if (c != ',') fail(simdjson::TAPE_ERROR);
        if (open.back() == '{') {
            if (peek() != '"') fail(simdjson::TAPE_ERROR);
            skipString();
            expect(':', simdjson::TAPE_ERROR);
        }
        expectingValue = true;
    }
}

// Call this after the top-level value; trailing whitespace is allowed, anything else is a
// TAPE_ERROR.
void Reader::end() {
    skipWhitespace();
    if (cursor_ != end_) fail(simdjson::TAPE_ERROR);
}

}  // namespace tarnwick::json
