#pragma once
#include <cstdint>
#include <string>

namespace tarnwick::platform {

// A byte count as a file manager shows it, in decimal units: "Zero KB", "1 byte",
// "532 bytes", "1.5 MB", "3 MB", "12.3 MB", "1.23 GB" (KB with no decimals, MB with one,
// GB and above with two; trailing zero decimals dropped). Negative counts keep their sign.
std::string fileStyleByteCount(std::int64_t bytes);

}  // namespace tarnwick::platform
