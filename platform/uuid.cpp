/*
 * Generates random version-4 UUIDs as uppercase hex text in the 8-4-4-4-12 form and checks text
 * for that shape. The randomness comes from getrandom, retried until all 16 bytes are filled.
 */
#include "platform/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <system_error>

#include "platform/files.hpp"

namespace tarnwick::platform {

namespace {

constexpr std::size_t uuidLength = 36;

bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::string randomUuid() {
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t got = 0; got < bytes.size();) {
        const ssize_t read = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (read < 0) {
            if (errno == EINTR) continue;
            throwErrno();
        }
        got += static_cast<std::size_t>(read);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(uuidLength);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes are placed by the text's length, so they land at positions 8, 13, 18 and 23 as
        // the 36 characters are built: after bytes 4, 6, 8 and 10.
        if (isDashPosition(text.size())) text += '-';
        text += hex[bytes[i] >> 4];
        text += hex[bytes[i] & 0x0F];
    }
    return text;
}

bool isUuid(std::string_view text) noexcept {
    if (text.size() != uuidLength) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (isDashPosition(i) ? text[i] != '-' : !isHexDigit(text[i])) return false;
    return true;
}

}  // namespace tarnwick::platform
