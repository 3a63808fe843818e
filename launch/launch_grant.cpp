#include "launch/launch_grant.hpp"

#include <openssl/crypto.h>
#include <simdjson.h>

#include <optional>
#include <string_view>

#include "build_settings.hpp"
#include "net/curl_session.hpp"
#include "platform/applications.hpp"
#include "records/json_fields.hpp"
#include "records/patch_error.hpp"

namespace tarnwick {

namespace {

constexpr long statusCreated = 201;
constexpr long statusTooManyAttempts = 429;
constexpr long statusUpgradeRequired = 426;
constexpr std::size_t responseLimit = 2'048;
constexpr std::size_t grantLength = 43;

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

// The exchange as the client callbacks see it. A non-201 answer ends the transfer at its
// headers, so its body is never read; a 201 body is kept up to the limit and no further.
struct Exchange {
    CURL* handle = nullptr;
    std::optional<long> status;
    std::string body;
    bool oversized = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    ~Exchange() { OPENSSL_cleanse(body.data(), body.size()); }

    static std::size_t onHeader(char* text, std::size_t size, std::size_t count, void* self) {
        auto* exchange = static_cast<Exchange*>(self);
        const std::size_t bytes = size * count;
        if (!net::isEndOfHeaders(std::string_view(text, bytes))) return bytes;
        long code = 0;
        curl_easy_getinfo(exchange->handle, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 100 && code < 200) return bytes;
        exchange->status = code;
        return code == statusCreated ? bytes : 0;
    }

    static std::size_t onData(char* bytes, std::size_t size, std::size_t count, void* self) {
        auto* exchange = static_cast<Exchange*>(self);
        const std::size_t piece = size * count;
        if (exchange->body.size() + piece > responseLimit) {
            exchange->oversized = true;
            return 0;
        }
        exchange->body.append(bytes, piece);
        return piece;
    }
};

void failForStatus(long status) {
    if (status == statusTooManyAttempts) throw PatchError("Too many launch attempts. Wait a moment and try again.");
    if (status == statusUpgradeRequired)
        throw PatchError("A new Tarnwick release arrived. Open the launcher again to install it.");
    throw PatchError(notAuthorized);
}

// Sends the request; returns the body of a 201 answer.
std::string requestGrantResponse(std::int64_t sequence, const LaunchOptions& options) {
    const net::TrustStore trust(options.extraCaPem);
    const net::CurlEasy handle = net::newHttpsHandle(trust);
    CURL* h = handle.get();
    const std::string body = "{\"sequence\":" + std::to_string(sequence) + "}";
    const net::CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    Exchange exchange;
    exchange.handle = h;
    curl_easy_setopt(h, CURLOPT_URL, options.endpoint.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, exchange.errorBuffer);
    net::setTimeLimits(h, options.withoutData, options.whole);

    const CURLcode result = curl_easy_perform(h);
    if (exchange.oversized) throw PatchError("The launch service returned an invalid response.");
    if (exchange.status && *exchange.status != statusCreated) failForStatus(*exchange.status);
    if (result == CURLE_WEIRD_SERVER_REPLY) throw PatchError(notAuthorized);  // not an HTTP response
    if (result != CURLE_OK) throw net::transportError(result, exchange.errorBuffer);
    return std::move(exchange.body);
}

std::string grantFrom(const std::string& response) {
    simdjson::dom::parser parser;
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(response.data()), response.size());
    return json::string(json::parseObject(parser, bytes), "grant");
}

}  // namespace

LaunchOptions LaunchOptions::launcherDefaults() {
    LaunchOptions options;
    options.endpoint = "https://" + std::string(settings::launchHost) + "/api/game/launch";
    options.extraCaPem = std::string(settings::extraCaPem);
    return options;
}

void launchVerifiedGame(const std::filesystem::path& game, std::int64_t sequence, const LaunchOptions& options) {
    std::string response = requestGrantResponse(sequence, options);
    std::string grant = grantFrom(response);
    OPENSSL_cleanse(response.data(), response.size());
    const bool wellFormed = isGrantForm(grant);
    if (!wellFormed) {
        OPENSSL_cleanse(grant.data(), grant.size());
        throw PatchError("The launch service returned an invalid authorization.");
    }
    try {
        platform::openApplication(game, {"--", "--beta", "--party-guest"}, {{"TARNWICK_LAUNCH_GRANT", grant}});
    } catch (...) {
        OPENSSL_cleanse(grant.data(), grant.size());
        throw;
    }
    OPENSSL_cleanse(grant.data(), grant.size());
}

}  // namespace tarnwick
