#include "platform/CurlHttpURLConnection.h"

#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "platform/Thread.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// The largest receive buffer a caller may ask for.
constexpr long MAX_RECEIVE_BUFFER_BYTES = 512 * 1024;
// libcurl's receive buffer when the caller asks for none: the size of the
// reads a download's workers make. libcurl hands each recv to the write
// callback whole, and what the reader's buffer cannot take is copied into the
// spill and out again. With a buffer eight times the read, most bytes of an
// unthrottled body took that second copy; now only the part of a recv that
// runs past the end of a read does, and the copies saved outweigh the extra
// recv calls on the one thread that carries such a body.
constexpr long DEFAULT_RECEIVE_BUFFER_BYTES = 64 * 1024;
// libcurl's smallest receive buffer.
constexpr long MIN_RECEIVE_BUFFER_BYTES = 1024;
// Bytes waiting for the reader beyond which libcurl is paused rather than the
// spill buffer grown: libcurl keeps reading while the socket has data, and a
// spill that outgrows the caches costs more than the pause.
constexpr size_t SPILL_LIMIT = 1024 * 1024;
// The same bound while the caller waits for the header block and no reader
// is there yet: a large body would otherwise be copied into the spill, up to
// the limit above, before the caller sees its answer's status (and many
// callers look at the headers and close). A small body still completes, so
// its connection goes back to the pool at once.
constexpr size_t HEADER_PHASE_SPILL_LIMIT = 64 * 1024;
// Most body bytes of a redirect response read (and dropped) to keep its
// connection, and the longest time spent on them (at most the read time-out);
// a longer or slower body closes the connection instead.
constexpr int64_t MAX_REDIRECT_DRAIN_BYTES = 64 * 1024;
constexpr int64_t MAX_REDIRECT_DRAIN_MILLIS = 1000;
// Interim (1xx) answers accepted before the final one; a server that sends
// more is not going to answer.
constexpr int32_t MAX_INTERIM_RESPONSES = 5;
// libcurl's own limit for one header line (CURL_MAX_HTTP_HEADER); a longer
// line ends the transfer with CURLE_OUT_OF_MEMORY. (The whole block, interim
// answers included, it limits to 300 KB and says so itself.)
constexpr size_t MAX_HEADER_LINE_BYTES = 100 * 1024;
// How long an idle pooled connection is kept.
constexpr int64_t KEEP_ALIVE_IDLE_MILLIS = 5000;
// Idle pooled connections kept for all servers together.
constexpr size_t MAX_POOLED_TOTAL = 256;
constexpr int32_t DEFAULT_MAX_REDIRECTS = 20;
// How long startConnect waits for a new connection's set-up before it
// leaves the rest to connect().
constexpr int64_t START_CONNECT_MILLIS = 5;
constexpr int32_t DEFAULT_MAX_CONNECTIONS = 5;

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log = Logging::getLogger("platform.CurlHttpURLConnection");
    return log;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string_view trimView(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string latin1ToUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Characters outside ISO-8859-1 become "?".
std::string utf8ToLatin1(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size();) {
        auto c = static_cast<unsigned char>(in[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        int extra = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 0;
        uint32_t cp = extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
        bool ok = extra > 0 && i + extra < in.size() + 1;
        for (int k = 1; ok && k <= extra; ++k) {
            if (i + k >= in.size() || (static_cast<unsigned char>(in[i + k]) & 0xC0) != 0x80) {
                ok = false;
            } else {
                cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
            }
        }
        if (ok && cp <= 0xFF) {
            out += static_cast<char>(cp);
        } else {
            out += '?';
        }
        i += ok ? extra + 1 : 1;
    }
    return out;
}

// "*" matches any run of characters; letter case does not count.
bool globMatch(std::string_view pattern, std::string_view text) {
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                             std::tolower(static_cast<unsigned char>(text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// The proxy for a plain http URL from "http.proxyHost"/"http.proxyPort", or
// "" for a direct connection.
std::string proxyFor(const URL& url) {
    if (url.getProtocol() != "http") return {};
    auto host = SystemProperties::getProperty("http.proxyHost");
    if (!host || host->empty()) return {};
    std::string nonProxy = SystemProperties::getProperty("http.nonProxyHosts", "localhost|127.*|[::1]");
    std::string target = url.getHost();
    size_t start = 0;
    while (start <= nonProxy.size()) {
        size_t bar = nonProxy.find('|', start);
        std::string_view pat = std::string_view(nonProxy).substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        pat = trimView(pat);
        if (!pat.empty() && globMatch(pat, target)) return {};
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    int32_t port = SystemProperties::getInteger("http.proxyPort", 80);
    if (port <= 0 || port > 65535) port = 80;
    std::string h = *host;
    if (h.find(':') != std::string::npos && h.front() != '[') h = "[" + h + "]";
    return "http://" + h + ":" + std::to_string(port);
}

// The trust setting a TLS connection was verified under: the extra trusted
// certificates file, and its state, so that a rewritten file counts as a
// new setting.
std::string trustKey(const std::string& caFile) {
    if (caFile.empty()) return {};
    std::error_code ec;
    auto stamp = std::filesystem::last_write_time(caFile, ec);
    auto size = std::filesystem::file_size(caFile, ec);
    return caFile + "@" + std::to_string(ec ? 0 : stamp.time_since_epoch().count()) + ":" +
           std::to_string(ec ? 0 : size);
}

// Connections are kept per server, proxy and trust setting: a connection
// whose peer was verified under one trust setting never serves a request
// made under another.
std::string originKey(const URL& url, const std::string& proxy, const std::string& trust) {
    std::string key =
        url.getProtocol() + "://" + lower(url.getHost()) + ":" + std::to_string(url.getEffectivePort()) + "|" + proxy;
    if (url.getProtocol() == "https") key += "|" + trust;
    return key;
}

bool sameOrigin(const URL& a, const URL& b) {
    return a.getProtocol() == b.getProtocol() && equalsIgnoreCase(a.getHost(), b.getHost()) &&
           a.getEffectivePort() == b.getEffectivePort();
}

// The managed platform follows these codes only.
bool isRedirectCode(int32_t code) {
    return code >= 300 && code <= 307 && code != 304 && code != 305 && code != 306;
}

// A reusable pair of libcurl handles. The multi handle keeps at most one
// connection in its cache, so a pooled pair is one kept connection.
struct Transport {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::string key;
    Clock::time_point idleSince;
    // The socket of the connection the last transfer left in the cache,
    // taken while the transfer was still attached (libcurl can only say
    // then); CURL_SOCKET_BAD when it kept none.
    curl_socket_t socket = CURL_SOCKET_BAD;
    // Its socket was made with a small receive buffer (setReceiveBufferBytes):
    // not kept for other connections, whose bodies it would slow.
    bool receiveLimited = false;
    // Sockets of this pair open right now, counted by the open and close
    // callbacks; 0 means libcurl holds no connection for it, so the pair can
    // carry a request on a new connection without anything old coming along.
    int openSockets = 0;
    // The name-to-address setting its transfers were made with: the multi
    // handle keeps those entries in its name cache. Mixed: used under more
    // than one.
    std::string resolveText;
    bool resolveMixed = false;

    Transport() {
        globalInit();
        multi = curl_multi_init();
        easy = curl_easy_init();
        if (!multi || !easy) {
            if (easy) curl_easy_cleanup(easy);
            if (multi) curl_multi_cleanup(multi);
            throw IOException("Unable to create an HTTP transfer");
        }
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
    }
    ~Transport() {
        curl_easy_cleanup(easy);
        curl_multi_cleanup(multi);
    }
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    static curl_socket_t onOpenSocket(void* userdata, curlsocktype, curl_sockaddr* address) {
        auto* self = static_cast<Transport*>(userdata);
        const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        ++self->openSockets;
        return fd;
    }
    static int onCloseSocket(void* userdata, curl_socket_t fd) {
        auto* self = static_cast<Transport*>(userdata);
        --self->openSockets;
        return ::close(fd);
    }

    // Whether the kept connection may carry another request. A server that
    // sent more than its answer's length (or its close) left bytes that no
    // request asked for: the next answer on it would start with them, one
    // server's bytes read as the answer to another request. libcurl of this
    // version reuses such a connection, so it is dropped here.
    bool idleClean() const {
        if (socket == CURL_SOCKET_BAD) return true;
        pollfd p{socket, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

// Idle connections by server. Deliberately never destroyed: threads may
// still hand connections back while the process ends.
class TransportPool {
public:
    static TransportPool& instance() {
        static TransportPool* pool = new TransportPool;
        return *pool;
    }

    std::unique_ptr<Transport> take(const std::string& key) {
        std::vector<std::unique_ptr<Transport>> dead;
        std::unique_ptr<Transport> found;
        {
            std::lock_guard l(mutex_);
            expire(dead);
            auto it = idle_.find(key);
            while (!found && it != idle_.end() && !it->second.empty()) {
                found = std::move(it->second.back());
                it->second.pop_back();
                --total_;
                if (!found->idleClean()) dead.push_back(std::move(found));
            }
            if (it != idle_.end() && it->second.empty()) idle_.erase(it);
        }
        return found;
    }

    void give(std::unique_ptr<Transport> t, size_t maxPerServer) {
        std::vector<std::unique_ptr<Transport>> dead;
        {
            std::lock_guard l(mutex_);
            expire(dead);
            t->idleSince = Clock::now();
            auto& q = idle_[t->key];
            q.push_back(std::move(t));
            ++total_;
            while (q.size() > maxPerServer) {
                dead.push_back(std::move(q.front()));
                q.pop_front();
                --total_;
            }
            while (total_ > MAX_POOLED_TOTAL) evictOldest(dead);
            std::erase_if(idle_, [](const auto& kv) { return kv.second.empty(); });
        }
    }

    size_t size() {
        std::vector<std::unique_ptr<Transport>> dead;
        std::lock_guard l(mutex_);
        expire(dead);
        return total_;
    }

    void clear() {
        std::map<std::string, std::deque<std::unique_ptr<Transport>>> old;
        {
            std::lock_guard l(mutex_);
            old.swap(idle_);
            total_ = 0;
        }
    }

private:
    void expire(std::vector<std::unique_ptr<Transport>>& dead) {
        auto limit = Clock::now() - std::chrono::milliseconds(KEEP_ALIVE_IDLE_MILLIS);
        for (auto it = idle_.begin(); it != idle_.end();) {
            auto& q = it->second;
            while (!q.empty() && q.front()->idleSince < limit) {
                dead.push_back(std::move(q.front()));
                q.pop_front();
                --total_;
            }
            it = q.empty() ? idle_.erase(it) : std::next(it);
        }
    }

    void evictOldest(std::vector<std::unique_ptr<Transport>>& dead) {
        std::deque<std::unique_ptr<Transport>>* oldest = nullptr;
        for (auto& [k, q] : idle_) {
            if (!q.empty() && (!oldest || q.front()->idleSince < oldest->front()->idleSince)) oldest = &q;
        }
        if (!oldest) {
            total_ = 0;
            return;
        }
        dead.push_back(std::move(oldest->front()));
        oldest->pop_front();
        --total_;
    }

    std::mutex mutex_;
    std::map<std::string, std::deque<std::unique_ptr<Transport>>> idle_;
    size_t total_ = 0;
};

// Handle pairs whose connection libcurl has closed (a body cut short, a
// connection not kept), for the next request to the same server: setting up
// a pair costs a wake-up socket pair and the handles' state, and its name
// cache is warm. A pair only serves requests under the key and name-to-
// address setting it was used with, so that no cached name or TLS session
// crosses from one setting to another. Bounded, and dropped when idle for
// long; deliberately never destroyed, as the pool above.
class SparePool {
public:
    static SparePool& instance() {
        static SparePool* pool = new SparePool;
        return *pool;
    }

    std::unique_ptr<Transport> take(const std::string& key, const std::string& resolveText) {
        std::vector<std::unique_ptr<Transport>> dead;
        std::lock_guard l(mutex_);
        expire(dead);
        for (auto it = spare_.rbegin(); it != spare_.rend(); ++it) {
            if ((*it)->key == key && !(*it)->resolveMixed && (*it)->resolveText == resolveText) {
                auto found = std::move(*it);
                spare_.erase(std::next(it).base());
                return found;
            }
        }
        return nullptr;
    }

    // t holds no connection (openSockets == 0) and no transfer.
    void give(std::unique_ptr<Transport> t) {
        std::vector<std::unique_ptr<Transport>> dead;
        std::lock_guard l(mutex_);
        expire(dead);
        t->idleSince = Clock::now();
        t->receiveLimited = false;
        t->socket = CURL_SOCKET_BAD;
        spare_.push_back(std::move(t));
        if (spare_.size() > MAX_SPARE) {
            dead.push_back(std::move(spare_.front()));
            spare_.pop_front();
        }
    }

    void clear() {
        std::deque<std::unique_ptr<Transport>> old;
        std::lock_guard l(mutex_);
        old.swap(spare_);
    }

private:
    // Each spare pair holds the two descriptors of its wake-up socket pair.
    static constexpr size_t MAX_SPARE = 16;
    static constexpr int64_t SPARE_IDLE_MILLIS = 30000;

    // The pairs are destroyed by the caller's vector after the lock is let go.
    void expire(std::vector<std::unique_ptr<Transport>>& dead) {
        auto limit = Clock::now() - std::chrono::milliseconds(SPARE_IDLE_MILLIS);
        while (!spare_.empty() && spare_.front()->idleSince < limit) {
            dead.push_back(std::move(spare_.front()));
            spare_.pop_front();
        }
    }

    std::mutex mutex_;
    std::deque<std::unique_ptr<Transport>> spare_;
};

using AddressScope = CurlHttpURLConnection::AddressScope;

std::mutex scopeMutex;
std::function<AddressScope(const std::string&)> scopeOverride;

AddressScope scopeFor(const std::string& address) {
    std::function<AddressScope(const std::string&)> f;
    {
        std::lock_guard l(scopeMutex);
        f = scopeOverride;
    }
    return f ? f(address) : CurlHttpURLConnection::scopeOf(address);
}

// A host name that always names this machine.
bool isLocalhostName(const std::string& host) {
    std::string h = lower(host);
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h == "localhost" || h.ends_with(".localhost");
}

// How a URL's host counts when its address is not known (the request goes
// through a proxy): by its text.
AddressScope scopeOfHost(const std::string& host) {
    return isLocalhostName(host) ? AddressScope::Loopback : scopeFor(host);
}

ProtocolException localRedirectRefused(const std::string& target, const std::string& address) {
    return ProtocolException("Redirect to a local address refused: " + target + " (" + address + ")");
}

std::mutex httpsMutex;
std::optional<std::string> httpsUnavailable;

CURLcode addTrustedCertificates(CURL*, void* sslctx, void* userdata) {
    const auto* path = static_cast<const std::string*>(userdata);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    BIO* bio = BIO_new_file(path->c_str(), "r");
    if (!bio) {
        ERR_clear_error();
        return CURLE_SSL_CACERT_BADFILE;
    }
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);  // a certificate already present is no fault
        X509_free(cert);
        ++added;
    }
    ERR_clear_error();
    BIO_free(bio);
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// The request body stream: collects the bytes that connect() sends.
class BodyOutputStream : public OutputStream {
public:
    explicit BodyOutputStream(std::shared_ptr<CurlHttpURLConnection::RequestBody> body) : body_(std::move(body)) {}
    using OutputStream::write;
    void write(const uint8_t* buf, int32_t off, int32_t len) override;
    void close() override { closed_ = true; }

private:
    std::shared_ptr<CurlHttpURLConnection::RequestBody> body_;
    bool closed_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------

class CurlHttpURLConnection::RequestBody {
public:
    RequestBody() = default;
    ~RequestBody() {
        if (fd_ >= 0) ::close(fd_);
    }
    RequestBody(const RequestBody&) = delete;
    RequestBody& operator=(const RequestBody&) = delete;

    void append(const char* data, size_t len) {
        if (len == 0) return;
        if (fd_ < 0 && memory_.size() + len <= REQUEST_BODY_MEMORY_BYTES) {
            memory_.append(data, len);
            return;
        }
        if (fd_ < 0) {
            fd_ = openSpool();
            std::string held;
            held.swap(memory_);
            writeAll(held.data(), held.size());
        }
        writeAll(data, len);
    }

    uint64_t size() const { return fd_ < 0 ? memory_.size() : spooled_; }
    bool inMemory() const { return fd_ < 0; }
    const std::string& memory() const { return memory_; }

    // Up to len bytes from pos; fewer only at the end.
    size_t read(uint64_t pos, char* buf, size_t len) const {
        if (fd_ < 0) {
            if (pos >= memory_.size()) return 0;
            const size_t n = std::min(len, static_cast<size_t>(memory_.size() - pos));
            std::memcpy(buf, memory_.data() + pos, n);
            return n;
        }
        size_t done = 0;
        while (done < len && pos + done < spooled_) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, spooled_ - pos - done));
            const ssize_t n = ::pread(fd_, buf + done, want, static_cast<off_t>(pos + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw IOException(std::string("Unable to read the request body: ") + std::strerror(errno));
            if (n == 0) throw IOException("Unable to read the request body: its file is shorter than written");
            done += static_cast<size_t>(n);
        }
        return done;
    }

private:
    static int openSpool() {
        const std::string dir = SystemProperties::getProperty("io.tmpdir", "/tmp");
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return fd;
        // Not every file system has unnamed files: a named one is unlinked
        // at once, so nothing is left behind whatever happens next.
        std::string name = dir + "/request-body.XXXXXX";
        fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            throw IOException("Unable to hold the request body in " + dir + ": " + std::strerror(errno));
        ::unlink(name.c_str());
        return fd;
    }

    void writeAll(const char* data, size_t len) {
        while (len > 0) {
            const ssize_t n = ::pwrite(fd_, data, len, static_cast<off_t>(spooled_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw IOException(std::string("Unable to hold the request body: ") + std::strerror(errno));
            data += n;
            len -= static_cast<size_t>(n);
            spooled_ += static_cast<uint64_t>(n);
        }
    }

    std::string memory_;
    int fd_ = -1;
    uint64_t spooled_ = 0;
};

namespace {

void BodyOutputStream::write(const uint8_t* buf, int32_t off, int32_t len) {
    if (closed_) throw IOException("Stream is closed");
    if (off < 0 || len < 0) throw IndexOutOfBoundsException("Invalid offset or length");
    body_->append(reinterpret_cast<const char*>(buf) + off, static_cast<size_t>(len));
}

}  // namespace

// ---------------------------------------------------------------------------

struct CurlHttpURLConnection::Transfer {
    std::mutex mutex;
    // A thread is setting up or driving the transfer. While it is, only that
    // thread touches the libcurl handles and the header list; close() from
    // another thread flags the transfer and wakes it, and it lets go.
    bool busy = false;
    bool closed = false;  // disconnected or stream closed
    std::atomic<bool> abort{false};
    std::unique_ptr<Transport> transport;
    bool attached = false;
    curl_slist* headerList = nullptr;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    std::string caFile;
    std::shared_ptr<RequestBody> body;
    uint64_t bodyPos = 0;  // the next byte of a body that libcurl reads

    // Settings of this connection.
    int32_t readTimeout = HttpURLConnection::DEFAULT_TIMEOUT_MILLIS;
    bool keepAlive = true;
    size_t maxKept = DEFAULT_MAX_CONNECTIONS;

    // Per request: whether the server it goes to must not be on this machine
    // or the local network (a redirect from a server that is not).
    bool refuseLocalPeer = false;
    std::string target;  // the request's URL, for messages

    // The response as it arrives.
    std::string statusLine;
    int32_t status = -1;
    std::vector<std::pair<std::string, std::string>> fields;
    bool headersComplete = false;
    bool peerConnected = false;  // name look-up, TCP and TLS are done
    std::string peerAddress;     // the numeric address connected to
    // When the wait for the header block began: the request is going out.
    Clock::time_point headerClock;
    int32_t interimResponses = 0;
    bool done = false;
    CURLcode result = CURLE_OK;
    // Why a callback stopped the transfer; stands for result when set.
    std::exception_ptr callbackFailure;
    uint64_t activity = 0;  // bytes of header and body seen
    int64_t bodyBytes = 0;
    bool discard = false;
    bool paused = false;  // libcurl holds a chunk until the spill is read
    bool awaitingHeaders = false;  // connect is driving until the header block
    // Body bytes read ahead while connect() waits for the header block.
    size_t headerPhaseSpillLimit = HEADER_PHASE_SPILL_LIMIT;
    // The socket receive buffer of a new connection; 0: the system's.
    int socketReceiveBuffer = 0;

    // Body hand-over: the reader's buffer while a read drives the transfer,
    // and the bytes that did not fit. Only the driving thread changes the
    // spill; spillReady publishes its size to available() on other threads.
    uint8_t* dst = nullptr;
    size_t dstCap = 0;
    size_t dstLen = 0;
    std::vector<uint8_t> spill;
    size_t spillPos = 0;
    std::atomic<size_t> spillReady{0};

    ~Transfer() {
        std::lock_guard l(mutex);
        release();
    }

    size_t spillAvailable() const { return spill.size() - spillPos; }
    void publishSpill() { spillReady.store(spillAvailable(), std::memory_order_release); }

    // Called with the mutex held by the thread that owns the transfer.
    void resetResponse() {
        statusLine.clear();
        status = -1;
        fields.clear();
        headersComplete = false;
        peerConnected = false;
        peerAddress.clear();
        headerClock = Clock::now();
        interimResponses = 0;
        done = false;
        result = CURLE_OK;
        callbackFailure = nullptr;
        bodyBytes = 0;
        discard = false;
        paused = false;
        spill.clear();
        spillPos = 0;
        publishSpill();
        errorBuffer[0] = 0;
    }

    // Marks the calling thread as the one setting up or driving the transfer.
    class Use {
    public:
        Use(Transfer& t, const char* closedMessage) : t_(t) {
            std::lock_guard l(t_.mutex);
            if (t_.closed) throw IOException(closedMessage);
            t_.busy = true;
        }
        ~Use() {
            std::lock_guard l(t_.mutex);
            t_.busy = false;
            // A finished transfer gives its connection back at once (the
            // rest of the body, if any, waits in the spill buffer).
            if (t_.closed || t_.done) t_.release();
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Transfer& t_;
    };

    // From any thread.
    void close() {
        std::lock_guard l(mutex);
        if (closed) return;
        closed = true;
        abort.store(true);
        if (busy) {
            if (transport) curl_multi_wakeup(transport->multi);
        } else {
            release();
        }
    }

    // Detaches the easy handle and keeps or drops the connection. Called
    // with the mutex held, by the owning thread or while none is busy.
    void release() {
        if (!transport) return;
        if (attached) {
            curl_multi_remove_handle(transport->multi, transport->easy);
            attached = false;
        }
        if (headerList) {
            curl_slist_free_all(headerList);
            headerList = nullptr;
        }
        bool reusable = done && result == CURLE_OK && keepAlive && maxKept > 0 && !transport->receiveLimited;
        if (reusable) {
            TransportPool::instance().give(std::move(transport), maxKept);
        } else {
            dropTransport();
        }
    }

    // Lets go of the detached transport: its handles are kept for the next
    // request when libcurl has closed every socket of it (a transfer removed
    // before its end closes its connection), else they go with their
    // connection.
    void dropTransport() {
        if (transport->openSockets == 0) {
            SparePool::instance().give(std::move(transport));
        } else {
            transport.reset();
        }
    }

    // Drops the connection instead of keeping it. Owning thread only.
    void dropConnection() {
        std::lock_guard l(mutex);
        if (!transport) return;
        if (attached) {
            curl_multi_remove_handle(transport->multi, transport->easy);
            attached = false;
        }
        dropTransport();
    }

    enum class Phase {
        Headers,  // the whole header block must arrive within the read time-out
        Body,     // the read time-out is the longest time without a byte
        Drain,    // a redirect's body: given up (false) at the drain's end
    };

    // Runs libcurl until satisfied() or the transfer ends (true). Fails on
    // close, interruption and the read time-out; in the drain phase, running
    // out of time returns false instead.
    bool drive(const std::function<bool()>& satisfied, Phase phase,
               Clock::time_point drainEnd = Clock::time_point::max()) {
        CURLM* multi = transport->multi;
        InterruptAction wake([multi] { curl_multi_wakeup(multi); });
        auto last = Clock::now();
        uint64_t seen = activity;
        for (;;) {
            if (abort.load()) throw IOException("Socket closed");
            if (Thread::interrupted()) throw InterruptedIOException("Read interrupted");
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi, &running);
            if (mc != CURLM_OK) throw IOException(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg == CURLMSG_DONE) {
                    done = true;
                    result = m->data.result;
                    curl_socket_t kept = CURL_SOCKET_BAD;
                    if (curl_easy_getinfo(m->easy_handle, CURLINFO_ACTIVESOCKET, &kept) != CURLE_OK)
                        kept = CURL_SOCKET_BAD;
                    transport->socket = kept;
                }
            }
            if (satisfied() || done) return true;
            auto now = Clock::now();
            // Until the peer is connected the connect time-out (libcurl's)
            // is the one that counts.
            if (activity != seen || !peerConnected) {
                seen = activity;
                last = now;
            }
            const std::chrono::milliseconds timeout(readTimeout);
            Clock::time_point end = Deadline::add(last, timeout);
            if (phase == Phase::Headers && peerConnected) end = std::min(end, Deadline::add(headerClock, timeout));
            if (phase == Phase::Drain) {
                if (now >= drainEnd) return false;
                end = std::min(end, drainEnd);
            }
            if (now >= end) {
                if (phase == Phase::Drain) return false;
                throw SocketTimeoutException("Read timed out");
            }
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() + 1;
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<int64_t>(wait, 1000)), nullptr);
        }
    }

    // The failure a transfer that ended with result stands for.
    std::exception_ptr failure() const {
        if (callbackFailure) return callbackFailure;
        std::string detail = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
        switch (result) {
            case CURLE_OPERATION_TIMEDOUT:
                return std::make_exception_ptr(
                    SocketTimeoutException(peerConnected ? "Read timed out" : "connect timed out"));
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            case CURLE_SSL_INVALIDCERTSTATUS:
            case CURLE_SSL_ENGINE_INITFAILED:
            case CURLE_USE_SSL_FAILED:
                return std::make_exception_ptr(SSLException(detail));
            case CURLE_COULDNT_RESOLVE_HOST:
                return std::make_exception_ptr(UnknownHostException(detail));
            case CURLE_GOT_NOTHING:
                return std::make_exception_ptr(IOException("Unexpected end of file from server"));
            case CURLE_PARTIAL_FILE:
                return std::make_exception_ptr(IOException("Premature EOF: " + detail));
            case CURLE_OUT_OF_MEMORY:
                // Inside the header block this is libcurl refusing a line
                // longer than it buffers, not a shortage of memory.
                if (!headersComplete)
                    return std::make_exception_ptr(IOException(
                        "Server sent a header line longer than " + std::to_string(MAX_HEADER_LINE_BYTES) + " bytes"));
                return std::make_exception_ptr(IOException(detail));
            default:
                return std::make_exception_ptr(IOException(detail));
        }
    }

    // Stops the transfer from a callback with the failure to report.
    size_t stopWith(std::exception_ptr e) {
        callbackFailure = std::move(e);
        return 0;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
        auto* t = static_cast<Transfer*>(userdata);
        size_t len = size * count;
        t->activity += len;
        std::string_view line(data, len);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new response (after 1xx interim answers): start over.
            t->statusLine = latin1ToUtf8(line);
            t->fields.clear();
            t->headersComplete = false;
            t->status = -1;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos && sp + 4 <= line.size()) {
                int32_t code = 0;
                bool ok = true;
                for (size_t i = sp + 1; i < sp + 4; ++i) {
                    if (!std::isdigit(static_cast<unsigned char>(line[i]))) ok = false;
                    else code = code * 10 + (line[i] - '0');
                }
                if (ok && (sp + 4 == line.size() || line[sp + 4] == ' ')) t->status = code;
            }
            return len;
        }
        if (t->headersComplete) return len;  // trailers of a chunked body are not header fields
        if (line.empty()) {
            if (t->status >= 100 && t->status < 200) {
                if (++t->interimResponses > MAX_INTERIM_RESPONSES)
                    return t->stopWith(std::make_exception_ptr(ProtocolException(
                        "Server sent more than " + std::to_string(MAX_INTERIM_RESPONSES) +
                        " interim (1xx) responses")));
            } else {
                t->headersComplete = true;
            }
            return len;
        }
        if (line.front() == ' ' || line.front() == '\t') {  // a folded continuation line
            if (!t->fields.empty()) {
                auto more = trimView(line);
                if (!more.empty()) t->fields.back().second += " " + latin1ToUtf8(more);
            }
            return len;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return len;
        t->fields.emplace_back(latin1ToUtf8(trimView(line.substr(0, colon))),
                               latin1ToUtf8(trimView(line.substr(colon + 1))));
        return len;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
        auto* t = static_cast<Transfer*>(userdata);
        size_t len = size * count;
        if (t->discard) {
            t->activity += len;
            t->bodyBytes += static_cast<int64_t>(len);
            return t->bodyBytes > MAX_REDIRECT_DRAIN_BYTES ? 0 : len;
        }
        const bool room = t->dst && t->dstLen < t->dstCap;
        const size_t limit = t->awaitingHeaders ? t->headerPhaseSpillLimit : SPILL_LIMIT;
        if (!room && t->spillAvailable() > 0 && t->spillAvailable() + len > limit) {
            // libcurl delivers this chunk again when resumed.
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        t->activity += len;
        t->bodyBytes += static_cast<int64_t>(len);
        size_t direct = 0;
        if (t->dst && t->dstLen < t->dstCap) {
            direct = std::min(len, t->dstCap - t->dstLen);
            std::memcpy(t->dst + t->dstLen, data, direct);
            t->dstLen += direct;
        }
        if (direct < len) {
            if (t->spillPos == t->spill.size()) {
                t->spill.clear();
                t->spillPos = 0;
            }
            // From uint8_t pointers, so that it is one block copy: from the
            // char pointers it went byte by byte, which cost more than the
            // rest of the body's path together.
            const auto* from = reinterpret_cast<const uint8_t*>(data);
            t->spill.insert(t->spill.end(), from + direct, from + len);
            t->publishSpill();
        }
        return len;
    }

    // A body kept in a file goes out as libcurl asks for it.
    static size_t onBodyRead(char* buf, size_t size, size_t count, void* userdata) {
        auto* t = static_cast<Transfer*>(userdata);
        try {
            const size_t n = t->body->read(t->bodyPos, buf, size * count);
            t->bodyPos += n;
            return n;
        } catch (...) {
            t->callbackFailure = std::current_exception();
            return CURL_READFUNC_ABORT;
        }
    }

    // libcurl starts the body again when it sends the request again (a kept
    // connection that turned out closed).
    static int onBodySeek(void* userdata, curl_off_t offset, int origin) {
        auto* t = static_cast<Transfer*>(userdata);
        if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > t->body->size())
            return CURL_SEEKFUNC_CANTSEEK;
        t->bodyPos = static_cast<uint64_t>(offset);
        return CURL_SEEKFUNC_OK;
    }

    // A new socket, before it connects (a receive buffer set later would not
    // shrink the window the peer was offered).
    static int onSocket(void* userdata, curl_socket_t fd, curlsocktype purpose) {
        auto* t = static_cast<Transfer*>(userdata);
        if (purpose == CURLSOCKTYPE_IPCXN && t->socketReceiveBuffer > 0 && t->transport) {
            // A failure only leaves the system's buffer.
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &t->socketReceiveBuffer, sizeof t->socketReceiveBuffer);
            t->transport->receiveLimited = true;
        }
        return CURL_SOCKOPT_OK;
    }

    // The connection is up and the request about to go out.
    static int onPrereq(void* userdata, char* peer, char*, int, int) {
        auto* t = static_cast<Transfer*>(userdata);
        t->peerConnected = true;
        t->peerAddress = peer ? peer : "";
        t->headerClock = Clock::now();
        if (t->refuseLocalPeer && scopeFor(t->peerAddress) != AddressScope::Public) {
            t->callbackFailure = std::make_exception_ptr(localRedirectRefused(t->target, t->peerAddress));
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }

    int32_t takeSpill(uint8_t* buf, int32_t len) {
        size_t n = std::min(static_cast<size_t>(len), spillAvailable());
        std::memcpy(buf, spill.data() + spillPos, n);
        spillPos += n;
        if (spillPos == spill.size()) {
            spill.clear();
            spillPos = 0;
        }
        publishSpill();
        return static_cast<int32_t>(n);
    }

    int32_t read(uint8_t* buf, int32_t len) {
        Use use(*this, "Stream closed");
        if (len <= 0) return 0;
        if (spillAvailable() > 0) return takeSpill(buf, len);
        if (done) {
            if (result == CURLE_OK) return -1;
            std::rethrow_exception(failure());
        }
        if (!transport) throw IOException("Stream closed");
        dst = buf;
        dstCap = static_cast<size_t>(len);
        dstLen = 0;
        try {
            if (paused) {
                // Resuming hands the held chunk straight to onWrite.
                paused = false;
                CURLcode rc = curl_easy_pause(transport->easy, CURLPAUSE_CONT);
                if (rc != CURLE_OK) {
                    result = rc;
                    done = true;
                    std::rethrow_exception(failure());
                }
            }
            if (dstLen == 0 && spillAvailable() == 0)
                drive([this] { return dstLen > 0 || spillAvailable() > 0; }, Phase::Body);
        } catch (...) {
            dst = nullptr;
            throw;
        }
        dst = nullptr;
        if (dstLen > 0) return static_cast<int32_t>(dstLen);
        if (spillAvailable() > 0) return takeSpill(buf, len);
        if (result == CURLE_OK) return -1;
        std::rethrow_exception(failure());
    }
};

namespace {

// The body of a response; shares the transfer with its connection.
class CurlInputStream : public InputStream {
public:
    explicit CurlInputStream(std::shared_ptr<CurlHttpURLConnection::Transfer> t) : t_(std::move(t)) {}
    ~CurlInputStream() override = default;
    using InputStream::read;
    int32_t read(uint8_t* buf, int32_t off, int32_t len) override {
        if (!buf) throw NullPointerException();
        if (off < 0 || len < 0) throw IndexOutOfBoundsException("Invalid offset or length");
        return t_->read(buf + off, len);
    }
    // Also from another thread while a read runs.
    int32_t available() override {
        {
            std::lock_guard l(t_->mutex);
            if (t_->closed) return 0;
        }
        return static_cast<int32_t>(std::min<size_t>(t_->spillReady.load(std::memory_order_acquire), INT32_MAX));
    }
    // From any thread; a read blocked in another thread fails at once.
    void close() override { t_->close(); }

private:
    std::shared_ptr<CurlHttpURLConnection::Transfer> t_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<CurlHttpURLConnection> CurlHttpURLConnection::create(const URL& url) {
    if (url.getProtocol() != "http" && url.getProtocol() != "https")
        throw IllegalArgumentException("Not an HTTP URL: " + url.toExternalForm());
    return std::shared_ptr<CurlHttpURLConnection>(new CurlHttpURLConnection(url));
}

CurlHttpURLConnection::CurlHttpURLConnection(const URL& url) : HttpURLConnection(url) {
    transfer_ = std::make_shared<Transfer>();
}

CurlHttpURLConnection::~CurlHttpURLConnection() = default;

std::string CurlHttpURLConnection::toString() const {
    return "platform.CurlHttpURLConnection:" + getURL().toExternalForm();
}

URL CurlHttpURLConnection::getURL() const { return url_; }

void CurlHttpURLConnection::connect() {
    if (connected_) return;
    if (connectFailure_) std::rethrow_exception(connectFailure_);
    try {
        runRequest();
    } catch (...) {
        connectFailure_ = std::current_exception();
        // Nothing more comes of this transfer: let its socket go now.
        transfer_->close();
        throw;
    }
    connected_ = true;
}

void CurlHttpURLConnection::setReceiveBufferBytes(size_t bytes) {
    receiveBufferBytes_ = bytes == 0 ? 0
                                     : std::clamp(bytes, static_cast<size_t>(MIN_RECEIVE_BUFFER_BYTES),
                                                  static_cast<size_t>(MAX_RECEIVE_BUFFER_BYTES));
}

void CurlHttpURLConnection::startConnect() {
    if (connected_ || started_ || connectFailure_) return;
    try {
        runRequest(true);
    } catch (...) {
        started_ = false;
        connectFailure_ = std::current_exception();
        transfer_->close();
    }
}

namespace {

// The request property lines as they go on the wire; an unusable name or
// value fails before anything is sent.
std::vector<std::string> requestLines(const std::vector<std::pair<std::string, std::string>>& props) {
    std::vector<std::string> lines;
    lines.reserve(props.size());
    for (const auto& [k, v] : props) {
        std::string name = utf8ToLatin1(k), value = utf8ToLatin1(v);
        if (name.empty() || name.find_first_of(":\r\n") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos)
            throw IllegalArgumentException("Illegal request property: " + k);
        lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    return lines;
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderLines = std::unique_ptr<curl_slist, SlistFree>;

void appendLine(HeaderLines& list, const std::string& line) {
    curl_slist* head = curl_slist_append(list.get(), line.c_str());
    if (!head) throw IOException("Out of memory building the request");
    (void)list.release();  // head holds the earlier lines as well
    list.reset(head);
}

// The name-to-address entries of RESOLVE_PROPERTY as libcurl's list, or null
// when the setting is absent or empty. Each distinct setting is turned into
// a list once and kept for the life of the process: a transfer being set up
// on another thread may still read the list of an earlier setting.
const curl_slist* resolveList(const std::optional<std::string>& text) {
    if (!text || text->empty()) return nullptr;
    static std::mutex mutex;
    static auto* lists = new std::map<std::string, curl_slist*>;
    std::lock_guard lock(mutex);
    auto found = lists->find(*text);
    if (found != lists->end()) return found->second;
    HeaderLines list;
    size_t i = 0;
    while (i < text->size()) {
        size_t end = text->find_first_of(" \t\r\n;", i);
        if (end == std::string::npos) end = text->size();
        if (end > i) appendLine(list, text->substr(i, end - i));
        i = end + 1;
    }
    curl_slist* kept = list.release();
    lists->emplace(*text, kept);
    return kept;
}

}  // namespace

void CurlHttpURLConnection::runRequest(bool startOnly) {
    globalInit();
    // The first request was set up and sent by startConnect.
    bool resume = std::exchange(started_, false);
    Transfer& t = *transfer_;
    const bool https = url_.getProtocol() == "https";
    if (https) {
        if (auto reason = getHttpsUnavailableReason()) throw SSLException("HTTPS is not available: " + *reason);
    }
    if (url_.getHost().empty()) throw IOException("No host in URL: " + url_.toExternalForm());

    const int32_t connectTimeout = connectTimeout_ > 0 ? connectTimeout_ : getDefaultConnectTimeout();
    t.readTimeout = readTimeout_ > 0 ? readTimeout_ : getDefaultReadTimeout();
    t.keepAlive = SystemProperties::getProperty("http.keepAlive", "true") != "false";
    int32_t maxConnections = SystemProperties::getInteger("http.maxConnections", DEFAULT_MAX_CONNECTIONS);
    t.maxKept = maxConnections > 0 ? static_cast<size_t>(maxConnections) : 0;
    const int32_t maxRedirects = SystemProperties::getInteger("http.maxRedirects", DEFAULT_MAX_REDIRECTS);
    t.caFile = SystemProperties::getProperty(HTTPS_CA_FILE_PROPERTY, "");
    t.headerPhaseSpillLimit =
        receiveBufferBytes_ > 0 ? std::min(receiveBufferBytes_, HEADER_PHASE_SPILL_LIMIT) : HEADER_PHASE_SPILL_LIMIT;
    t.socketReceiveBuffer = static_cast<int>(receiveBufferBytes_);
    const std::string trust = trustKey(t.caFile);

    std::vector<std::pair<std::string, std::string>> props = requestProperties_;
    if (ifModifiedSince_ > 0 && !getRequestProperty("If-Modified-Since"))
        props.emplace_back("If-Modified-Since", formatHttpDate(ifModifiedSince_));
    std::vector<std::string> lines = requestLines(props);
    std::string method = method_;
    t.body = (doOutput_ && requestBody_) ? requestBody_ : nullptr;
    if (t.body && method == "GET") method = "POST";

    URL current = url_;
    int32_t redirects = 0;
    bool refuseLocal = false;
    for (;;) {
        const std::string proxy = proxyFor(current);
        const std::string key = originKey(current, proxy, trust);
        const std::optional<std::string> resolveText =
            SystemProperties::getProperty(CurlHttpURLConnection::RESOLVE_PROPERTY);
        const std::string resolveSetting = resolveText.value_or("");
        std::string target = current.toExternalForm();
        if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
        // Through a proxy the address is the proxy's; the host's text is all
        // there is to go by.
        if (refuseLocal && !proxy.empty() && scopeOfHost(current.getHost()) != AddressScope::Public)
            throw localRedirectRefused(target, current.getHost());

        // From here until the request is answered this thread owns the
        // transfer: a disconnect from another thread only flags it.
        Transfer::Use use(t, "Socket closed");
        if (!resume) {
            {
                std::lock_guard l(t.mutex);
                if (t.closed) throw IOException("Socket closed");
                if (t.attached) {
                    curl_multi_remove_handle(t.transport->multi, t.transport->easy);
                    t.attached = false;
                }
                // A connection kept from the answer before (a redirect on the
                // same server) is checked as a pooled one is.
                if (t.transport && t.transport->key == key && !t.transport->idleClean()) t.transport.reset();
                if (!t.transport || t.transport->key != key) {
                    auto pooled = t.keepAlive ? TransportPool::instance().take(key) : nullptr;
                    if (!pooled) pooled = SparePool::instance().take(key, resolveSetting);
                    if (!pooled) {
                        pooled = std::make_unique<Transport>();
                        pooled->resolveText = resolveSetting;
                    }
                    t.transport = std::move(pooled);
                    t.transport->key = key;
                }
                if (t.transport->resolveText != resolveSetting) t.transport->resolveMixed = true;
                if (t.headerList) {
                    curl_slist_free_all(t.headerList);
                    t.headerList = nullptr;
                }
                t.resetResponse();
                t.refuseLocalPeer = refuseLocal && proxy.empty();
                t.target = target;
            }

            CURL* e = t.transport->easy;
            curl_easy_reset(e);
            curl_easy_setopt(e, CURLOPT_URL, target.c_str());
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE,
                             receiveBufferBytes_ > 0 ? static_cast<long>(receiveBufferBytes_)
                                                     : DEFAULT_RECEIVE_BUFFER_BYTES);
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout));
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorBuffer);
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
            curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
            curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transport::onOpenSocket);
            curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.transport.get());
            curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Transport::onCloseSocket);
            curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, t.transport.get());
            if (t.socketReceiveBuffer > 0) {
                curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &Transfer::onSocket);
                curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &t);
            }
            // An explicit empty proxy also keeps libcurl from reading proxy
            // settings from the environment.
            curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
            if (!t.keepAlive) {
                curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
                curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
            }
            if (current.getProtocol() == "https") {
                curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
                curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
                curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
                // The trust store is built per connection so that a changed
                // trust setting is never served from a cached store.
                curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
                if (!t.caFile.empty()) {
                    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &addTrustedCertificates);
                    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t.caFile);
                }
            }

            if (method == "HEAD") {
                curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
            } else if (t.body) {
                curl_easy_setopt(e, CURLOPT_POST, 1L);
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->size()));
                if (t.body->inMemory()) {
                    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body->memory().data());
                } else {
                    t.bodyPos = 0;
                    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onBodyRead);
                    curl_easy_setopt(e, CURLOPT_READDATA, &t);
                    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onBodySeek);
                    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
                }
                if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
            } else if (method == "GET") {
                curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
            } else {
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
            }

            HeaderLines list;
            for (const auto& line : lines) appendLine(list, line);
            if (t.body) appendLine(list, "Expect:");
            if (!t.keepAlive) appendLine(list, "Connection: close");
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
            if (const curl_slist* resolve = resolveList(resolveText))
                curl_easy_setopt(e, CURLOPT_RESOLVE, const_cast<curl_slist*>(resolve));
            {
                std::lock_guard l(t.mutex);
                t.headerList = list.release();
                if (t.closed) throw IOException("Socket closed");
                CURLMcode mc = curl_multi_add_handle(t.transport->multi, e);
                if (mc != CURLM_OK) throw IOException(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
                t.attached = true;
            }
        }
        resume = false;
        t.awaitingHeaders = true;
        if (startOnly) {
            // Until the request is out (the connection is there when libcurl
            // asks whether to send it), or briefly for a connection still
            // being set up; the answer is connect()'s to wait for.
            t.drive([&t] { return t.peerConnected || t.headersComplete; }, Transfer::Phase::Drain,
                    Deadline::after(START_CONNECT_MILLIS));
            t.awaitingHeaders = false;
            started_ = true;
            return;
        }
        try {
            // A started request may have had its whole answer already, and
            // its connection then went back to the pool.
            if (!t.headersComplete && !t.done) t.drive([&t] { return t.headersComplete; }, Transfer::Phase::Headers);
        } catch (...) {
            t.awaitingHeaders = false;
            throw;
        }
        t.awaitingHeaders = false;
        if (!t.headersComplete) {
            if (t.done && t.result != CURLE_OK) std::rethrow_exception(t.failure());
            throw IOException("Unexpected end of file from server");
        }
        LOG4CXX_DEBUG(logger(), method << " " << target << " -> " << t.statusLine);

        if (instanceFollowRedirects_ && isRedirectCode(t.status)) {
            std::optional<std::string> location;
            for (const auto& [k, v] : t.fields) {
                if (equalsIgnoreCase(k, "Location")) location = v;
            }
            if (location && !location->empty()) {
                URL next(current, *location);
                if (next.getProtocol() == current.getProtocol()) {
                    if (++redirects > maxRedirects) throw ProtocolException("Too many redirects attempted");
                    if (!t.done) {
                        // Read the rest of a short redirect body so the
                        // connection can carry the next request; a long or
                        // slow one costs the connection instead.
                        t.discard = true;
                        // A chunk held back while the headers came is dropped like the rest.
                        bool resumed = true;
                        if (t.paused) {
                            t.paused = false;
                            resumed = curl_easy_pause(t.transport->easy, CURLPAUSE_CONT) == CURLE_OK;
                        }
                        auto end = Deadline::after(std::min<int64_t>(t.readTimeout, MAX_REDIRECT_DRAIN_MILLIS));
                        if (!resumed || (!t.done && !t.drive([] { return false; }, Transfer::Phase::Drain, end)))
                            t.dropConnection();
                    }
                    // A server that is not on this machine may not send the
                    // request on to one that is, or into the local network.
                    const AddressScope from =
                        proxy.empty() ? scopeFor(t.peerAddress) : scopeOfHost(current.getHost());
                    refuseLocal = from != AddressScope::Loopback;
                    if (!sameOrigin(current, next)) {
                        std::erase_if(props, [](const auto& kv) {
                            return equalsIgnoreCase(kv.first, "Cookie") ||
                                   equalsIgnoreCase(kv.first, "Authorization") ||
                                   equalsIgnoreCase(kv.first, "Proxy-Authorization");
                        });
                        lines = requestLines(props);
                    }
                    if (method == "POST" && t.status != HTTP_TEMP_REDIRECT) {
                        method = "GET";
                        t.body.reset();
                    }
                    current = next;
                    url_ = current;
                    continue;
                }
            }
        }
        url_ = current;
        method_ = method;
        usedProxy_ = !proxy.empty();
        responseCode_ = t.status;
        responseMessage_.reset();
        const std::string& sl = t.statusLine;
        auto sp = sl.find(' ');
        if (sp != std::string::npos && sp + 5 < sl.size()) responseMessage_ = sl.substr(sp + 5);
        return;
    }
}

void CurlHttpURLConnection::ensureConnected() { connect(); }

void CurlHttpURLConnection::disconnect() { transfer_->close(); }

bool CurlHttpURLConnection::usingProxy() { return usedProxy_; }

int32_t CurlHttpURLConnection::getResponseCode() {
    connect();
    return responseCode_;
}

std::optional<std::string> CurlHttpURLConnection::getResponseMessage() {
    connect();
    return responseMessage_;
}

std::optional<std::string> CurlHttpURLConnection::getHeaderField(const std::string& name) {
    connect();
    std::optional<std::string> last;
    for (const auto& [k, v] : transfer_->fields) {
        if (equalsIgnoreCase(k, name)) last = v;
    }
    return last;
}

std::optional<std::string> CurlHttpURLConnection::getHeaderFieldKey(int32_t n) {
    connect();
    if (n <= 0 || static_cast<size_t>(n) > transfer_->fields.size()) return std::nullopt;
    return transfer_->fields[static_cast<size_t>(n) - 1].first;
}

std::optional<std::string> CurlHttpURLConnection::getHeaderField(int32_t n) {
    connect();
    if (n < 0 || static_cast<size_t>(n) > transfer_->fields.size()) return std::nullopt;
    if (n == 0) return transfer_->statusLine;
    return transfer_->fields[static_cast<size_t>(n) - 1].second;
}

HeaderFieldMap CurlHttpURLConnection::getHeaderFields() {
    connect();
    HeaderFieldMap m;
    for (const auto& [k, v] : transfer_->fields) m[k].push_back(v);
    return m;
}

std::shared_ptr<InputStream> CurlHttpURLConnection::bodyStream() {
    if (!stream_) stream_ = std::make_shared<CurlInputStream>(transfer_);
    return stream_;
}

std::shared_ptr<InputStream> CurlHttpURLConnection::getInputStream() {
    if (!doInput_)
        throw ProtocolException("Cannot read from URLConnection if doInput=false (call setDoInput(true))");
    connect();
    if (responseCode_ >= 400) {
        if (responseCode_ == HTTP_NOT_FOUND || responseCode_ == HTTP_GONE)
            throw FileNotFoundException(url_.toExternalForm());
        throw IOException("Server returned HTTP response code: " + std::to_string(responseCode_) +
                          " for URL: " + url_.toExternalForm());
    }
    return bodyStream();
}

std::shared_ptr<InputStream> CurlHttpURLConnection::getErrorStream() {
    if (!connected_ || responseCode_ < 400 || method_ == "HEAD") return nullptr;
    return bodyStream();
}

std::shared_ptr<OutputStream> CurlHttpURLConnection::getOutputStream() {
    if (!doOutput_)
        throw ProtocolException("cannot write to a URLConnection if doOutput=false - call setDoOutput(true)");
    if (connected_) throw ProtocolException("Cannot write output after reading input.");
    if (method_ == "GET") method_ = "POST";
    if (method_ == "HEAD" || method_ == "TRACE")
        throw ProtocolException("HTTP method " + method_ + " doesn't support output");
    if (!outputStream_) {
        requestBody_ = std::make_shared<RequestBody>();
        outputStream_ = std::make_shared<BodyOutputStream>(requestBody_);
    }
    return outputStream_;
}

void CurlHttpURLConnection::setHttpsUnavailable(std::optional<std::string> reason) {
    std::lock_guard l(httpsMutex);
    httpsUnavailable = std::move(reason);
}

std::optional<std::string> CurlHttpURLConnection::getHttpsUnavailableReason() {
    std::lock_guard l(httpsMutex);
    return httpsUnavailable;
}

void CurlHttpURLConnection::checkHttpsSupport() {
    globalInit();
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL) || !info->ssl_version)
        throw SSLException("The HTTP client was built without TLS support");
    if (std::strncmp(info->ssl_version, "OpenSSL", 7) != 0)
        throw SSLException(std::string("Unsupported TLS library: ") + info->ssl_version);
    // The system trust store must load and hold at least one certificate.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) throw SSLException("Unable to create a TLS context");
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1;
    const char* bundle = info->age >= CURLVERSION_SEVENTH && info->cainfo ? info->cainfo : nullptr;
    const char* capath = info->age >= CURLVERSION_SEVENTH && info->capath ? info->capath : nullptr;
    bool loaded = false;
    if (bundle || capath) loaded = SSL_CTX_load_verify_locations(ctx, bundle, capath) == 1;
    if (!loaded) loaded = SSL_CTX_set_default_verify_paths(ctx) == 1;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    STACK_OF(X509_OBJECT)* objs = store ? X509_STORE_get0_objects(store) : nullptr;
    bool any = objs && sk_X509_OBJECT_num(objs) > 0;
    SSL_CTX_free(ctx);
    ERR_clear_error();
    if (!ok) throw SSLException("TLS 1.2 is not supported");
    if (!loaded || (bundle && !any)) throw SSLException("The system trust store could not be loaded");
}

CurlHttpURLConnection::AddressScope CurlHttpURLConnection::scopeOf(const std::string& address) {
    std::string a = address;
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    if (auto zone = a.find('%'); zone != std::string::npos) a.resize(zone);
    auto scope4 = [](const uint8_t* b) {
        // 0.0.0.0/8 reaches this machine as well as 127.0.0.0/8 does.
        if (b[0] == 127 || b[0] == 0) return AddressScope::Loopback;
        if (b[0] == 169 && b[1] == 254) return AddressScope::LinkLocal;
        if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
            (b[0] == 100 && (b[1] & 0xC0) == 64))  // the last: carrier-grade NAT space
            return AddressScope::Private;
        return AddressScope::Public;
    };
    in_addr v4{};
    if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return scope4(reinterpret_cast<const uint8_t*>(&v4.s_addr));
    in6_addr v6{};
    if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) {
        const uint8_t* b = v6.s6_addr;
        const bool zeroPrefix = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; });
        if (zeroPrefix && b[10] == 0xFF && b[11] == 0xFF) return scope4(b + 12);  // IPv4-mapped
        if (zeroPrefix && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] <= 1)
            return AddressScope::Loopback;  // :: and ::1
        if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return AddressScope::LinkLocal;
        if ((b[0] & 0xFE) == 0xFC) return AddressScope::Private;  // unique local
        return AddressScope::Public;
    }
    return AddressScope::Public;
}

void CurlHttpURLConnection::setAddressScopeForTesting(std::function<AddressScope(const std::string&)> scope) {
    std::lock_guard l(scopeMutex);
    scopeOverride = std::move(scope);
}

size_t CurlHttpURLConnection::pooledConnectionCount() { return TransportPool::instance().size(); }

void CurlHttpURLConnection::clearConnectionPool() {
    TransportPool::instance().clear();
    SparePool::instance().clear();
}

}  // namespace platform
