// The signed envelope as it arrives: JSON, strict Base64, a signature that will not verify.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "records/envelope.hpp"

namespace {

std::filesystem::path keyFile() {
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() / ("fuzz-envelope-" + std::to_string(::getpid()) + ".pub");
        std::ofstream(file, std::ios::binary) << std::string(32, '\x07');
        return file;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)tarnwick::signedPayload({data, size}, tarnwick::manifestEnvelopeLimit,
                                      tarnwick::PublicKey::load(keyFile()));
    } catch (const std::exception&) {
    }
    try {
        (void)tarnwick::decodeBase64(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
    }
    return 0;
}
