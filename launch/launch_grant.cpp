#include "launch/launch_grant.hpp"

#include <optional>
#include <string_view>

#include "build_settings.hpp"
#include "net/https_post.hpp"
#include "platform/applications.hpp"
#include "platform/secret_buffer.hpp"
#include "records/json_reader.hpp"
#include "records/patch_error.hpp"

namespace tarnwick {

namespace {

constexpr long statusCreated = 201;
constexpr long statusTooManyAttempts = 429;
constexpr long statusUpgradeRequired = 426;
constexpr std::size_t responseLimit = 2'048;
constexpr std::size_t grantLength = 43;
constexpr std::string_view grantVariable = "TARNWICK_LAUNCH_GRANT=";

constexpr const char* notAuthorized = "Tarnwick could not authorize this launch. Try again in a moment.";

// Exactly 43 characters of A-Z, a-z, 0-9, "_" and "-".
bool isGrantForm(std::string_view grant) {
    if (grant.size() != grantLength) return false;
    for (const char c : grant) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed) return false;
    }
    return true;
}

void failForStatus(long status) {
    if (status == statusTooManyAttempts) throw PatchError("Too many launch attempts. Wait a moment and try again.");
    if (status == statusUpgradeRequired)
        throw PatchError("A new Tarnwick release arrived. Open the launcher again to install it.");
    throw PatchError(notAuthorized);
}

// Sends the request; leaves the body of a 201 answer in `response`.
void requestGrant(std::int64_t sequence, const LaunchOptions& options, platform::SecretBuffer& response) {
    const std::string body = "{\"sequence\":" + std::to_string(sequence) + "}";
    const net::PostAnswer answer =
        net::postJson({options.endpoint, options.extraCaPem, options.withoutData, options.whole}, body, statusCreated,
                      response);
    if (answer.oversized) throw PatchError("The launch service returned an invalid response.");
    if (answer.status && *answer.status != statusCreated) failForStatus(*answer.status);
    if (answer.notHttp) throw PatchError(notAuthorized);
}

// The "grant" member of the response, as a view into `response` or, when the JSON text
// escapes a character, into `unescaped`, which the caller wipes.
std::string_view grantFrom(const platform::SecretBuffer& response, platform::SecretBuffer& unescaped) {
    json::Reader reader(response.bytes());
    reader.beginObject();
    std::optional<std::string_view> grant;
    std::string keyScratch;
    std::string valueScratch;
    valueScratch.reserve(response.size());  // never reallocated, so one buffer holds any copy
    std::string_view key;
    while (reader.nextKey(keyScratch, key)) {
        if (key == "grant" && !grant) {
            const std::string_view value = reader.string(valueScratch);
            if (value.data() == valueScratch.data()) {  // unescaped into the scratch: keep it where it is wiped
                unescaped.append(value);
                platform::wipe(valueScratch.data(), valueScratch.capacity());
                grant = unescaped.view();
            } else {
                grant = value;
            }
        } else {
            reader.skipValue();
        }
    }
    platform::wipe(valueScratch.data(), valueScratch.capacity());
    reader.end();
    if (!grant) json::Reader::missingKey();
    return *grant;
}

}  // namespace

LaunchOptions LaunchOptions::launcherDefaults() {
    LaunchOptions options;
    options.endpoint = "https://" + std::string(settings::launchHost) + "/api/game/launch";
    options.extraCaPem = std::string(settings::extraCaPem);
    return options;
}

void launchVerifiedGame(const std::filesystem::path& game, std::int64_t sequence, const LaunchOptions& options) {
    // The grant lives only in these buffers, each allocated once and wiped when it goes.
    platform::SecretBuffer response(responseLimit);
    platform::SecretBuffer unescaped(responseLimit);
    requestGrant(sequence, options, response);
    const std::string_view grant = grantFrom(response, unescaped);
    if (!isGrantForm(grant)) throw PatchError("The launch service returned an invalid authorization.");
    platform::SecretBuffer entry(grantVariable.size() + grantLength);
    entry.append(grantVariable);
    entry.append(grant);
    platform::openApplication(game, {"--", "--beta", "--party-guest"}, {entry.c_str()});
}

}  // namespace tarnwick
