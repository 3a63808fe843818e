/*
 * Builds compact JSON text in one string, adding a comma only before an element that follows a
 * finished value. Every value, numeric field, object end and array end sets the flag. Every
 * opening, key or string value clears it first, writing the comma if it was set. All keys and
 * string values go through the one escaper below.
 */
#include "tools/publish/json_writer.hpp"

#include <cstdio>

namespace tarnwick::publish {

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                // The cast to unsigned char keeps bytes of 0x80 and above out of this branch where
                // char is signed.
                if (static_cast<unsigned char>(c) < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void JsonWriter::separate() {
    if (needComma_) out_ += ',';
    needComma_ = false;
}

JsonWriter& JsonWriter::beginObject() {
    separate();
    out_ += '{';
    return *this;
}
JsonWriter& JsonWriter::endObject() {
    out_ += '}';
    needComma_ = true;
    return *this;
}
JsonWriter& JsonWriter::beginArray() {
    separate();
    out_ += '[';
    return *this;
}
JsonWriter& JsonWriter::beginArray(std::string_view name) { return key(name).beginArray(); }
JsonWriter& JsonWriter::endArray() {
    out_ += ']';
    needComma_ = true;
    return *this;
}
// Leaves the flag cleared after the colon, so the value or opening that follows gets no comma of
// its own.
JsonWriter& JsonWriter::key(std::string_view name) {
    separate();
    appendJsonString(out_, name);
    out_ += ':';
    return *this;
}
JsonWriter& JsonWriter::field(std::string_view name, std::string_view text) { return key(name).value(text); }
JsonWriter& JsonWriter::field(std::string_view name, std::int64_t number) {
    key(name);
    out_ += std::to_string(number);
    needComma_ = true;
    return *this;
}
JsonWriter& JsonWriter::value(std::string_view text) {
    separate();
    appendJsonString(out_, text);
    needComma_ = true;
    return *this;
}

}  // namespace tarnwick::publish
