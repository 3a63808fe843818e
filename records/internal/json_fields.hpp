#pragma once
// Record readers' access to simdjson DOM values. Every failure (missing key, wrong type,
// integer out of range) is thrown as simdjson's own error, which is what users see.
#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::json {

// An empty input has no data pointer, which the reader may not be given; any valid
// address with length zero gets its own "empty document" error.
inline simdjson::dom::object parseObject(simdjson::dom::parser& parser, std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t nothing[1] = {0};
    return parser.parse(bytes.empty() ? nothing : bytes.data(), bytes.size()).get_object();
}

inline std::string string(const simdjson::dom::object& object, std::string_view key) {
    return std::string(std::string_view(object[key].get_string()));
}

inline std::int64_t integer(const simdjson::dom::object& object, std::string_view key) {
    return object[key].get_int64();
}

// A key that may be missing or null; any other non-string value is a type error.
inline std::optional<std::string> optionalString(const simdjson::dom::object& object, std::string_view key) {
    simdjson::dom::element value;
    if (object[key].get(value) == simdjson::NO_SUCH_FIELD || value.is_null()) return std::nullopt;
    return std::string(std::string_view(value.get_string()));
}

}  // namespace tarnwick::json
