/*
 * Drives an OpenSSL client session over a blocking socket and builds the keystore contents the
 * listener tests need. The constructor returns only after a verified handshake, so a TlsClient
 * that exists is ready for send(). Reads go through readMore(), which appends decrypted bytes to
 * buffer_; readExactly() and readResponse() cut their result off its front and leave the rest for
 * the next call, while readUntil() and readAll() hand over all of it. The two free functions turn
 * a PEM key into an encrypted one, and a certificate and key into PKCS#12 bytes.
 */
#pragma once
// A TLS client for server tests: connects over loopback, verifies the
// server's chain against the one certificate it is given (and that the
// certificate is for the address), then sends and reads like RawClient.
// Every read waits at most a time-out, so a server that never answers
// fails the test instead of hanging it.

#include "support/TestOrigin.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace httpservertest {

class TlsClient {
public:
    TlsClient(int port, const std::string& trustedCertificatePem, int timeoutMillis = 10000) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Set before connect, so that connecting and the handshake are bounded as well as later
        // reads and writes. The milliseconds are split into seconds and microseconds: 2500 gives 2
        // and 500000.
        timeval tv{timeoutMillis / 1000, (timeoutMillis % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
            throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        BIO* bio = BIO_new_mem_buf(trustedCertificatePem.data(), static_cast<int>(trustedCertificatePem.size()));
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (!ca) throw std::runtime_error("bad trusted certificate");
        // The store takes its own reference, so ca can be freed right after.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
        X509_free(ca);
        ssl_ = SSL_new(ctx_);
        // Must come before SSL_connect. Checking the chain does not compare the address, so
        // without this a trusted certificate for another host would pass.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            char buf[256] = "";
            ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
            throw std::runtime_error(std::string("TLS handshake failed: ") + buf);
        }
    }
    // SSL_set_fd leaves the descriptor with the caller, so it is closed here separately. No
    // close_notify is sent first; the server just sees the connection end.
    ~TlsClient() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    void send(const std::string& bytes) {
        if (SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size()))
            throw std::runtime_error("TLS write failed");
    }
    // Reads until text holding the marker has arrived, or the stream ends.
    std::string readUntil(const std::string& marker, size_t atLeast = 0) {
        // Reading goes on until the marker is there and at least atLeast bytes are buffered. Bytes
        // that came after the marker are returned too, not kept for the next read.
        while (buffer_.find(marker) == std::string::npos || buffer_.size() < atLeast)
            if (readMore() <= 0) break;
        std::string out = std::move(buffer_);
        buffer_.clear();
        return out;
    }
    // The next n bytes (fewer when the stream ends first).
    std::string readExactly(size_t n) {
        while (buffer_.size() < n)
            if (readMore() <= 0) break;
        std::string r = buffer_.substr(0, std::min(n, buffer_.size()));
        buffer_.erase(0, r.size());
        return r;
    }
    // One response with a Content-Length body.
    std::string readResponse() {
        while (true) {
            size_t end = buffer_.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t cl = buffer_.find("Content-Length: ");
                // A match beyond end lies in the body and does not count as a header.
                if (cl == std::string::npos || cl > end) throw std::runtime_error("no Content-Length");
                // The 16 skips the header name, colon and space, and stoul stops at the line end.
                // With end at 60 and a length of 8, total is 60 + 4 + 8 = 72.
                size_t total = end + 4 + std::stoul(buffer_.substr(cl + 16));
                while (buffer_.size() < total)
                    if (readMore() <= 0) throw std::runtime_error("short body");
                std::string r = buffer_.substr(0, total);
                buffer_.erase(0, total);
                return r;
            }
            if (readMore() <= 0) throw std::runtime_error("no response head");
        }
    }
    std::string readAll() {
        while (readMore() > 0) {
        }
        std::string out = std::move(buffer_);
        buffer_.clear();
        return out;
    }

private:
    // Returns what SSL_read gave: above zero for bytes, zero or less for a close, a failure or a
    // time-out, which the callers do not tell apart. The buffer holds the plaintext of the largest
    // TLS record.
    int readMore() {
        char buf[16384];
        int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) buffer_.append(buf, static_cast<size_t>(n));
        return n;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

// The key in PEM, encrypted with the password (AES-256-CBC).
inline std::string encryptedKeyPem(const std::string& keyPem, const std::string& password) {
    BIO* in = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (!key) throw std::runtime_error("bad key");
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), const_cast<char*>(password.data()),
                                  static_cast<int>(password.size()), nullptr, nullptr);
    char* data = nullptr;
    // data points into memory that the BIO owns, so the text is copied before BIO_free.
    long len = BIO_get_mem_data(out, &data);
    std::string text(data, static_cast<size_t>(len));
    BIO_free(out);
    EVP_PKEY_free(key);
    return text;
}

// A PKCS#12 keystore of the PEM certificate and key, sealed with password.
inline std::string pkcs12Keystore(const std::string& certificatePem, const std::string& keyPem,
                                  const std::string& password) {
    BIO* certIn = BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size()));
    X509* cert = PEM_read_bio_X509(certIn, nullptr, nullptr, nullptr);
    BIO_free(certIn);
    BIO* keyIn = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyIn, nullptr, nullptr, nullptr);
    BIO_free(keyIn);
    if (!cert || !key) throw std::runtime_error("bad certificate or key");
    // The zeros leave the ciphers and iteration counts to the library's defaults. The call does
    // not take over the key or the certificate, so both are freed below, before the result is
    // checked.
    PKCS12* p12 = PKCS12_create(password.c_str(), "server", key, cert, nullptr, 0, 0, 0, 0, 0);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!p12) throw std::runtime_error("PKCS12_create failed");
    // A null pointer makes i2d_PKCS12 allocate the output itself; it is copied into bytes and then
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int len = i2d_PKCS12(p12, &der);
    PKCS12_free(p12);
    if (len <= 0) throw std::runtime_error("i2d_PKCS12 failed");
    std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return bytes;
}

}  // namespace httpservertest
