/*
 * Sends one HTTPS POST of a JSON body under the shared client settings and reports how the answer
 * ended. PostExchange plugs into Exchange: accept keeps only the caller's chosen status, and take
 * appends body bytes to the caller's SecretBuffer, flagging oversized when it is full. postJson
 * builds a trust store and handle per call, runs the transfer synchronously, then sorts the
 * outcome in order: oversized, other status, non-HTTP reply, transport failure.
 */
#include "net/https_post.hpp"

#include "net/internal/curl_session.hpp"

namespace tarnwick::net {

namespace {

// The answer with the accepted status is kept in the caller's buffer, which never grows;
// any other answer is decided on its status alone.
class PostExchange : public Exchange {
public:
    PostExchange(long acceptedStatus, platform::SecretBuffer& body) : acceptedStatus_(acceptedStatus), body_(body) {}
    bool oversized = false;

private:
    // False makes onHeader return 0, ending the transfer before any body is read.
    bool accept(long status, curl_off_t) override { return status == acceptedStatus_; }

    bool take(const char* bytes, std::size_t size) override {
        // A failed append means the buffer is full; the flag lets postJson report it instead of
        // the write error.
        if (body_.append(std::string_view(bytes, size))) return true;
        oversized = true;
        return false;
    }

    long acceptedStatus_;
    platform::SecretBuffer& body_;
};

}  // namespace

PostAnswer postJson(const PostOptions& options, std::string_view json, long acceptedStatus,
                    platform::SecretBuffer& body) {
    const TrustStore trust(options.extraCaPem);
    const CurlEasy handle = newHttpsHandle(trust);
    CURL* h = handle.get();
    const CurlList headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    PostExchange exchange(acceptedStatus, body);
    exchange.attach(h);
    curl_easy_setopt(h, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so `json` must stay valid until curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, json.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    setTimeLimits(h, options.withoutData, options.whole);

    const CURLcode result = curl_easy_perform(h);
    PostAnswer answer;
    // Zero means no answer was decided, leaving status absent.
    if (exchange.decidedStatus() != 0) answer.status = exchange.decidedStatus();
    if (exchange.oversized) {
        answer.oversized = true;
        return answer;
    }
    if (answer.status && *answer.status != acceptedStatus) return answer;  // ended at its headers on purpose
    if (result == CURLE_WEIRD_SERVER_REPLY) {
        answer.notHttp = true;
        return answer;
    }
    if (result != CURLE_OK) throw transportError(h, result);
    return answer;
}

}  // namespace tarnwick::net
