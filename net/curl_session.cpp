#include "net/curl_session.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace tarnwick::net {

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Adds the PEM certificates of the extra CA to the store that libcurl filled from the
// system's trust store, so both are trusted.
CURLcode addExtraCa(CURL*, void* sslContext, void* pem) {
    const auto* text = static_cast<const std::string*>(pem);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!bio) return CURLE_SSL_CERTPROBLEM;
    int added = 0;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        added += X509_STORE_add_cert(store, certificate) == 1 ? 1 : 0;
        X509_free(certificate);
    }
    return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CurlEasy newHttpsHandle(const std::string& extraCaPem) {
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
    if (!extraCaPem.empty()) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addExtraCa);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &extraCaPem);
    }
    return handle;
}

NetworkError transportError(CURLcode code, const char* errorBuffer) {
    std::string text = curl_easy_strerror(code);
    if (errorBuffer != nullptr && errorBuffer[0] != '\0') text += std::string(": ") + errorBuffer;
    return NetworkError(text);
}

}  // namespace tarnwick::net
