// The signed envelope as it arrives: JSON, strict Base64, a signature that will not verify.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "records/envelope.hpp"
#include "records/internal/envelope_detail.hpp"

namespace {

std::filesystem::path keyFile() {
    static const std::filesystem::path path = [] {
        auto file = std::filesystem::temp_directory_path() / ("fuzz-envelope-" + std::to_string(::getpid()) + ".pub");
        std::ofstream(file, std::ios::binary) << std::string(32, '\x07');
        return file;
    }();
    return path;
}

// What opening the envelope gives, before any signature check (the fuzzing key verifies
// nothing): the decoded payload and signature, or the failure's text.
template <typename Envelope>
std::pair<std::vector<std::uint8_t>, std::string> opened(Envelope&& envelope) {
    try {
        const auto open = tarnwick::detail::openEnvelope(std::forward<Envelope>(envelope),
                                                         tarnwick::manifestEnvelopeLimit,
                                                         tarnwick::PublicKey::load(keyFile()));
        const auto payload = open.payloadBytes();
        return {{payload.begin(), payload.end()}, std::string(open.signature.begin(), open.signature.end())};
    } catch (const std::exception& failure) {
        return {{}, failure.what()};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)tarnwick::signedPayload({data, size}, tarnwick::manifestEnvelopeLimit,
                                      tarnwick::PublicKey::load(keyFile()));
    } catch (const std::exception&) {
    }
    // An envelope given up is decoded over its own bytes; it must read exactly as one kept.
    const std::vector<std::uint8_t> kept(data, data + size);
    if (opened(std::span<const std::uint8_t>(kept)) != opened(std::vector<std::uint8_t>(data, data + size))) std::abort();
    try {
        (void)tarnwick::decodeBase64(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
    }
    return 0;
}
