#include "net/internal/curl_session.hpp"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/secret_buffer.hpp"

namespace tarnwick::net {

namespace {

// Debian's system trust store. Read from these paths only: OpenSSL's default lookup would
// follow SSL_CERT_FILE and SSL_CERT_DIR, letting the environment choose whom to trust.
constexpr const char* systemCertificateBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr const char* systemCertificateDirectory = "/etc/ssl/certs";

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Every new TLS context gets the shared store instead of whatever it loaded itself (from
// configuration or environment), logs no session keys whatever SSLKEYLOGFILE says (the
// client sets its key-log hook before this runs), and wipes its decrypted records when it
// frees them.
CURLcode prepareTlsContext(CURL*, void* sslContext, void* store) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    SSL_CTX_set1_cert_store(context, static_cast<X509_STORE*>(store));
    SSL_CTX_set_keylog_callback(context, nullptr);
    SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
    return CURLE_OK;
}

void* wipingMalloc(std::size_t size) { return std::malloc(size); }
void* wipingCalloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }

void wipingFree(void* block) {
    if (block == nullptr) return;
    platform::wipe(block, ::malloc_usable_size(block));
    std::free(block);
}

// A move to a new block, so the old one is wiped before it is given back.
void* wipingRealloc(void* block, std::size_t size) {
    if (block == nullptr) return std::malloc(size);
    if (size == 0) {
        wipingFree(block);
        return nullptr;
    }
    void* moved = std::malloc(size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(size, ::malloc_usable_size(block)));
    wipingFree(block);
    return moved;
}

char* wipingStrdup(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

// The environment's value as curl reads it for an HTTPS URL: the lower-case name first.
std::string environmentValue(const char* lower, const char* upper) {
    for (const char* name : {lower, upper})
        if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') return value;
    return {};
}

// Set explicitly, so that only these two variables decide (never all_proxy or a default of
// the library's build); an empty proxy is none.
void useProxyFromEnvironment(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_PROXY, environmentValue("https_proxy", "HTTPS_PROXY").c_str());
    // The proxy's answer to the tunnel request is not the server's: only the server's headers
    // reach the exchange that decides on the answer.
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, environmentValue("no_proxy", "NO_PROXY").c_str());
}

struct CurlUrlFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct CurlTextFree {
    void operator()(char* text) const { curl_free(text); }
};

// "host" or "host:port" of the URL the handle fetched, as a person would type it.
std::string hostOf(CURL* handle) {
    const char* effective = nullptr;
    curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
    const std::unique_ptr<CURLU, CurlUrlFree> url(curl_url());
    if (!url || effective == nullptr || curl_url_set(url.get(), CURLUPART_URL, effective, 0) != CURLUE_OK)
        return "the server";
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(url.get(), CURLUPART_HOST, &host, 0);
    curl_url_get(url.get(), CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT);
    const std::unique_ptr<char, CurlTextFree> hostText(host);
    const std::unique_ptr<char, CurlTextFree> portText(port);
    if (!hostText) return "the server";
    return portText ? std::string(host) + ":" + port : std::string(host);
}

// Whether a proxy answered the tunnel request with anything but success.
bool proxyRefusedTunnel(CURL* handle) {
    long connectCode = 0;
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    return connectCode >= 300;
}

// Whether the server's certificate failed the check, whatever the client made of the failed
// handshake that followed.
bool certificateRefused(CURL* handle) {
    long verification = 0;  // X509_V_OK
    curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verification);
    return verification != 0;
}

std::string failureSentence(CURL* handle, CURLcode code) {
    const std::string host = hostOf(handle);
    if (code == CURLE_PEER_FAILED_VERIFICATION || certificateRefused(handle))
        return "The certificate of " + host + " is not trusted.";
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST: return host + " was not found. Check the internet connection.";
        case CURLE_COULDNT_RESOLVE_PROXY: return "The proxy named in https_proxy was not found.";
        case CURLE_COULDNT_CONNECT: return "Cannot connect to " + host + ".";
        case CURLE_OPERATION_TIMEDOUT: return "The connection to " + host + " timed out.";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS: return "A secure connection to " + host + " could not be made.";
        case CURLE_UNSUPPORTED_PROTOCOL: return "Tarnwick connects to " + host + " over HTTPS only.";
        case CURLE_ABORTED_BY_CALLBACK: return "The transfer from " + host + " was cancelled.";
        default: break;
    }
    if (proxyRefusedTunnel(handle)) return "The proxy refused the connection to " + host + ".";
    return "The connection to " + host + " was interrupted.";
}

}  // namespace

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, wipingMalloc, wipingFree, wipingRealloc, wipingStrdup, wipingCalloc);
    });
}

TrustStore::TrustStore(const std::string& extraCaPem) {
    X509_STORE* store = X509_STORE_new();
    const bool loaded = store != nullptr && X509_STORE_load_file(store, systemCertificateBundle) == 1 &&
                        X509_STORE_load_path(store, systemCertificateDirectory) == 1;
    if (!loaded) {
        X509_STORE_free(store);
        throw NetworkError("This computer has no trusted certificate list (" + std::string(systemCertificateBundle) +
                           "). Install the ca-certificates package, then try again.");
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
    useProxyFromEnvironment(h);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);  // the store below replaces the bundle file
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &prepareTlsContext);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trust.store());
    return handle;
}

void setTimeLimits(CURL* handle, std::chrono::milliseconds withoutData, std::chrono::milliseconds whole) {
    const auto idleSeconds = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(withoutData).count());
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idleSeconds));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(whole.count()));
}

void Exchange::attach(CURL* handle) {
    handle_ = handle;
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Exchange::onData);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
}

std::size_t Exchange::onHeader(char* text, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::size_t bytes = size * count;
    const std::string_view line(text, bytes);
    if (line != "\r\n" && line != "\n") return bytes;  // the headers are complete at the empty line
    long status = 0;
    curl_easy_getinfo(exchange->handle_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return bytes;  // an interim answer; the real one follows
    curl_off_t declared = -1;
    curl_easy_getinfo(exchange->handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    exchange->status_ = status;
    exchange->accepted_ = exchange->accept(status, declared);
    return exchange->accepted_ ? bytes : 0;
}

std::size_t Exchange::onData(char* bytes, std::size_t size, std::size_t count, void* self) {
    auto* exchange = static_cast<Exchange*>(self);
    const std::size_t piece = size * count;
    if (!exchange->accepted_) return 0;
    return exchange->take(bytes, piece) ? piece : 0;
}

NetworkError transportError(CURL* handle, CURLcode code) { return NetworkError(failureSentence(handle, code)); }

}  // namespace tarnwick::net
