// A release record payload as it would be after its signature verified.
#include <cstdint>

#include "records/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)tarnwick::LegacyRelease::decode({data, size});
    } catch (const std::exception&) {
    }
    return 0;
}
