#include "net/curl_session.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

namespace tarnwick::net {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Hands every new TLS context the shared store instead of letting it load its own.
CURLcode useTrustStore(CURL*, void* sslContext, void* store) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
    return CURLE_OK;
}

}  // namespace

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

TrustStore::TrustStore(const std::string& extraCaPem) {
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr || X509_STORE_set_default_paths(store) != 1) {
        X509_STORE_free(store);
        throw NetworkError("the system's certificate store could not be loaded");
    }
    if (!extraCaPem.empty()) {
        const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(extraCaPem.data(), static_cast<int>(extraCaPem.size())));
        int added = 0;
        while (X509* certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
            added += X509_STORE_add_cert(store, certificate) == 1 ? 1 : 0;
            X509_free(certificate);
        }
        if (added == 0) {
            X509_STORE_free(store);
            throw NetworkError("the extra CA certificate could not be read");
        }
    }
    store_ = store;
}

TrustStore::~TrustStore() { X509_STORE_free(static_cast<X509_STORE*>(store_)); }

CurlEasy newHttpsHandle(const TrustStore& trust) {
    initialiseCurl();
    CurlEasy handle(curl_easy_init());
    if (!handle) throw NetworkError("the HTTP client could not be created");
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_NONE));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // the environment never redirects update traffic
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);  // the store below replaces the bundle file
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &useTrustStore);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust.store());
    return handle;
}

void setTimeLimits(CURL* handle, std::chrono::milliseconds withoutData, std::chrono::milliseconds whole) {
    const auto idleSeconds = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(withoutData).count());
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idleSeconds));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
}

NetworkError transportError(CURLcode code, const char* errorBuffer) {
    std::string text = curl_easy_strerror(code);
    if (errorBuffer != nullptr && errorBuffer[0] != '\0') text += std::string(": ") + errorBuffer;
    return NetworkError(text);
}

}  // namespace tarnwick::net
