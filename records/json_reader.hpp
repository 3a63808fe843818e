#pragma once
// Internal to the core libraries: a pull reader for JSON held in memory. It keeps nothing
// but its position, so reading a record costs no memory beyond what the caller decodes,
// and a caller can stop (and refuse a record) the moment a cap is passed. Malformed input
// fails with the JSON library's own error (simdjson::simdjson_error), which is what users
// see for a record that is not JSON of the right shape.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::json {

class Reader {
public:
    // Checks that the whole input is UTF-8 before anything else is read.
    explicit Reader(std::span<const std::uint8_t> bytes);

    // Objects: beginObject(), then nextKey() until it returns false (at the closing brace).
    void beginObject();
    bool nextKey(std::string& scratch, std::string_view& key);
    // Arrays: beginArray(), then nextElement() until it returns false.
    void beginArray();
    bool nextElement();

    // A string value: a view into the input when it holds no escapes, else unescaped into
    // `scratch`. Either way valid only until the next call.
    std::string_view string(std::string& scratch);
    std::int64_t integer();
    // Checks and passes over any value.
    void skipValue();
    // Only whitespace may follow the document.
    void end();

    // Fails with the JSON library's error for a value of the wrong kind or a missing key.
    [[noreturn]] static void wrongType();
    [[noreturn]] static void missingKey();

private:
    [[noreturn]] void fail(int code) const;
    void skipWhitespace() noexcept;
    char peek();
    void expect(char c, int code);
    std::string_view rawString(bool& escaped);
    void skipString();
    void unescape(std::string_view raw, std::string& out) const;
    void skipNumber();
    void skipLiteral(std::string_view literal, int code);

    const std::uint8_t* cursor_;
    const std::uint8_t* end_;
    bool first_ = false;  // no member or element has been read yet in the current container
};

}  // namespace tarnwick::json
