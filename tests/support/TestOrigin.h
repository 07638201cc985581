#pragma once
// An in-process HTTP/1.1 origin server for networking tests and benchmarks,
// bound to a loopback address (127.0.0.1 or another 127.x address) on a free
// port, optionally over TLS with a self-signed certificate made at start.
//
// It serves resources (bytes held in memory, or read from a file when added)
// with single and multiple byte ranges (206, multipart/byteranges, 416), HEAD,
// validators (ETag, Last-Modified, If-None-Match, If-Modified-Since, If-Range),
// Content-MD5 and custom headers; a resource can also play a broken or
// hostile mirror (Misbehaviour). Replies can be scripted per path or for every
// request (by request number), and any reply can carry faults: a delay before
// the headers, a pause or a stall in the body, a wrong Content-Length, an
// orderly close or a reset mid-body, and a rate of its own. The server can
// also limit the rate per connection and for all connections together, and
// switch keep-alive off. Every request is logged (method, target, headers in
// order, and the body up to LOGGED_BODY_BYTES; handlers see all of it).
//
// Faults of the header phase: the header block dripped a byte at a time, and
// interim "102 Processing" answers before the reply, a few or without end.
// redirectToPort answers with a redirect to another port of this machine (a
// local service, for redirect rules).
//
// The server binds a loopback address unless Options::allowNonLoopback says
// otherwise.
//
// Typical use:
//   testsupport::TestOrigin origin;
//   origin.putContent("/file", std::string(100000, 'x'));
//   origin.redirect("/old", "/file");
//   origin.setHandler("/flaky", [](const OriginRequest& r) -> std::optional<OriginReply> {
//       if (r.number % 2) return OriginReply::withStatus(503);
//       return std::nullopt;  // served as the resource at that path would be
//   });
//   auto url = origin.url("/file");
//
// Threads: one accept thread and one thread per connection. stop() (and the
// destructor) ends every connection at once, also stalled ones, and joins all
// threads. All operations are thread-safe.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the origin received it.
struct OriginRequest {
    uint64_t number = 0;        // 1-based over the server's life, in arrival order
    uint64_t connection = 0;    // 1-based id of the TCP connection it came on
    uint32_t onConnection = 0;  // 1-based position on that connection
    bool tls = false;
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;
    std::string query;   // without "?"; empty when none
    std::string version; // "HTTP/1.1"
    HeaderList headers;  // in the order sent, names as spelled
    std::string body;    // in the log: at most LOGGED_BODY_BYTES of it
    uint64_t bodySize = 0;  // the whole body's length

    // The first value of the name, any letter case.
    std::optional<std::string> header(std::string_view name) const;
};

// Misbehaviour while a reply is sent. Byte positions count body bytes sent
// (after the headers); -1 switches a fault off.
struct Faults {
    std::chrono::milliseconds delayBeforeHeaders{0};
    int64_t pauseAfterBytes = -1;  // then wait pauseFor and go on
    std::chrono::milliseconds pauseFor{0};
    int64_t stallAfterBytes = -1;  // then send nothing more; the connection stays open until the
                                   // client closes it or the server stops. A reply whose body is
                                   // not longer than this is sent whole, and the connection goes on
    int64_t closeAfterBytes = -1;  // then close the connection in order (FIN)
    int64_t resetAfterBytes = -1;  // then reset the connection (RST)
    int64_t declaredLengthDelta = 0;  // Content-Length states this many bytes more (or fewer) than sent
    int64_t bytesPerSecond = 0;       // rate of this reply (0: none); server limits apply as well
    bool closeAfterReply = false;     // "Connection: close" and close after the reply
    bool hugeChunkSize = false;       // chunked: the one chunk-size line says FFFFFFFFFFFF, then the body
                                      // and the last chunk follow as bytes of that chunk

    // Header phase. The status line and header block go out one byte at a
    // time, this far apart (0: at once).
    std::chrono::milliseconds headerByteInterval{0};
    // Interim "HTTP/1.1 102 Processing" answers sent before the reply, this
    // far apart; -1: without end, until the client leaves or the server stops.
    int interimResponses = 0;
    std::chrono::milliseconds interimInterval{0};
};

// How a broken or hostile mirror answers a GET with a Range header for a
// resource. A GET without Range, HEAD and the other methods are answered as
// usual.
enum class Misbehaviour {
    None,
    IgnoreRangeChunked,     // 200 with the whole content, chunked
    IgnoreRangeUntilClose,  // 200 with the whole content and no length: the close ends it
    WrongLength,            // 200 with a file 4096 bytes longer than the content (its Content-Length
                            // agrees with what is sent, not with the content's size)
    HugeChunk,              // 200 with the whole content, chunked under one chunk-size line of FFFFFFFFFFFF
    EncodedRange,           // the right 206, but gzip-compressed, with Content-Encoding: gzip
};
const char* nameOf(Misbehaviour m);

// A reply to send.
struct OriginReply {
    enum class Framing {
        Length,   // Content-Length (unless the headers already carry one)
        Chunked,  // Transfer-Encoding: chunked
        Close,    // no length; the end of the body is the end of the connection
    };
    // A slice of shared bytes, so large resources are never copied per reply.
    struct Part {
        std::shared_ptr<const std::string> data;
        size_t offset = 0;
        size_t length = 0;
    };

    int status = 200;
    std::string reason;  // empty: the standard reason phrase
    HeaderList headers;  // sent in this order after Date and Server
    std::vector<Part> body;
    Framing framing = Framing::Length;
    bool headOnly = false;  // headers as for the body, but no body (HEAD)
    Faults faults;

    static OriginReply withStatus(int code, std::string body = {});
    // A redirect with the Location header.
    static OriginReply redirect(int code, std::string location);
    OriginReply& header(std::string name, std::string value);
    OriginReply& text(std::string body);
    int64_t bodyLength() const;
};

// Content served at a path.
struct OriginResource {
    std::shared_ptr<const std::string> content;
    std::string contentType = "application/octet-stream";
    std::optional<std::string> etag;          // with its quotes, as sent
    std::optional<std::string> lastModified;  // an HTTP date, as sent
    bool contentMd5 = false;  // send Content-MD5: the Base64 MD5 of the whole content
    bool acceptRanges = true; // false: Range is ignored and every GET gets 200
    HeaderList headers;       // further headers on every reply for it
    Faults faults;            // applied to every reply for it
    Misbehaviour misbehaviour = Misbehaviour::None;

    static OriginResource of(std::string content, std::string contentType = "application/octet-stream");
};

// A self-signed certificate and its key, in PEM.
struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    // An ECDSA P-256 certificate for the given names (DNS names or IP
    // addresses), valid from an hour ago for a week. The first name is the
    // subject's common name.
    static TestCertificate selfSigned(const std::vector<std::string>& names);
};

class TestOrigin {
public:
    struct Options {
        std::string address = "127.0.0.1";
        uint16_t port = 0;  // 0: a free port
        bool tls = false;
        // Names the TLS certificate is made for.
        std::vector<std::string> certificateNames = {"localhost", "127.0.0.1"};
        // Without it an address that is not loopback is refused
        // (std::invalid_argument): a test server is not for the network.
        bool allowNonLoopback = false;
    };

    // The most of each request body that the log keeps.
    static constexpr size_t LOGGED_BODY_BYTES = 4096;

    // Returns nullopt to let the request be served as usual.
    using Handler = std::function<std::optional<OriginReply>(const OriginRequest&)>;

    TestOrigin();
    explicit TestOrigin(Options options);
    ~TestOrigin();
    TestOrigin(const TestOrigin&) = delete;
    TestOrigin& operator=(const TestOrigin&) = delete;

    // Ends all connections and threads; idempotent.
    void stop();

    const std::string& address() const;
    uint16_t port() const;
    bool isTls() const;
    // "http://127.0.0.1:<port>" (https with TLS) followed by path.
    std::string url(std::string_view path = "/") const;
    // The same with a host name in place of the address ("localhost").
    std::string urlWithHost(std::string_view host, std::string_view path = "/") const;

    // Resources by path (the request target without its query).
    void put(const std::string& path, OriginResource resource);
    void putContent(const std::string& path, std::string content,
                    std::string contentType = "application/octet-stream");
    // Reads the file now; later changes of the file are not seen.
    void putFile(const std::string& path, const std::filesystem::path& file,
                 std::string contentType = "application/octet-stream");
    void remove(const std::string& path);

    // Hooks, asked in this order: the global hook, the path's handler, then
    // the resource (404 when there is none).
    void setHook(Handler hook);
    void setHandler(const std::string& path, Handler handler);
    // Answers path with code and Location: location.
    void redirect(const std::string& path, const std::string& location, int code = 302);
    // Answers path with a redirect to targetPath on another port of this
    // machine: Location: http://<address>:<port><targetPath>.
    void redirectToPort(const std::string& path, uint16_t port, const std::string& targetPath,
                        const std::string& address = "127.0.0.1", int code = 302);

    // Rates in bytes per second; 0 switches a limit off.
    void setConnectionRate(int64_t bytesPerSecond);
    void setServerRate(int64_t bytesPerSecond);
    // Off: every reply carries "Connection: close" and the connection closes.
    void setKeepAlive(bool keepAlive);

    // The request log.
    std::vector<OriginRequest> requests() const;
    size_t requestCount() const;
    std::optional<OriginRequest> lastRequest() const;
    void clearLog();
    // Waits until at least n requests were logged; false on time-out.
    bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
    // TCP connections accepted so far.
    uint64_t connectionCount() const;
    // Connections open right now.
    size_t openConnectionCount() const;

    // The TLS certificate (empty without TLS), and the same written to a
    // file, for the client's trust setting.
    const std::string& certificatePem() const;
    std::filesystem::path writeCertificate(const std::filesystem::path& file) const;

    // The reply the origin gives for req from res: ranges, HEAD, validators.
    static OriginReply replyFor(const OriginRequest& req, const OriginResource& res);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace testsupport
