/*
 * Decodes a legacy release record's JSON payload and rejects one whose digest, size or sequence is
 * out of range. read first takes the payload out of a signed envelope under the given key.
 */
#include "records/release.hpp"

#include "records/digest.hpp"
#include "records/json_fields.hpp"
#include "records/patch_error.hpp"

namespace tarnwick {

namespace {

bool isAcceptableRecord(const LegacyRelease& release) {
    // bytes - 1 as unsigned folds "at least 1" and "below 8,000,000,000" into one comparison.
    const auto sizeBelowCap = static_cast<std::uint64_t>(release.bytes) - 1u;
    // Worked: bytes 0 wraps to 2^64-1 and fails. 1 gives 0 and passes. 7,999,999,999 gives
    // 7,999,999,998, exactly the bound, and passes. Any negative value wraps high and fails.
    return isDigest(release.sha256) && sizeBelowCap <= static_cast<std::uint64_t>(LegacyRelease::maxArchiveBytes - 1) &&
           release.sequence >= 1;
}

}  // namespace

LegacyRelease LegacyRelease::decode(std::span<const std::uint8_t> payload) {
    simdjson::dom::parser parser;
    const simdjson::dom::object object = json::parseObject(parser, payload);
    LegacyRelease release;
    release.launcherRevision = json::optionalString(object, "launcherRevision");
    release.launcherTreeSHA256 = json::optionalString(object, "launcherTreeSHA256");
    release.sequence = json::integer(object, "sequence");
    release.version = json::string(object, "version");
    release.bytes = json::integer(object, "bytes");
    release.sha256 = json::string(object, "sha256");
    // The optional launcher fields are not checked here.
    if (!isAcceptableRecord(release)) throw PatchError("Invalid legacy release record.");
    return release;
}

LegacyRelease LegacyRelease::read(std::span<const std::uint8_t> data,
                                  const PublicKey& key) {
    return decode(signedPayload(data, releaseEnvelopeLimit, key));
}

}  // namespace tarnwick
