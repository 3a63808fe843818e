#pragma once
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::net {

// A transport failure of the HTTP client (time-out, refused connection, TLS, name lookup,
// cancellation), with the client's own text. Never a PatchError: callers may retry it.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CurlEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// Makes sure libcurl's global state is set up once for the process.
void initialiseCurl();

// The certificates a server must chain to: the system's trust store plus, in test and demo
// builds, one extra CA. Built once and shared by every connection of its owner, so a new
// connection does not parse the system bundle again.
class TrustStore {
public:
    explicit TrustStore(const std::string& extraCaPem);
    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;
    ~TrustStore();

    [[nodiscard]] void* store() const noexcept { return store_; }

private:
    void* store_ = nullptr;  // X509_STORE*, kept out of this header
};

// The settings every request shares: HTTPS only, no redirects, no cookies, no netrc, no
// authentication, no proxy from the environment; server certificates checked against
// `trust`, which must outlive the handle.
CurlEasy newHttpsHandle(const TrustStore& trust);

// No body bytes for `withoutData` (whole seconds, at least one) or the whole exchange past
// `whole` ends the transfer with a time-out.
void setTimeLimits(CURL* handle, std::chrono::milliseconds withoutData, std::chrono::milliseconds whole);

// The client's text for a failed transfer, with the detail it wrote to `errorBuffer`.
NetworkError transportError(CURLcode code, const char* errorBuffer);

// The status line and headers have all arrived when the header callback sees this line.
[[nodiscard]] inline bool isEndOfHeaders(std::string_view line) { return line == "\r\n" || line == "\n"; }

}  // namespace tarnwick::net
