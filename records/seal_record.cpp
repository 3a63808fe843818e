/*
 * Reads treeSHA256 from a seal payload and returns it only when isDigest accepts it.
 */
#include "records/seal_record.hpp"

#include "records/digest.hpp"
#include "records/internal/json_fields.hpp"

namespace tarnwick {

std::optional<std::string> sealedTreeDigest(std::span<const std::uint8_t> payload) {
    simdjson::dom::parser parser;
    std::string digest = json::string(json::parseObject(parser, payload), "treeSHA256");
    if (!isDigest(digest)) return std::nullopt;
    return digest;
}

}  // namespace tarnwick
