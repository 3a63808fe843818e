// Lettering SVGs as a bundle may carry them: read strictly before any renderer sees them.
#include <cstdint>
#include <string_view>

#include "app/lettering.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tarnwick::app::letteringIsSelfContained(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
