#pragma once
// A TLS listener of an HttpServer: an address, a port and the server's key
// and certificate chain, loaded once when the listener is made so that a
// bad keystore fails here, before the server is built around it.
//
// The keystore is one file: a PKCS#12 keystore opened with the password, or
// a PEM file holding the certificate chain (the server's own certificate
// first) and its private key, a key encrypted in the file opened with the
// password. Nothing is built in: without a keystore there is no TLS
// listener. Only TLS 1.2 and later are spoken.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct ssl_ctx_st;

namespace httpserver {

class SslListener {
public:
    using Address = boost::asio::ip::address;

    // Fails with IOException naming the file when it cannot be read, holds
    // no certificate or key, the password does not open the key, or the
    // key does not belong to the certificate.
    SslListener(Address address, int32_t port, const std::string& keystoreFile,
                const std::optional<std::string>& password);

    const Address& getAddress() const { return address_; }
    int32_t getPort() const { return port_; }
    const std::string& getKeystoreFile() const { return keystoreFile_; }
    // The scheme of requests taken by this listener.
    static constexpr const char* SCHEME = "https";

    // The loaded OpenSSL context, shared by the connections of the listener.
    std::shared_ptr<ssl_ctx_st> getNativeContext() const { return native_; }

private:
    Address address_;
    int32_t port_;
    std::string keystoreFile_;
    std::shared_ptr<ssl_ctx_st> native_;
};

}  // namespace httpserver
