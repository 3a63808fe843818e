/*
 * Turns a raw name into text in which every byte shows. Printable ASCII and visible non-ASCII
 * characters pass through, a backslash is doubled, and any other byte becomes a \xHH escape. Since
 * a literal backslash always comes out doubled, an escape can never be mistaken for the same
 * characters in the name.
 */
#include "records/printable.hpp"

#include <utf8proc.h>

namespace tarnwick {

namespace {

constexpr char hexDigits[] = "0123456789ABCDEF";
constexpr unsigned char firstPrintableAscii = 0x20;
constexpr unsigned char lastPrintableAscii = 0x7E;
constexpr unsigned char firstNonAscii = 0x80;

void appendEscaped(std::string& out, std::string_view bytes) {
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "\\x";
        // High nibble first, in upper case, so byte 0x1B becomes \x1B.
        out += hexDigits[byte >> 4];
        out += hexDigits[byte & 0x0F];
    }
}

// What a terminal draws as a visible glyph; anything else it may act on or show as nothing.
bool isVisible(utf8proc_int32_t codepoint) {
    switch (utf8proc_category(codepoint)) {
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        // This also covers non-ASCII spaces such as U+00A0, which are escaped; the ASCII space has
        // already passed through as printable.
        case UTF8PROC_CATEGORY_ZP: return false;
        default: return true;
    }
}

}  // namespace

std::string printableName(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t at = 0;
    while (at < raw.size()) {
        const auto byte = static_cast<unsigned char>(raw[at]);
        if (byte == '\\') {
            out += "\\\\";
            ++at;
        } else if (byte >= firstPrintableAscii && byte <= lastPrintableAscii) {
            out += raw[at];
            ++at;
        } else if (byte < firstNonAscii) {
            appendEscaped(out, raw.substr(at, 1));
            ++at;
        } else {
            utf8proc_int32_t codepoint = 0;
            const utf8proc_ssize_t used =
                utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(raw.data() + at),
                                 static_cast<utf8proc_ssize_t>(raw.size() - at), &codepoint);
            // On invalid or truncated UTF-8, only the one byte is escaped and scanning resumes at
            // the next byte, so a bad lead byte cannot hide the characters after it.
            const std::size_t length = used > 0 ? static_cast<std::size_t>(used) : 1;
            if (used > 0 && isVisible(codepoint))
                out.append(raw.substr(at, length));
            else
                appendEscaped(out, raw.substr(at, length));
            at += length;
        }
    }
    return out;
}

}  // namespace tarnwick
