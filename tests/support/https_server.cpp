#include "tests/support/https_server.hpp"

#include "platform/unique_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <chrono>
#include <stdexcept>

namespace tarnwick::test {

namespace {

// Each call generates a new EC key on the P-256 curve; a failure throws instead of returning null.
EVP_PKEY* newKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) throw std::runtime_error("test key generation failed");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    // Setting both issuer and subject lets extension values that refer to either certificate
    // resolve.
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

X509* newCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial) {
    X509* certificate = X509_new();
    // X.509 versions count from zero, so 2 makes a v3 certificate, which the extensions need.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial);
    // Valid from one hour ago, to tolerate small clock differences, until 604800 seconds (7 days)
    // from now.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer, the certificate names itself as issuer, making it self-signed.
    X509_set_issuer_name(certificate, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : certificate;
    if (issuer == nullptr) {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(certificate, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(certificate, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        addExtension(certificate, signer, NID_ext_key_usage, "serverAuth");
    }
    // Self-signed certificates use their own key; leaf certificates use the CA key; both hash with
    // SHA-256.
    X509_sign(certificate, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return certificate;
}

}  // namespace

// A port the kernel has just handed out as free.
int freePort() {
    // The zeroed address leaves the port at 0, so bind lets the kernel choose and getsockname
    // reports the choice. The socket closes on return, so another process may take the port before
    // the caller binds it.
    const platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Any failure, including socket() failing and leaving fd empty, throws.
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("no free port");
    return ntohs(address.sin_port);
}

std::string pemOf(X509* certificate) {
    // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before BIO_free.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

std::string pemOf(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher is given, so the private key is written unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
}

TestCertificates::TestCertificates() {
    // The CA key and certificate are freed at the end, with only caPem kept, so no further
    // certificates can be signed later. The CA has serial 1 and the server serial 2.
    EVP_PKEY* caKey = newKey();
    X509* ca = newCertificate(caKey, "Tarnwick test CA", nullptr, nullptr, 1);
    serverKey = newKey();
    serverCertificate = newCertificate(serverKey, "127.0.0.1", ca, caKey, 2);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    caPem.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    X509_free(ca);
    EVP_PKEY_free(caKey);
}

// Copying is deleted, so this pair is freed exactly once.
TestCertificates::~TestCertificates() {
    X509_free(serverCertificate);
    EVP_PKEY_free(serverKey);
}

const TestCertificates& testCertificates() {
    // A function-local static is built once, even with concurrent first calls, and lasts until
    // exit.
    static const TestCertificates certificates;
    return certificates;
}

HttpsServer::HttpsServer()
    : server_(std::make_unique<httplib::SSLServer>(testCertificates().serverCertificate,
                                                   testCertificates().serverKey)) {
    // A 16-thread pool lets up to 16 handlers run at once, so mostInFlight can exceed 1.
    server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
}

void HttpsServer::start() {
    // A non-positive result means no port could be bound.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("the test server could not bind to 127.0.0.1");
    // Requests made right after start() find the server accepting, because the loop waits for
    // is_running.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
    // stop() makes listen_after_bind return; without it, the join would block forever.
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t HttpsServer::connections() const {
    // Handler threads insert into connections_ while this reads it.
    const std::lock_guard lock(mutex_);
    return connections_.size();
}

HttpsServer::Visit::Visit(HttpsServer& server, const httplib::Request& request) : server_(server) {
    ++server_.requests_;
    // now counts this visit. The CAS loop raises mostInFlight_ only while now is larger, and a
    // failed exchange reloads `most`. Two overlapping handlers see 1 and 2, leaving 2.
    const int now = ++server_.inFlight_;
    int most = server_.mostInFlight_;
    while (now > most && !server_.mostInFlight_.compare_exchange_weak(most, now)) {
    }
    const std::lock_guard lock(server_.mutex_);
    // Requests on one kept-alive connection share an address:port key, so the set's size counts
    // distinct client connections.
    server_.connections_.insert(request.remote_addr + ":" + std::to_string(request.remote_port));
}

// Only the in-flight count goes back down; requests and connections stay recorded.
HttpsServer::Visit::~Visit() { --server_.inFlight_; }

std::string gzip(const std::string& bytes) {
    z_stream stream{};
    // windowBits 15 + 16 selects the gzip wrapper instead of zlib's own header.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus 64 spare bytes lets a single Z_FINISH call hold the whole output.
    std::string out(deflateBound(&stream, bytes.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // Trims the buffer to the bytes actually written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace tarnwick::test
