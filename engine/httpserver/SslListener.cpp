#include "httpserver/SslListener.h"

#include "platform/Exception.h"

#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace httpserver {

namespace {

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

}  // namespace

SslListener::SslListener(Address address, int32_t port, const std::string& keystoreFile,
                         const std::optional<std::string>& password)
    : address_(std::move(address)), port_(port), keystoreFile_(keystoreFile) {
    namespace ssl = boost::asio::ssl;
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
    context->set_password_callback([secret](std::size_t, ssl::context::password_purpose) { return secret; }, ec);
    ERR_clear_error();
    context->use_certificate_chain_file(keystoreFile, ec);
    if (ec) throw platform::IOException("Unable to read the certificate chain of " + keystoreFile + ": " + openSslReason(ec));
    context->use_private_key_file(keystoreFile, ssl::context::pem, ec);
    if (ec) throw platform::IOException("Unable to read the private key of " + keystoreFile + ": " + openSslReason(ec));
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_check_private_key(native) != 1)
        throw platform::IOException("The private key of " + keystoreFile + " does not match its certificate");
    // A client that closes without close_notify ends its stream like a plain
    // one (HTTP frames its own bodies).
    SSL_CTX_set_options(native, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_mode(native, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The native context lives as long as the Asio context that owns it.
    native_ = std::shared_ptr<ssl_ctx_st>(context, native);
}

}  // namespace httpserver
