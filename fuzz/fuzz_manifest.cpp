// A manifest payload as it would be after its signature verified: decoding and every
// layout rule run on it.
#include <cstdint>

#include "records/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const tarnwick::PatchManifest manifest = tarnwick::PatchManifest::decode({data, size});
        if (!manifest.layoutViolation()) (void)manifest.totalBytes();
    } catch (const std::exception&) {
    }
    return 0;
}
