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

// The settings every request shares: HTTPS only, no redirects, no cookies, no netrc, no
// authentication; server certificates checked against the system store plus `extraCaPem`
// (a test or demo build's own CA; empty otherwise). `extraCaPem` must outlive the handle.
CurlEasy newHttpsHandle(const std::string& extraCaPem);

// The client's text for a failed transfer, with the detail it wrote to `errorBuffer`.
NetworkError transportError(CURLcode code, const char* errorBuffer);

// The status line and headers have all arrived when the header callback sees this line.
[[nodiscard]] inline bool isEndOfHeaders(std::string_view line) { return line == "\r\n" || line == "\n"; }

}  // namespace tarnwick::net
