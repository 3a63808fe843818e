// Property lists as a bundle may carry them: bounded, then parsed.
#include <cstdint>

#include "platform/info_plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tarnwick::platform::plistString({data, size}, "CFBundleIdentifier");
    return 0;
}
