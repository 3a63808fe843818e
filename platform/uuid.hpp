#pragma once
#include <string>
#include <string_view>

namespace tarnwick::platform {

// A random (version 4) UUID in its upper-case 36-character text form.
std::string randomUuid();

// True for the 36-character text form of a UUID: groups of 8, 4, 4, 4 and 12 hexadecimal
// digits of either case, joined by "-".
bool isUuid(std::string_view text) noexcept;

}  // namespace tarnwick::platform
