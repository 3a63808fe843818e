#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarnwick {

// The code seal's verified payload, a JSON object naming the sealed tree's digest in
// treeSHA256: that digest, or absent when it is not digest text. Anything else wrong with the
// payload fails with the JSON reader's own error.
std::optional<std::string> sealedTreeDigest(std::span<const std::uint8_t> payload);

}  // namespace tarnwick
