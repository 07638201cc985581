#pragma once
// The platform's HTTP/1.1 connection, over libcurl.
//
// The transfer runs on the thread that calls into the connection: connect()
// drives it until the final response's header block is in, and each read of
// the body stream drives it until bytes arrive, copying them straight into
// the caller's buffer (bytes beyond it wait in a spill buffer for the next
// read). No worker thread sits between the socket and the reader.
//
// Waits are bounded: the connect time-out covers name look-up, TCP and TLS
// set-up; after that the whole header block of each request (interim 1xx
// answers included, at most five of them) must arrive within the read
// time-out, and in the body the read time-out is the longest time without a
// byte (SocketTimeoutException "Read timed out"). A header line over 100 KB,
// or a header block over 300 KB (libcurl's limits), fails with IOException
// saying so.
// disconnect(), or closing the body stream, from any thread at any moment
// ends a blocked connect or read at once with IOException; Thread::interrupt
// of the blocked thread ends it with InterruptedIOException (clearing the
// interrupt flag) and leaves the transfer intact. A failed connect is
// final: every later call that needs the response, the header readers
// included, fails with the same failure.
//
// Redirects are followed here, not by libcurl, so that the managed
// platform's rules hold: 300-307 but not 304, 305 and 306, only within the
// same protocol, POST turning into GET except for 307, at most
// "http.maxRedirects" hops (ProtocolException "Too many redirects attempted"),
// and a hop to another protocol, host or port drops the Cookie,
// Authorization and Proxy-Authorization request properties. A redirect
// from a server that is not on this machine (loopback) to an address on this
// machine, link-local or in a private range fails with ProtocolException
// "Redirect to a local address refused: " before the request goes out; the
// address checked is the one connected to, so names that resolve there are
// caught too (through a proxy only the host's text can be checked). The body
// of a redirect answer is read and dropped to keep the connection, for at
// most 64 KB and one second (or the read time-out when shorter); beyond
// that the connection is closed and the redirect followed on a new one.
//
// HTTPS uses TLS 1.2 or later and verifies the certificate chain against the
// system trust store (plus HTTPS_CA_FILE_PROPERTY) and the host name; there is
// no switch that turns verification off.
//
// A finished transfer leaves its connection in a pool ("http.keepAlive",
// "http.maxConnections") for the next connection to the same server through
// the same proxy under the same trust setting. A transfer whose connection is
// closed instead (a body not read to its end, a connection not kept) closes
// it at once and leaves only its libcurl handles, which the next request to
// the same server under the same settings takes for a new connection.
//
// RESOLVE_PROPERTY ("http.resolve") pins names to addresses for this
// process only, in curl's --resolve form: entries "host:port:address"
// (several addresses separated by ","), separated by blanks or ";", e.g.
// "origin.test:8080:127.0.0.2". Name look-ups of other names, and
// /etc/hosts, are untouched. Set it before the connections it is for are
// made; a connection kept in the pool keeps the entries it was made with.

#include "platform/HttpURLConnection.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class CurlHttpURLConnection : public HttpURLConnection {
public:
    static constexpr const char* RESOLVE_PROPERTY = "http.resolve";

    // A new, unconnected connection for an http or https URL.
    static std::shared_ptr<CurlHttpURLConnection> create(const URL& url);
    ~CurlHttpURLConnection() override;

    void connect() override;
    // Sends the request without waiting for the answer: the connection is
    // taken from the pool or set up, and the request goes out as far as that
    // goes without waiting on the server (a new connection's set-up is
    // waited for a few milliseconds at most). connect() then waits for the
    // answer, and raises a failure of this part. The request's settings are
    // fixed here; later calls do nothing, as does a call after connect().
    void startConnect();
    // For a reader that wants only the start of a body and then closes: a
    // new connection's socket gets a receive buffer of this size (so the
    // server sends little more than is read before the close, and the close
    // has little to throw away), at most this many bytes are taken from the
    // socket at a time, and at most this many (rather than 64 KB) are read
    // ahead while connect() waits for the header block. Such a connection is
    // not kept for others. Clamped to 1 KB .. 512 KB; 0 restores the
    // defaults. Takes effect at the next request sent (set it before
    // startConnect or connect).
    void setReceiveBufferBytes(size_t bytes);
    void disconnect() override;
    bool usingProxy() override;

    URL getURL() const override;
    std::string toString() const override;

    int32_t getResponseCode() override;
    std::optional<std::string> getResponseMessage() override;
    std::optional<std::string> getHeaderField(const std::string& name) override;
    std::optional<std::string> getHeaderFieldKey(int32_t n) override;
    std::optional<std::string> getHeaderField(int32_t n) override;
    HeaderFieldMap getHeaderFields() override;

    // The body; status 404 and 410 fail with FileNotFoundException, other
    // statuses of 400 and above with IOException "Server returned HTTP
    // response code: " ... (the body is then the error stream).
    std::shared_ptr<InputStream> getInputStream() override;
    std::shared_ptr<InputStream> getErrorStream() override;
    // The request body, sent at connect. Needs doOutput; a GET becomes POST.
    std::shared_ptr<OutputStream> getOutputStream() override;

    // TLS defaults of the process. While unavailable (a failed set-up), every
    // HTTPS connection fails with SSLException naming the reason; there is no
    // fall-back to unverified connections. nullopt makes HTTPS available again.
    static void setHttpsUnavailable(std::optional<std::string> reason);
    static std::optional<std::string> getHttpsUnavailableReason();
    // Checks that the TLS client can verify peers: the TLS library is there,
    // and the system trust store loads. Fails with SSLException.
    static void checkHttpsSupport();

    // Where a numeric address (IPv4 or IPv6, brackets allowed) leads, for the
    // redirect rule above. Text that is not an address is Public.
    enum class AddressScope { Public, Loopback, LinkLocal, Private };
    static AddressScope scopeOf(const std::string& address);
    // Replaces scopeOf in the redirect rule; an empty function restores it.
    // Tests have only loopback addresses to play every part with.
    static void setAddressScopeForTesting(std::function<AddressScope(const std::string&)> scope);

    // Idle pooled connections, for tests and diagnostics.
    static size_t pooledConnectionCount();
    // Closes every idle pooled connection.
    static void clearConnectionPool();

    // Implementation state (libcurl handles, response, body buffers); shared
    // with the body stream so either may outlive the other.
    struct Transfer;
    // The request body as it is written, until connect() sends it.
    class RequestBody;
    // A body up to this size is kept in memory; a longer one goes to an
    // unlinked file in the "io.tmpdir" directory, so that an upload of any
    // size costs disk space rather than the process's memory.
    static constexpr size_t REQUEST_BODY_MEMORY_BYTES = size_t{1} << 20;

private:
    explicit CurlHttpURLConnection(const URL& url);
    void ensureConnected();
    // startOnly: up to the request's sending, as startConnect says.
    void runRequest(bool startOnly = false);
    std::shared_ptr<InputStream> bodyStream();

    std::shared_ptr<Transfer> transfer_;
    std::shared_ptr<InputStream> stream_;
    std::shared_ptr<RequestBody> requestBody_;
    std::shared_ptr<OutputStream> outputStream_;
    // 0: the default receive buffer.
    size_t receiveBufferBytes_ = 0;
    bool usedProxy_ = false;
    // startConnect has set up the first request and sent it as far as it
    // went; connect() goes on from there.
    bool started_ = false;
    // The failure of the first connect attempt, raised again by later calls.
    std::exception_ptr connectFailure_;
};

}  // namespace platform
