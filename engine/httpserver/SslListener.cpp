/*
 * Builds the server's TLS context once, in the constructor, and hands it out as a shared native
 * pointer. The keystore is first tried as PKCS#12 and otherwise read as PEM; either way
 * certificate and key end up in the same context and are then checked against each other. OpenSSL
 * reports details through a per-thread error queue, so the code clears it before loading and
 * drains it into exception texts. Failures while loading the key material throw before native_ is
 * set, so no half-loaded listener exists.
 */
#include "httpserver/SslListener.h"

#include "platform/Exception.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace httpserver {

namespace {

// Adds the queued OpenSSL errors to the Asio message. ERR_get_error removes each entry it returns,
// so the loop ends with an empty queue.
std::string openSslReason(const boost::system::error_code& ec) {
    std::string text = ec.message();
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += std::string("; ") + buf;
    }
    return text;
}

// The keystore's bytes when they are a PKCS#12 file; none for anything
// else (a PEM file).
std::unique_ptr<PKCS12, decltype(&PKCS12_free)> readPkcs12(const std::string& file) {
    std::unique_ptr<PKCS12, decltype(&PKCS12_free)> none(nullptr, &PKCS12_free);
    std::ifstream in(file, std::ios::binary);
    if (!in) return none;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A PEM file is text; PKCS#12 is a DER sequence.
    if (bytes.empty() || bytes[0] != 0x30) return none;
    // d2i_PKCS12 moves the pointer it is given past what it read, so it gets a copy and not the
    // vector's own pointer.
    const unsigned char* p = bytes.data();
    PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
    // A file that does not decode gives a null holder, and the caller goes on to PEM. Its errors
    // are dropped here so that they do not show up in the text of a later failure.
    ERR_clear_error();
    return std::unique_ptr<PKCS12, decltype(&PKCS12_free)>(p12, &PKCS12_free);
}

std::string openSslErrors() {
    std::string text;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += std::string(text.empty() ? "" : "; ") + buf;
    }
    return text;
}

// Certificate, key and chain of a PKCS#12 keystore into the context.
void usePkcs12(SSL_CTX* native, PKCS12* p12, const std::string& file, const std::string& password) {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    ERR_clear_error();
    if (PKCS12_parse(p12, password.c_str(), &key, &certificate, &chain) != 1)
        throw platform::IOException("Unable to open the keystore " + file + " with its password: " + openSslErrors());
    // PKCS12_parse hands over ownership of key, certificate and chain. The holders take them
    // before the first check that can throw, so every exit below frees them.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyHolder(key, &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificateHolder(certificate, &X509_free);
    // Frees the certificates along with the stack; freeing the stack alone would leak them.
    auto freeChain = [](STACK_OF(X509)* c) { sk_X509_pop_free(c, X509_free); };
    std::unique_ptr<STACK_OF(X509), decltype(freeChain)> chainHolder(chain, freeChain);
    if (!key || !certificate) throw platform::IOException("The keystore " + file + " holds no certificate and key");
    // The context takes its own references to both, so the holders may release theirs on return.
    if (SSL_CTX_use_certificate(native, certificate) != 1 || SSL_CTX_use_PrivateKey(native, key) != 1)
        throw platform::IOException("Unable to use the keystore " + file + ": " + openSslErrors());
    // The chain may be null when the keystore has no further certificates, hence the test before
    // sk_X509_num.
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        X509* link = sk_X509_value(chain, i);
        // The context takes its own reference.
        if (SSL_CTX_add1_chain_cert(native, link) != 1)
            throw platform::IOException("Unable to use the certificate chain of " + file + ": " + openSslErrors());
    }
}

}  // namespace

SslListener::SslListener(Address address, int32_t port, const std::string& keystoreFile,
                         const std::optional<std::string>& password)
    : address_(std::move(address)), port_(port), keystoreFile_(keystoreFile) {
    namespace ssl = boost::asio::ssl;
    // Port 0 passes, as do all ports up to 65535.
    if (port < 0 || port > 65535) throw platform::IllegalArgumentException("Illegal port: " + std::to_string(port));
    if (keystoreFile.empty()) throw platform::IOException("No keystore file for the TLS listener");
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                             ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use,
                         ec);
    // Always answer the key's password question: without a callback
    // OpenSSL would ask on the terminal.
    const std::string secret = password.value_or("");
    // The callback is stored in the context and outlives this constructor, so it captures the
    // password by value. It must be set before the key is read below.
    context->set_password_callback([secret](std::size_t, ssl::context::password_purpose) { return secret; }, ec);
    ERR_clear_error();
    SSL_CTX* native = context->native_handle();
    if (auto p12 = readPkcs12(keystoreFile)) {
        usePkcs12(native, p12.get(), keystoreFile, secret);
    } else {
        context->use_certificate_chain_file(keystoreFile, ec);
        if (ec)
            throw platform::IOException("Unable to read the certificate chain of " + keystoreFile + ": " +
                                        openSslReason(ec));
        context->use_private_key_file(keystoreFile, ssl::context::pem, ec);
        if (ec) throw platform::IOException("Unable to read the private key of " + keystoreFile + ": " + openSslReason(ec));
    }
    if (SSL_CTX_check_private_key(native) != 1)
        throw platform::IOException("The private key of " + keystoreFile + " does not match its certificate");
    // A client that closes without close_notify ends its stream like a plain
    // one (HTTP frames its own bodies).
    SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let SSL_write return once some records are out. A moving buffer lets a
    // retried write pass the same bytes at another address, which OpenSSL otherwise rejects as a
    // bad retry.
    SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The native context lives as long as the Asio context that owns it.
    native_ = std::shared_ptr<ssl_ctx_st>(context, native);
}

}  // namespace httpserver
