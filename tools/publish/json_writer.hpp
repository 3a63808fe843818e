#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::publish {

// The bytes of a text (a payload or an envelope), as they are signed and written.
inline std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Appends `text` as a JSON string literal (UTF-8 kept as is; quotes, backslashes and
// control characters escaped).
void appendJsonString(std::string& out, std::string_view text);

// Compact JSON built front to back; the caller supplies the structure.
class JsonWriter {
public:
    JsonWriter& beginObject();
    JsonWriter& endObject();
    JsonWriter& beginArray(std::string_view key);
    JsonWriter& beginArray();
    JsonWriter& endArray();
    JsonWriter& key(std::string_view name);
    JsonWriter& field(std::string_view name, std::string_view value);
    JsonWriter& field(std::string_view name, std::int64_t value);
    JsonWriter& value(std::string_view text);
    [[nodiscard]] const std::string& text() const noexcept { return out_; }

private:
    void separate();
    std::string out_;
    bool needComma_ = false;
};

}  // namespace tarnwick::publish
