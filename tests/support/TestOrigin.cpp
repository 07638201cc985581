/*
 * Serves HTTP over TCP or TLS from an in-memory table of resources, with faults and rate limits a
 * test can set. One thread accepts, and each connection gets a thread that reads a request, logs
 * it, picks a reply and writes it. The global hook is asked first, then the path's handler, then
 * the resource table. The test's calls and the server's threads share the tables, the log and the
 * connection list under one mutex, and one condition variable wakes both log waiters and sleeping
 * replies. Stopping shuts the sockets down before joining the threads, since those may be blocked
 * in accept, read or write.
 */
#include "support/TestOrigin.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/crc.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower is undefined for negative values, which a plain char above 127
        // can be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<std::string> findHeader(const HeaderList& h, std::string_view name) {
    for (const auto& [k, v] : h) {
        // The first match wins; later headers of the same name are not looked at.
        if (equalsIgnoreCase(k, name)) return v;
    }
    return std::nullopt;
}

std::string httpDate(std::time_t t) {
    // Day and month names come from fixed tables rather than the locale, since HTTP dates are in
    // English. Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

std::string base64(const unsigned char* data, size_t len) {
    // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock
    // appends. A 16-byte digest reserves 4 * 6 + 1 = 25 and is cut back to the 24 written.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string md5Base64(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(content.data(), content.size(), digest, &len, EVP_md5(), nullptr);
    return base64(digest, len);
}

std::string reasonFor(int code) {
    auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
    // Codes the library does not know get the neutral word "Status", so a test can reply with a
    // made-up code and still send a well-formed status line.
    return r.empty() || r == "<unknown-status>" ? std::string("Status") : std::string(r);
}

// A gzip member holding data in stored (uncompressed) deflate blocks: valid
// gzip that any decoder reads, made without a compression library.
std::string gzipStored(std::string_view data) {
    // The explicit length keeps the zero bytes; without it the string would end at the first of
    // them.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
    size_t pos = 0;
    // The body runs once even for empty data, because the stream needs a block marked as last. A
    // block's length field has 16 bits, hence the 65535 limit: 70000 bytes become blocks of 65535
    // and 4465.
    do {
        const size_t n = std::min<size_t>(data.size() - pos, 65535);
        const bool last = pos + n == data.size();
        out.push_back(static_cast<char>(last ? 1 : 0));
        const auto len = static_cast<uint16_t>(n);
        // A stored block gives its length and then the ones' complement of it, low byte first. A
        // length of 5 is written as 05 00 fa ff.
        const auto nlen = static_cast<uint16_t>(~len);
        for (uint16_t v : {len, nlen}) {
            out.push_back(static_cast<char>(v & 0xff));
            out.push_back(static_cast<char>(v >> 8));
        }
        out.append(data.substr(pos, n));
        pos += n;
    } while (pos < data.size());
    boost::crc_32_type crc;
    crc.process_bytes(data.data(), data.size());
    // The trailer is the CRC-32 and then the length of the uncompressed data, four bytes each, low
    // byte first.
    for (uint32_t v : {static_cast<uint32_t>(crc.checksum()), static_cast<uint32_t>(data.size())}) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    return out;
}

// The reply a misbehaving mirror gives in place of the right one.
void misbehave(OriginReply& r, Misbehaviour m, const std::shared_ptr<const std::string>& content) {
    // Turns the reply into a 200 with the given body. Content-Range has to go because it describes
    // a partial reply; the other headers and the faults stay as they were.
    auto whole = [&](std::shared_ptr<const std::string> body) {
        r.status = 200;
        r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                       [](const auto& kv) { return equalsIgnoreCase(kv.first, "Content-Range"); }),
                        r.headers.end());
        r.body.clear();
        r.body.push_back({body, 0, body->size()});
    };
    switch (m) {
        case Misbehaviour::None:
            return;
        case Misbehaviour::IgnoreRangeChunked:
            whole(content);
            r.framing = OriginReply::Framing::Chunked;
            return;
        case Misbehaviour::IgnoreRangeUntilClose:
            whole(content);
            r.framing = OriginReply::Framing::Close;
            return;
        case Misbehaviour::WrongLength:
            // send() derives Content-Length from the body, so the reply agrees with itself but not
            // with the resource: 10000 bytes of content are announced and sent as 14096.
            whole(std::make_shared<const std::string>(*content + std::string(4096, 'x')));
            return;
        case Misbehaviour::HugeChunk:
            whole(content);
            r.framing = OriginReply::Framing::Chunked;
            // send() looks at this flag just for chunked framing, so the two settings belong
            // together.
            r.faults.hugeChunkSize = true;
            return;
        case Misbehaviour::EncodedRange: {
            // A reply that is not partial (200, 304, 416) is left as it is. Otherwise the body
            // parts are joined and wrapped in gzip while Content-Range still counts the plain
            // bytes: a 100-byte range goes out as 10 + 5 + 100 + 8 = 123 bytes.
            if (r.status != 206) return;
            std::string plain;
            for (const auto& p : r.body) plain.append(*p.data, p.offset, p.length);
            auto encoded = std::make_shared<const std::string>(gzipStored(plain));
            r.body.clear();
            r.body.push_back({encoded, 0, encoded->size()});
            r.header("Content-Encoding", "gzip");
            return;
        }
    }
}

struct ByteRange {
    int64_t first;
    int64_t last;  // inclusive
};

// Parses "bytes=a-b,c-,-n" against a length. nullopt: not a valid range
// header (the whole content is served); an empty list: nothing satisfiable.
std::optional<std::vector<ByteRange>> parseRanges(const std::string& header, int64_t length) {
    std::string h = header;
    auto eq = h.find('=');
    if (eq == std::string::npos) return std::nullopt;
    std::string unit = h.substr(0, eq);
    unit.erase(std::remove_if(unit.begin(), unit.end(), ::isspace), unit.end());
    if (!equalsIgnoreCase(unit, "bytes")) return std::nullopt;
    std::vector<ByteRange> out;
    std::stringstream ss(h.substr(eq + 1));
    std::string spec;
    bool any = false;
    while (std::getline(ss, spec, ',')) {
        spec.erase(std::remove_if(spec.begin(), spec.end(), ::isspace), spec.end());
        if (spec.empty()) continue;
        any = true;
        auto dash = spec.find('-');
        if (dash == std::string::npos) return std::nullopt;
        std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
        auto isNum = [](const std::string& s) {
            // Numbers of up to 18 digits fit in int64_t, so the stoll calls below cannot throw.
            // Longer ones make the whole header invalid.
            return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), ::isdigit);
        };
        if (a.empty()) {
            if (!isNum(b)) return std::nullopt;
            int64_t n = std::stoll(b);
            // A suffix range asks for the last n bytes: "-500" of 1000 gives 500-999, and of 200
            // it is clamped to 0-199. A zero suffix, or any suffix of empty content, is well
            // formed but selects nothing, so it is skipped rather than rejected.
            if (n == 0 || length == 0) continue;
            out.push_back({std::max<int64_t>(0, length - n), length - 1});
        } else {
            if (!isNum(a) || (!b.empty() && !isNum(b))) return std::nullopt;
            int64_t first = std::stoll(a);
            // A reversed range such as 5-2 invalidates the whole header, whereas a start past the
            // end just drops that one range. An end past the content is cut: 900-2000 of 1000
            // bytes gives 900-999.
            if (!b.empty() && std::stoll(b) < first) return std::nullopt;
            if (first >= length) continue;
            int64_t last = b.empty() ? length - 1 : std::stoll(b);
            out.push_back({first, std::min(last, length - 1)});
        }
    }
    // A header without a single range, such as "bytes=", counts as invalid and so yields the whole
    // content, not a 416.
    if (!any) return std::nullopt;
    return out;
}

// A token bucket for a rate in bytes per second, with 50 ms of burst.
class RateGate {
public:
    void setRate(int64_t bytesPerSecond) {
        std::lock_guard l(mutex_);
        rate_ = bytesPerSecond;
        // The bucket starts empty and the clock restarts, so time that passed under the old rate
        // earns no credit. A rate of zero or less lifts the limit, as take() shows.
        tokens_ = 0;
        last_ = Clock::now();
    }
    int64_t rate() const {
        std::lock_guard l(mutex_);
        return rate_;
    }
    // How many of want bytes may go now; 0 means wait the returned delay and
    // ask again. A request waits until its whole piece (capped at the burst)
    // is covered rather than trickling out a byte or two per wake-up, which
    // would cost a system call per few bytes and swamp a fast test.
    int64_t take(int64_t want, std::chrono::microseconds& wait) {
        std::lock_guard l(mutex_);
        if (rate_ <= 0) return want;
        auto now = Clock::now();
        // The floor of one token keeps very low rates moving: at 10 bytes per second the burst
        // would be 0.5, and a whole byte could never be granted.
        double burst = std::max(1.0, rate_ * 0.05);
        tokens_ = std::min(burst, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
        last_ = now;
        const double needed = std::min(static_cast<double>(want), burst);
        if (tokens_ < needed) {
            // The delay is the time the missing tokens need. At 1000000 bytes per second the burst
            // is 50000; with 20000 wanted and 5000 in hand, 15000 are missing, which is 15000
            // microseconds. The extra one makes up for the fraction the cast drops, so the caller
            // does not wake just too early.
            wait = std::chrono::microseconds(static_cast<int64_t>((needed - tokens_) / rate_ * 1e6) + 1);
            return 0;
        }
        // With want at least 1, needed is at least 1 too, so the whole tokens here come to one or
        // more. Callers rely on that: 0 means nothing but "wait".
        int64_t n = std::min<int64_t>(want, static_cast<int64_t>(tokens_));
        tokens_ -= static_cast<double>(n);
        return n;
    }

private:
    mutable std::mutex mutex_;
    int64_t rate_ = 0;
    double tokens_ = 0;
    Clock::time_point last_ = Clock::now();
};

}  // namespace

std::optional<std::string> OriginRequest::header(std::string_view name) const { return findHeader(headers, name); }

OriginReply OriginReply::withStatus(int code, std::string body) {
    OriginReply r;
    r.status = code;
    // An empty text adds no body part at all, so the reply has length 0.
    if (!body.empty()) r.text(std::move(body));
    return r;
}

OriginReply OriginReply::redirect(int code, std::string location) {
    OriginReply r;
    r.status = code;
    r.header("Location", std::move(location));
    return r;
}

OriginReply& OriginReply::header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

OriginReply& OriginReply::text(std::string b) {
    // Body parts refer to a shared string by offset and length. Replies can therefore be copied,
    // and several parts can point into one content, without copying its bytes.
    auto data = std::make_shared<const std::string>(std::move(b));
    body.clear();
    body.push_back({data, 0, data->size()});
    return *this;
}

// Counts body bytes without any chunk framing. send() uses the result for Content-Length and as
// the scale on which fault offsets are measured.
int64_t OriginReply::bodyLength() const {
    int64_t n = 0;
    for (const auto& p : body) n += static_cast<int64_t>(p.length);
    return n;
}

OriginResource OriginResource::of(std::string content, std::string contentType) {
    OriginResource r;
    r.content = std::make_shared<const std::string>(std::move(content));
    r.contentType = std::move(contentType);
    return r;
}

// Builds a P-256 certificate signed with its own key and returns both as PEM. The first name
// becomes the common name, and each name is also listed as a subject alternative name, which is
// where current TLS clients look. An empty list is refused because there would be nothing to
// match.
TestCertificate TestCertificate::selfSigned(const std::vector<std::string>& names) {
    if (names.empty()) throw std::invalid_argument("a certificate needs a name");
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) throw std::runtime_error("key generation failed");
    X509* cert = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows the extensions added
    // below.
    X509_set_version(cert, 2);
    uint32_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The mask clears the top bit, which keeps the serial number from turning negative where long
    // has 32 bits.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(serial & 0x7fffffff));
    // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it, until
    // a week from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Test Origin"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    std::string san;
    for (const auto& n : names) {
        boost::system::error_code ec;
        asio::ip::make_address(n, ec);
        if (!san.empty()) san += ",";
        san += (ec ? "DNS:" : "IP:") + n;
    }
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Names the certificate as both issuer and subject. The key identifier below is hashed from
    // the subject's public key, so the key has to be set before this point.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    auto addExt = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext) throw std::runtime_error("certificate extension failed");
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    addExt(NID_subject_alt_name, san);
    // Marked as a CA that may sign certificates, so a client can load this same certificate as its
    // trust anchor and verify the server with it.
    addExt(NID_basic_constraints, "critical,CA:TRUE");
    addExt(NID_key_usage, "critical,digitalSignature,keyCertSign");
    addExt(NID_subject_key_identifier, "hash");
    // The signature covers the names, dates and extensions, so signing comes after the last change
    // to the certificate.
    X509_sign(cert, key, EVP_sha256());

    TestCertificate out;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, cert);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The memory p points to belongs to the BIO, so it is copied before the BIO is freed.
    out.certificatePem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &p);
    out.privateKeyPem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(cert);
    EVP_PKEY_free(key);
    return out;
}

// ---------------------------------------------------------------------------

struct TestOrigin::Impl : std::enable_shared_from_this<TestOrigin::Impl> {
    Options options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    uint16_t port = 0;
    // Null for a plain server; runConnection() chooses between TLS and plain HTTP by this pointer.
    std::unique_ptr<asio::ssl::context> ssl;
    TestCertificate certificate;
    std::thread acceptThread;

    mutable std::mutex mutex;  // guards everything below
    // Signalled when a request is logged and when the server stops. Both sleepFor() and
    // waitForRequests() wait on it, each with its own condition, so wake-ups have to go to all
    // waiters.
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::string, OriginResource> resources;
    std::map<std::string, Handler> handlers;
    Handler hook;
    bool keepAlive = true;
    std::vector<OriginRequest> log;
    uint64_t requestNumber = 0;
    uint64_t connections = 0;
    struct Connection {
        std::thread thread;
        int fd = -1;
        bool finished = false;
    };
    // A list, because a connection thread keeps an iterator to its own entry, and that stays valid
    // while other entries come and go and when the entry moves to another list.
    std::list<Connection> live;

    // Read once when a connection begins to be served, so a change affects later connections and
    // not open ones.
    int64_t connectionRate = 0;
    // Shared by the connections, so they divide this rate among them. It has a lock of its own,
    // and a new rate takes effect in the middle of a transfer.
    RateGate serverGate;

    void start() {
        auto addr = asio::ip::make_address(options.address);
        // The check comes before the socket is opened, so a refused address leaves nothing
        // listening. make_address() accepts address literals, not host names.
        if (!addr.is_loopback() && !options.allowNonLoopback)
            throw std::invalid_argument("the test origin binds loopback addresses only (not " + options.address + ")");
        tcp::endpoint ep(addr, options.port);
        acceptor.open(ep.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen(64);
        // Read back from the socket, since with port 0 in the options the system picks a free one.
        port = acceptor.local_endpoint().port();
        if (options.tls) {
            certificate = TestCertificate::selfSigned(options.certificateNames);
            ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            SSL_CTX_set_min_proto_version(ssl->native_handle(), TLS1_2_VERSION);
            ssl->use_certificate_chain(asio::buffer(certificate.certificatePem));
            ssl->use_private_key(asio::buffer(certificate.privateKeyPem), asio::ssl::context::pem);
        }
        // The thread holds a shared pointer to this object, so it stays alive as long as the
        // thread runs. Port and certificate are set before the thread starts and not changed
        // later, which lets them be read without the lock.
        auto self = shared_from_this();
        acceptThread = std::thread([self] { self->acceptLoop(); });
    }

    // Ends the server and waits for its threads; a second call returns at once. It must not be
    // called from a hook or handler, because those run on a connection thread, which would then
    // have to join itself.
    void stop() {
        {
            std::lock_guard l(mutex);
            if (stopping) return;
            // The flag and the shutdowns happen under one lock. acceptLoop() checks the flag under
            // the same lock before it adds a connection, so none can slip in after this pass and
            // be missed.
            stopping = true;
            for (auto& c : live) {
                if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
            }
        }
        changed.notify_all();
        // Shutting the listening socket down wakes the blocked accept; the
        // acceptor object itself is closed only once its thread is gone.
        ::shutdown(acceptor.native_handle(), SHUT_RDWR);
        if (acceptThread.joinable()) acceptThread.join();
        boost::system::error_code ec;
        acceptor.close(ec);
        std::list<Connection> all;
        {
            std::lock_guard l(mutex);
            // The entries are taken out so that the joins run without the lock. A connection
            // thread needs it to mark itself finished, and joining with it held would deadlock.
            all.swap(live);
        }
        for (auto& c : all) {
            if (c.thread.joinable()) c.thread.join();
        }
    }

    bool isStopping() const {
        std::lock_guard l(mutex);
        return stopping;
    }

    // Sleeps unless the server stops first; false when stopping.
    bool sleepFor(std::chrono::nanoseconds d) {
        std::unique_lock l(mutex);
        // wait_for returns the condition's value at the end: true if stopping, false if the time
        // simply ran out, hence the negation. Spurious wake-ups just resume the wait.
        return !changed.wait_for(l, d, [this] { return stopping; });
    }

    // Joins the threads of ended connections, called at each accept so they do not pile up over a
    // long test. The joins run outside the lock and are short, because marking the entry finished
    // is the last thing a connection thread does under it.
    void reapFinished() {
        std::list<Connection> done;
        {
            std::lock_guard l(mutex);
            for (auto it = live.begin(); it != live.end();) {
                if (it->finished) {
                    // The successor is taken first, because after the splice the iterator walks
                    // the other list.
                    auto next = std::next(it);
                    done.splice(done.end(), live, it);
                    it = next;
                } else {
                    ++it;
                }
            }
        }
        for (auto& c : done) c.thread.join();
    }

    void acceptLoop() {
        for (;;) {
            tcp::socket socket(io);
            boost::system::error_code ec;
            acceptor.accept(socket, ec);
            // Tested before the error code, since stop() makes accept fail and that failure is no
            // reason to retry.
            if (isStopping()) return;
            if (ec) {
                if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
                // Other errors may pass, such as running out of descriptors. The short pause keeps
                // the retry from spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            reapFinished();
            socket.set_option(tcp::no_delay(true), ec);
            // Held until the thread object is stored in its entry. A connection that ends at once
            // must wait for this lock to mark itself finished, so the entry cannot be reaped
            // before it has a thread to join.
            std::lock_guard l(mutex);
            if (stopping) return;
            uint64_t id = ++connections;
            live.emplace_back();
            auto it = std::prev(live.end());
            it->fd = socket.native_handle();
            auto self = shared_from_this();
            it->thread = std::thread([self, id, it, s = std::move(socket)]() mutable {
                self->runConnection(std::move(s), id);
                std::lock_guard l2(self->mutex);
                it->fd = -1;
                it->finished = true;
            });
        }
    }

    // The TLS handshake runs here, on the connection's own thread, so a slow client does not hold
    // up the accept loop. serve() gets the stream for HTTP data and the bare socket for polling,
    // shutdown and reset. A standard exception thrown by a hook or handler ends up here too and
    // closes the connection without a reply.
    void runConnection(tcp::socket socket, uint64_t id) {
        try {
            if (ssl) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
                boost::system::error_code ec;
                stream.handshake(asio::ssl::stream_base::server, ec);
                if (ec) return;
                serve(stream, stream.next_layer(), id, true);
            } else {
                serve(socket, socket, id, false);
            }
        } catch (const std::exception&) {
            // The client went away mid-reply; nothing to report.
        }
    }

    // The request loop of one connection. It ends on a read error or end of stream, on a fault
    // that cuts the connection, or after a reply that does not keep it alive.
    template <class Stream>
    void serve(Stream& stream, tcp::socket& raw, uint64_t id, bool tls) {
        // Lives across the loop because a read may already take in part of the next request; a
        // fresh buffer per request would lose those bytes.
        beast::flat_buffer buffer;
        RateGate connectionGate;
        {
            std::lock_guard l(mutex);
            connectionGate.setRate(connectionRate);
        }
        for (uint32_t n = 1;; ++n) {
            // A parser handles a single message, so each round needs a new one. A request beyond
            // these limits makes the read fail, and the connection closes without an answer.
            http::request_parser<http::string_body> parser;
            parser.header_limit(64 * 1024);
            parser.body_limit(64 * 1024 * 1024);
            boost::system::error_code ec;
            http::read(stream, buffer, parser, ec);
            if (ec) return;
            auto& msg = parser.get();
            OriginRequest req;
            req.connection = id;
            req.onConnection = n;
            req.tls = tls;
            req.method = std::string(msg.method_string());
            req.target = std::string(msg.target());
            auto q = req.target.find('?');
            // Without a '?' the position is npos and substr takes the whole target. "/a?b=1" gives
            // the path "/a" and the query "b=1"; handlers and resources are looked up by path
            // alone.
            req.path = req.target.substr(0, q);
            if (q != std::string::npos) req.query = req.target.substr(q + 1);
            req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
            for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            req.body = std::move(msg.body());
            req.bodySize = req.body.size();
            Handler globalHook, pathHandler;
            std::optional<OriginResource> resource;
            bool serverKeepAlive;
            {
                std::lock_guard l(mutex);
                // Numbering and logging share one locked step, so the log is in number order.
                req.number = ++requestNumber;
                log.push_back(req);
                // Just the logged copy is cut. Handlers still see the whole body, and bodySize
                // keeps its full length.
                if (log.back().body.size() > LOGGED_BODY_BYTES) {
                    log.back().body.resize(LOGGED_BODY_BYTES);
                    log.back().body.shrink_to_fit();
                }
                // Hook, handler and resource are copied out so that they run unlocked. A handler
                // may then call the server's own methods, such as put() or requests(), which take
                // this mutex and would otherwise deadlock.
                globalHook = hook;
                if (auto it = handlers.find(req.path); it != handlers.end()) pathHandler = it->second;
                if (auto it = resources.find(req.path); it != resources.end()) resource = it->second;
                serverKeepAlive = keepAlive;
            }
            // This comes before the reply is made, so waitForRequests() can return while the
            // request is still being answered.
            changed.notify_all();
            std::optional<OriginReply> reply;
            // An empty result means "not mine" and passes the request on to the next source.
            if (globalHook) reply = globalHook(req);
            if (!reply && pathHandler) reply = pathHandler(req);
            if (!reply) {
                if (resource) {
                    reply = replyFor(req, *resource);
                } else {
                    reply = OriginReply::withStatus(404, "Not Found\n");
                    reply->header("Content-Type", "text/plain");
                }
            }
            // Set here for whatever produced the reply, so handlers need not treat HEAD
            // themselves. The headers still announce the full body.
            if (req.method == "HEAD") reply->headOnly = true;
            // Each side can end the connection: the server's setting, the client's version and
            // Connection header, or the reply itself. Framing by close has to, because the end of
            // the connection is what marks the end of the body.
            bool keep = serverKeepAlive && msg.keep_alive() && !reply->faults.closeAfterReply &&
                        reply->framing != OriginReply::Framing::Close;
            if (!send(stream, raw, *reply, keep, connectionGate)) return;
            if (!keep) {
                boost::system::error_code ignored;
                raw.shutdown(tcp::socket::shutdown_send, ignored);
                // Let the client read the reply before the socket goes.
                drainUntilClosed(raw, std::chrono::milliseconds(200));
                return;
            }
        }
    }

    // Waits (up to limit) for the peer to close, reading what it sends.
    void drainUntilClosed(tcp::socket& raw, std::chrono::milliseconds limit) {
        // Closing a socket with unread input can send a reset, which may cost the client the end
        // of its reply; reading until the peer closes avoids that. The 20 ms polls let a server
        // stop cut the wait short.
        auto end = Clock::now() + limit;
        char buf[4096];
        while (Clock::now() < end && !isStopping()) {
            pollfd p{raw.native_handle(), POLLIN, 0};
            int r = ::poll(&p, 1, 20);
            if (r > 0) {
                ssize_t got = ::recv(raw.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
                if (got <= 0) return;
            }
        }
    }

    // Holds a stalled connection until the client leaves or the server stops.
    void stall(tcp::socket& raw) {
        while (!isStopping()) {
            pollfd p{raw.native_handle(), POLLIN, 0};
            int r = ::poll(&p, 1, 20);
            if (r > 0) {
                if (p.revents & (POLLHUP | POLLERR)) return;
                char c;
                // Peeking tells a closed peer (0) from one that sent more data without consuming
                // anything yet.
                ssize_t got = ::recv(raw.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
                if (got == 0) return;
                if (got > 0) {
                    // The client sent more (a next request); read and drop it.
                    char buf[4096];
                    if (::recv(raw.native_handle(), buf, sizeof buf, MSG_DONTWAIT) <= 0) return;
                }
            }
        }
    }

    template <class Stream>
    void writeAll(Stream& stream, const char* data, size_t len) {
        // This overload throws when the write fails, so a client that has left unwinds the
        // connection up to runConnection().
        asio::write(stream, asio::buffer(data, len));
    }

    // Writes body bytes [from, to) with the rates applied.
    template <class Stream>
    bool writePaced(Stream& stream, const OriginReply& reply, RateGate& replyGate, RateGate& connectionGate,
                    int64_t from, int64_t to, bool chunked) {
        // Without a rate limit, 1 MiB is the most written between two checks for a stop.
        constexpr int64_t MAX_PIECE = 1 << 20;
        int64_t pos = from;
        // Find the part holding pos.
        size_t part = 0;
        int64_t partStart = 0;
        // Skips the parts that end at or before pos. With parts of 100 and 50 bytes and a start at
        // 120, it stops at the second part with partStart 100, so inPart begins at 20.
        while (part < reply.body.size() && partStart + static_cast<int64_t>(reply.body[part].length) <= pos) {
            partStart += static_cast<int64_t>(reply.body[part].length);
            ++part;
        }
        while (pos < to) {
            if (isStopping()) return false;
            const auto& p = reply.body[part];
            int64_t inPart = pos - partStart;
            int64_t want = std::min<int64_t>({to - pos, static_cast<int64_t>(p.length) - inPart, MAX_PIECE});
            for (RateGate* gate : {&replyGate, &connectionGate, &serverGate}) {
                if (gate->rate() <= 0) continue;
                // A limited piece is at most 20 ms worth of data, well under the gate's 50 ms
                // burst, so the flow is even: 1000000 bytes per second go out in pieces of 20000.
                // The floor of one byte keeps rates below 50 from yielding empty pieces.
                want = std::min<int64_t>(want, std::max<int64_t>(1, gate->rate() / 50));
            }
            // The gates are asked in turn and the piece is written after the last one grants, so
            // the slowest sets the pace. A gate without a rate grants at once.
            for (RateGate* gate : {&replyGate, &connectionGate, &serverGate}) {
                for (;;) {
                    std::chrono::microseconds wait{0};
                    int64_t granted = gate->take(want, wait);
                    if (granted > 0) {
                        want = granted;
                        break;
                    }
                    // Waiting through sleepFor() lets stop() interrupt even a very slow transfer.
                    if (!sleepFor(wait)) return false;
                }
            }
            const char* data = p.data->data() + p.offset + inPart;
            if (chunked) {
                char head[32];
                // Each piece becomes a chunk of its own, with its size in hexadecimal: 20000 bytes
                // are announced as "4e20".
                int hn = std::snprintf(head, sizeof head, "%llx\r\n", static_cast<unsigned long long>(want));
                std::array<asio::const_buffer, 3> bufs{asio::buffer(head, static_cast<size_t>(hn)),
                                                       asio::buffer(data, static_cast<size_t>(want)),
                                                       asio::buffer("\r\n", 2)};
                asio::write(stream, bufs);
            } else {
                writeAll(stream, data, static_cast<size_t>(want));
            }
            pos += want;
            if (pos - partStart == static_cast<int64_t>(p.length)) {
                partStart += static_cast<int64_t>(p.length);
                ++part;
            }
        }
        return true;
    }

    // The interim answers of f; false when the server stops.
    template <class Stream>
    bool sendInterim(Stream& stream, const Faults& f) {
        static const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
        // A negative count repeats until the server stops or a write to the departed client
        // throws. The interval lies between answers, so the first goes out at once.
        for (int i = 0; f.interimResponses < 0 || i < f.interimResponses; ++i) {
            if (isStopping()) return false;
            if (i > 0 && f.interimInterval.count() > 0 && !sleepFor(f.interimInterval)) return false;
            writeAll(stream, processing.data(), processing.size());
        }
        return true;
    }

    // The status line and header block, at once or dripped; false when the
    // server stops.
    template <class Stream>
    bool writeHead(Stream& stream, const std::string& head, std::chrono::milliseconds byteInterval) {
        if (byteInterval.count() <= 0) {
            writeAll(stream, head.data(), head.size());
            return true;
        }
        for (size_t i = 0; i < head.size(); ++i) {
            // The wait falls between bytes, so a 150-byte head at 10 ms per byte takes about 1.49
            // seconds.
            if (i > 0 && !sleepFor(byteInterval)) return false;
            writeAll(stream, head.data() + i, 1);
        }
        return true;
    }

    // Sends one reply; false when the connection must end (a fault, stop).
    template <class Stream>
    bool send(Stream& stream, tcp::socket& raw, const OriginReply& reply, bool keep, RateGate& connectionGate) {
        const Faults& f = reply.faults;
        if (f.delayBeforeHeaders.count() > 0 && !sleepFor(f.delayBeforeHeaders)) return false;
        if (!sendInterim(stream, f)) return false;
        // HTTP gives these replies no body, so they carry neither a length nor chunked framing,
        // and any body parts set on them are not sent.
        const bool noBody = reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
        const int64_t length = reply.bodyLength();
        const bool chunked = reply.framing == OriginReply::Framing::Chunked && !noBody;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                           (reply.reason.empty() ? reasonFor(reply.status) : reply.reason) + "\r\n";
        head += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
        head += "Server: TestOrigin\r\n";
        for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
        if (!noBody) {
            if (reply.framing == OriginReply::Framing::Length) {
                // A Content-Length among the reply's own headers wins and is sent unaltered.
                // Otherwise the fault's delta shifts the real length, not below zero: 100 bytes
                // with a delta of -30 are declared as 70.
                if (!findHeader(reply.headers, "Content-Length"))
                    head += "Content-Length: " + std::to_string(std::max<int64_t>(0, length + f.declaredLengthDelta)) +
                            "\r\n";
            } else if (chunked) {
                head += "Transfer-Encoding: chunked\r\n";
            }
        }
        if (!keep) head += "Connection: close\r\n";
        head += "\r\n";
        if (!writeHead(stream, head, f.headerByteInterval)) return false;
        // A HEAD reply ends after its headers, so the body faults below do not apply to it.
        if (reply.headOnly || noBody) return true;

        RateGate replyGate;
        replyGate.setRate(f.bytesPerSecond);
        struct Event {
            // Offset in body bytes, without chunk framing.
            int64_t at;
            int kind;  // 0 pause, 1 stall, 2 close, 3 reset
        };
        std::vector<Event> events;
        // Negative offsets mean the fault is off; 0 is a real offset and strikes after the
        // headers, before the first body byte.
        if (f.pauseAfterBytes >= 0) events.push_back({f.pauseAfterBytes, 0});
        // A stall is of the body: one at or past its end would leave a
        // connection whose reply looks complete and that takes the client's
        // next request without ever answering it.
        if (f.stallAfterBytes >= 0 && f.stallAfterBytes < length) events.push_back({f.stallAfterBytes, 1});
        if (f.closeAfterBytes >= 0) events.push_back({f.closeAfterBytes, 2});
        if (f.resetAfterBytes >= 0) events.push_back({f.resetAfterBytes, 3});
        // Stable, so faults at the same offset keep the order they were added in: a pause and a
        // close both at 500 pause first and then close.
        std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
        int64_t pos = 0;
        for (const auto& e : events) {
            // An offset past the body counts as its end. With 1000 bytes, a pause at 400 and a
            // close at 5000, bytes 0-399 go out, then the pause, then 400-999, then the close.
            int64_t at = std::min(e.at, length);
            if (at > pos) {
                if (!writePaced(stream, reply, replyGate, connectionGate, pos, at, chunked)) return false;
                pos = at;
            }
            boost::system::error_code ec;
            switch (e.kind) {
                case 0:
                    if (!sleepFor(f.pauseFor)) return false;
                    break;
                case 1:
                    stall(raw);
                    return false;
                case 2:
                    // An orderly end in the middle of a reply: the client reads what was sent and
                    // then meets the end of the stream.
                    raw.shutdown(tcp::socket::shutdown_both, ec);
                    raw.close(ec);
                    return false;
                case 3:
                    // Lingering with a zero timeout makes close send a reset instead of an orderly
                    // end, and unsent data is discarded.
                    raw.set_option(asio::socket_base::linger(true, 0), ec);
                    raw.close(ec);
                    return false;
            }
        }
        if (chunked && f.hugeChunkSize) {
            // One chunk that claims far more than will ever come; what
            // follows (the body, then the last chunk) counts as its bytes.
            writeAll(stream, "FFFFFFFFFFFF\r\n", 14);
            // Sent without chunk framing of its own, since these bytes are meant to count as
            // content of the oversized chunk.
            if (pos < length && !writePaced(stream, reply, replyGate, connectionGate, pos, length, false)) return false;
            writeAll(stream, "\r\n0\r\n\r\n", 7);
            return true;
        }
        if (pos < length && !writePaced(stream, reply, replyGate, connectionGate, pos, length, chunked)) return false;
        // The empty chunk ends the body. A close or reset fault has returned before this, so even
        // one at the very end leaves a chunked body unterminated.
        if (chunked) writeAll(stream, "0\r\n\r\n", 5);
        // A declared length above what was sent leaves the client waiting;
        // ending the connection tells it the body was cut short.
        if (f.declaredLengthDelta > 0 && reply.framing == OriginReply::Framing::Length) {
            boost::system::error_code ec;
            raw.shutdown(tcp::socket::shutdown_send, ec);
            drainUntilClosed(raw, std::chrono::milliseconds(200));
            return false;
        }
        return true;
    }
};

// ---------------------------------------------------------------------------

namespace {
OriginReply properReplyFor(const OriginRequest& req, const OriginResource& res);
}

OriginReply TestOrigin::replyFor(const OriginRequest& req, const OriginResource& res) {
    OriginReply r = properReplyFor(req, res);
    // The proper reply is built first and then spoiled, and just for a GET that asks for a range.
    // HEAD requests and plain downloads of the same resource stay correct.
    if (res.misbehaviour != Misbehaviour::None && req.method == "GET" && req.header("Range"))
        misbehave(r, res.misbehaviour, res.content ? res.content : std::make_shared<const std::string>());
    return r;
}

const char* nameOf(Misbehaviour m) {
    switch (m) {
        case Misbehaviour::None: return "None";
        case Misbehaviour::IgnoreRangeChunked: return "IgnoreRangeChunked";
        case Misbehaviour::IgnoreRangeUntilClose: return "IgnoreRangeUntilClose";
        case Misbehaviour::WrongLength: return "WrongLength";
        case Misbehaviour::HugeChunk: return "HugeChunk";
        case Misbehaviour::EncodedRange: return "EncodedRange";
    }
    // Reached when the value is none of the enumerators, which a cast can produce.
    return "?";
}

namespace {
// Builds the correct answer in stages: method check, conditional headers, common headers, then the
// range. An early return leaves out what the later stages would add, so a 304 carries the
// validators but no Content-Type.
OriginReply properReplyFor(const OriginRequest& req, const OriginResource& res) {
    OriginReply r;
    // Copied before any return, so the resource's faults also apply to 304, 405 and 416 replies.
    r.faults = res.faults;
    const auto& content = res.content ? res.content : std::make_shared<const std::string>();
    const int64_t length = static_cast<int64_t>(content->size());
    auto addValidators = [&](OriginReply& reply) {
        if (res.etag) reply.header("ETag", *res.etag);
        if (res.lastModified) reply.header("Last-Modified", *res.lastModified);
    };
    if (req.method != "GET" && req.method != "HEAD") {
        r.status = 405;
        r.header("Allow", "GET, HEAD");
        return r;
    }
    // Conditional requests.
    if (auto inm = req.header("If-None-Match"); inm && res.etag &&
                                                (*inm == "*" || inm->find(*res.etag) != std::string::npos)) {
        // The match is a text search, so it also finds the tag in a list or behind a W/ prefix.
        r.status = 304;
        addValidators(r);
        return r;
    }
    if (auto ims = req.header("If-Modified-Since"); ims && res.lastModified && !req.header("If-None-Match") &&
                                                    *ims == *res.lastModified) {
        // The date must equal the stored one as text; a later date does not count as unmodified.
        // If-None-Match takes precedence when both headers are sent.
        r.status = 304;
        addValidators(r);
        return r;
    }
    r.header("Content-Type", res.contentType);
    if (res.acceptRanges) r.header("Accept-Ranges", "bytes");
    addValidators(r);
    // The digest covers the whole content even when a range is sent, so a client can check it once
    // it has put the pieces together.
    if (res.contentMd5) r.header("Content-MD5", md5Base64(*content));
    for (const auto& h : res.headers) r.headers.push_back(h);

    std::optional<std::vector<ByteRange>> ranges;
    auto range = req.header("Range");
    if (range && res.acceptRanges) {
        bool ifRangeHolds = true;
        if (auto ifRange = req.header("If-Range")) {
            // Either validator may be used, and it must match exactly. If it does not, the range
            // is ignored and the whole content goes out as a 200, so a client cannot join pieces
            // of two versions.
            ifRangeHolds = (res.etag && *ifRange == *res.etag) || (res.lastModified && *ifRange == *res.lastModified);
        }
        if (ifRangeHolds) ranges = parseRanges(*range, length);
    }
    if (!ranges) {
        r.status = 200;
        r.body.push_back({content, 0, content->size()});
        return r;
    }
    if (ranges->empty()) {
        r.status = 416;
        r.header("Content-Range", "bytes */" + std::to_string(length));
        r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                       [](const auto& kv) { return equalsIgnoreCase(kv.first, "Content-Type"); }),
                        r.headers.end());
        return r;
    }
    r.status = 206;
    if (ranges->size() == 1) {
        const auto& br = ranges->front();
        r.header("Content-Range",
                 "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(length));
        // The last position is inclusive, hence the plus one: 0-99 is 100 bytes. The part points
        // into the resource's content.
        r.body.push_back({content, static_cast<size_t>(br.first), static_cast<size_t>(br.last - br.first + 1)});
        return r;
    }
    const std::string boundary = "TESTORIGIN_BOUNDARY_7d1f";
    for (auto& h : r.headers) {
        // The reply as a whole is now multipart; the resource's own type moves into the head of
        // each part.
        if (equalsIgnoreCase(h.first, "Content-Type")) h.second = "multipart/byteranges; boundary=" + boundary;
    }
    // Small head strings alternate with slices of the shared content, so two ranges make five body
    // parts including the tail. Ranges go out in the order asked for, without merging overlaps.
    // The first boundary has no leading line break; the later ones begin with the break that ends
    // the data before them.
    for (size_t i = 0; i < ranges->size(); ++i) {
        const auto& br = (*ranges)[i];
        auto partHead = std::make_shared<const std::string>(
            (i ? "\r\n--" : "--") + boundary + "\r\nContent-Type: " + res.contentType + "\r\nContent-Range: bytes " +
            std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(length) + "\r\n\r\n");
        r.body.push_back({partHead, 0, partHead->size()});
        r.body.push_back({content, static_cast<size_t>(br.first), static_cast<size_t>(br.last - br.first + 1)});
    }
    auto tail = std::make_shared<const std::string>("\r\n--" + boundary + "--\r\n");
    r.body.push_back({tail, 0, tail->size()});
    return r;
}

}  // namespace

TestOrigin::TestOrigin() : TestOrigin(Options{}) {}

TestOrigin::TestOrigin(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    // The socket is already listening when the constructor returns, so a client may connect at
    // once. A refused address or a port in use throws from here.
    impl_->start();
}

// Necessary because the threads own a share of the Impl: without a stop they would keep it, and
// the server, running after this object is gone.
TestOrigin::~TestOrigin() { stop(); }

void TestOrigin::stop() { impl_->stop(); }

const std::string& TestOrigin::address() const { return impl_->options.address; }
uint16_t TestOrigin::port() const { return impl_->port; }
bool TestOrigin::isTls() const { return impl_->options.tls; }

std::string TestOrigin::url(std::string_view path) const { return urlWithHost(address(), path); }

std::string TestOrigin::urlWithHost(std::string_view host, std::string_view path) const {
    std::string h(host);
    // A colon in the host means an IPv6 address, which a URL needs in brackets: "::1" becomes
    // "[::1]". One already in brackets is kept.
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    std::string p(path);
    if (p.empty() || p.front() != '/') p = "/" + p;
    return std::string(isTls() ? "https" : "http") + "://" + h + ":" + std::to_string(port()) + p;
}

void TestOrigin::put(const std::string& path, OriginResource resource) {
    if (!resource.content) resource.content = std::make_shared<const std::string>();
    std::lock_guard l(impl_->mutex);
    // Replaces any earlier resource at the path. A request already being answered goes on with the
    // copy it took.
    impl_->resources[path] = std::move(resource);
}

void TestOrigin::putContent(const std::string& path, std::string content, std::string contentType) {
    put(path, OriginResource::of(std::move(content), std::move(contentType)));
}

void TestOrigin::putFile(const std::string& path, const std::filesystem::path& file, std::string contentType) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream ss;
    // The file is read whole now, so later changes to it do not reach the server.
    ss << in.rdbuf();
    putContent(path, ss.str(), std::move(contentType));
}

void TestOrigin::remove(const std::string& path) {
    std::lock_guard l(impl_->mutex);
    impl_->resources.erase(path);
}

void TestOrigin::setHook(Handler hook) {
    std::lock_guard l(impl_->mutex);
    impl_->hook = std::move(hook);
}

void TestOrigin::setHandler(const std::string& path, Handler handler) {
    std::lock_guard l(impl_->mutex);
    if (handler) {
        impl_->handlers[path] = std::move(handler);
    } else {
        // An empty handler removes the entry, and a resource stored at the same path is served
        // again.
        impl_->handlers.erase(path);
    }
}

void TestOrigin::redirect(const std::string& path, const std::string& location, int code) {
    // Stored as the path's handler, so it replaces one set earlier and hides a resource there. The
    // strings are captured by value because the handler outlives this call.
    setHandler(path, [location, code](const OriginRequest&) -> std::optional<OriginReply> {
        return OriginReply::redirect(code, location);
    });
}

void TestOrigin::redirectToPort(const std::string& path, uint16_t port, const std::string& targetPath,
                                const std::string& address, int code) {
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    // The target is plain http, whatever this server itself speaks.
    redirect(path, "http://" + host + ":" + std::to_string(port) + targetPath, code);
}

void TestOrigin::setConnectionRate(int64_t bytesPerSecond) {
    std::lock_guard l(impl_->mutex);
    impl_->connectionRate = bytesPerSecond;
}

void TestOrigin::setServerRate(int64_t bytesPerSecond) { impl_->serverGate.setRate(bytesPerSecond); }

void TestOrigin::setKeepAlive(bool keepAlive) {
    std::lock_guard l(impl_->mutex);
    // Read for each request, so it also affects connections that are already open, from their next
    // request on.
    impl_->keepAlive = keepAlive;
}

std::vector<OriginRequest> TestOrigin::requests() const {
    std::lock_guard l(impl_->mutex);
    // A copy, so the caller can go through it while further requests arrive.
    return impl_->log;
}

size_t TestOrigin::requestCount() const {
    std::lock_guard l(impl_->mutex);
    return impl_->log.size();
}

std::optional<OriginRequest> TestOrigin::lastRequest() const {
    std::lock_guard l(impl_->mutex);
    if (impl_->log.empty()) return std::nullopt;
    return impl_->log.back();
}

void TestOrigin::clearLog() {
    std::lock_guard l(impl_->mutex);
    // Just the entries go; request numbers and the connection count run on. Waits and counts start
    // again from zero.
    impl_->log.clear();
}

bool TestOrigin::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(impl_->mutex);
    // Returns at once if enough requests are logged, and false if the timeout passes first. It
    // counts what is in the log now, so requests before a clearLog() do not help.
    return impl_->changed.wait_for(l, timeout, [&] { return impl_->log.size() >= n; });
}

uint64_t TestOrigin::connectionCount() const {
    std::lock_guard l(impl_->mutex);
    // Connections accepted since the start, including ended ones; the number does not fall.
    return impl_->connections;
}

size_t TestOrigin::openConnectionCount() const {
    std::lock_guard l(impl_->mutex);
    // Ended connections stay in the list until the next accept reaps them, so they are left out
    // here.
    return static_cast<size_t>(std::count_if(impl_->live.begin(), impl_->live.end(),
                                             [](const Impl::Connection& c) { return !c.finished; }));
}

// Empty unless the server runs with TLS, since the certificate is made at the start just for that
// case.
const std::string& TestOrigin::certificatePem() const { return impl_->certificate.certificatePem; }

std::filesystem::path TestOrigin::writeCertificate(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << certificatePem();
    // Closed before the check, because buffered data may fail to reach the file only at this
    // point.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

}  // namespace testsupport
