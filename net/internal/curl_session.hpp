#pragma once
// Internal to the network library: the client settings, trust and response rules that the
// fetcher and the launch request share. No header outside net/ includes libcurl.
#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "net/network_error.hpp"

namespace tarnwick::net {


struct CurlEasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct CurlListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

// Makes sure libcurl's global state is set up once for the process, with allocators that
// wipe every block the client frees: its receive buffers held response bodies, and some of
// those carry secrets (a launch grant).
void initialiseCurl();

// The certificates a server must chain to: the system's trust store, read from its fixed
// paths whatever the environment names, plus, in test and demo builds, one extra CA. Built
// once and shared by every connection of its owner, so a new connection does not parse the
// system bundle again.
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
// authentication, no key log; server certificates checked against `trust`, which must
// outlive the handle; decrypted records wiped when freed. A proxy is taken from
// https_proxy/HTTPS_PROXY and no_proxy/NO_PROXY as curl takes them: it only carries the
// tunnel, and the server at its end is checked against `trust` all the same.
CurlEasy newHttpsHandle(const TrustStore& trust);

// No body bytes for `withoutData` (whole seconds, at least one) or the whole exchange past
// `whole` ends the transfer with a time-out.
void setTimeLimits(CURL* handle, std::chrono::milliseconds withoutData, std::chrono::milliseconds whole);

// A failed transfer of `handle` in a short sentence of our own naming its host (not found,
// cannot connect, timed out, certificate not trusted, ...), never the client's text.
NetworkError transportError(CURL* handle, CURLcode code);

// How one request answers the client's callbacks. The rules every request shares live
// here: an answer is decided once, when its headers are complete (interim 1xx answers are
// passed over), and body bytes are taken only from an accepted answer. What a request
// accepts and how it keeps the body are its own.
class Exchange {
public:
    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    virtual ~Exchange() = default;

    // Routes the handle's header and body callbacks to this exchange.
    void attach(CURL* handle);
    // The status of the decided answer, if one was decided.
    [[nodiscard]] long decidedStatus() const noexcept { return status_; }

protected:
    // Decides on the answer; false ends the transfer before any body is read.
    virtual bool accept(long status, curl_off_t declaredLength) = 0;
    // Keeps body bytes of an accepted answer; false ends the transfer.
    virtual bool take(const char* bytes, std::size_t size) = 0;

private:
    static std::size_t onHeader(char* text, std::size_t size, std::size_t count, void* self);
    static std::size_t onData(char* bytes, std::size_t size, std::size_t count, void* self);

    CURL* handle_ = nullptr;
    long status_ = 0;
    bool accepted_ = false;
};

}  // namespace tarnwick::net
