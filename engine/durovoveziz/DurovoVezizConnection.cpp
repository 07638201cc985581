#include "durovoveziz/DurovoVezizConnection.h"

#include "durovoveziz/StoreLock.h"
#include "durovoveziz/CacheRulesEvaluator.h"
#include "durovoveziz/CacheRulesFactory.h"
#include "durovoveziz/DownloadDelegate.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizUrlContextImpl.h"
#include "durovoveziz/DurovoVezizUrlCustomizer.h"
#include "durovoveziz/DurovoVezizUtil.h"
#include "durovoveziz/GlobalStats.h"
#include "durovoveziz/KelvraClientFactory.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "durovoveziz/KelvraFileStore.h"
#include "durovoveziz/Metadata.h"
#include "durovoveziz/MetadataStore.h"
#include "durovoveziz/SourceFactory.h"
#include "durovoveziz/SourceManager.h"
#include "durovoveziz/VerifierFactory.h"
#include "durovoveziz/strategy/DownloadStrategy.h"
#include "durovoveziz/strategy/StrategySelector.h"
#include "durovoveziz/strategy/ThrottleFactory.h"
#include "io/AutoCloseInputStream.h"
#include "io/RangeInputStream.h"
#include "kelvra/KelvraClient.h"
#include "kelvra/verifier/ContentVerifier.h"
#include "kelvra/verifier/DualVerifier.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "kelvra/verifier/NopVerifier.h"
#include "kelvra/verifier/SingleSourceHeaderVerifier.h"
#include "net/Duri.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersParser.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "store/AbstractObjectStore.h"
#include "store/FileStore.h"
#include "throttle/ThrottleInputStream.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>

namespace durovoveziz {

std::atomic<bool> DurovoVezizConnection::globalFollowRedirects_{true};
std::atomic<int32_t> DurovoVezizConnection::totalct_{0};

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr log =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizConnection");
    return log;
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The cast matters: tolower is undefined for a negative char, which a byte above 127 can
        // be.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// The answer headers of a hit depend only on the stored set, the file size
// and the one range served. A URL's stored set is a snapshot that all its
// hits share and nobody changes, so a thread that serves one URL again and
// again builds its answer once: the last answer is kept with the set it was
// made from. The set is held weakly: once it is replaced or dropped the
// answer is not used again, and a new set at the same address cannot be
// taken for the old one.
struct AnswerMemo {
    std::weak_ptr<net::HttpHeaders> source;
    int32_t code = 0;
    int64_t fileSize = -1;
    int64_t min = 0;
    int64_t max = 0;
    std::shared_ptr<net::HttpHeaders> answer;

    std::shared_ptr<net::HttpHeaders> find(const std::shared_ptr<net::HttpHeaders>& set, int32_t c, int64_t size,
                                           int64_t from, int64_t to) const {
        // The cheap comparisons come first; the weak pointer is locked only when every number
        // matches.
        if (!answer || code != c || fileSize != size || min != from || max != to) return nullptr;
        const auto held = source.lock();
        return held && held == set ? answer : nullptr;
    }
    void keep(const std::shared_ptr<net::HttpHeaders>& set, int32_t c, int64_t size, int64_t from, int64_t to,
              std::shared_ptr<net::HttpHeaders> built) {
        source = set;
        code = c;
        fileSize = size;
        min = from;
        max = to;
        answer = std::move(built);
    }
};

// One answer per thread and no lock: another stored set, range, size or code served on the same
// thread replaces it.
thread_local AnswerMemo answerMemo;

// A modifiable copy of any header set: status, reason, method and every
// field in order, nothing dropped.
std::shared_ptr<net::EndToEndHeaders> copyOf(const net::HttpHeaders& h) {
    auto copy = std::make_shared<net::EndToEndHeaders>(h.getResponseCode(), h.getResponseMessage(),
                                                       h.getRequestMethod());
    copy->addHeaders(h);
    return copy;
}

// Releases an open reader stream unless it was handed on.
class StreamGuard {
public:
    // Holds the caller's own pointer by reference, so moving or resetting that pointer before the
    // scope ends is what disarms the guard.
    explicit StreamGuard(std::shared_ptr<platform::InputStream>& stream) : stream_(stream) {}
    ~StreamGuard() {
        if (!stream_) return;
        try {
            // An exception that left a destructor would end the process, so a failed close is
            // swallowed.
            stream_->close();
        } catch (...) {
        }
    }
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;

private:
    std::shared_ptr<platform::InputStream>& stream_;
};

void closeQuietly(std::shared_ptr<platform::InputStream>& stream) {
    if (!stream) return;
    try {
        stream->close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Closing an unused body: " << e.what());
    }
    // The caller's pointer ends up empty even after a logged failure, so the stream is not closed
    // a second time through it.
    stream.reset();
}

std::optional<int64_t> positiveProperty(const DurovoVezizContext& context, const char* key) {
    auto text = context.getProperty(key);
    if (!text || text->empty()) return std::nullopt;
    try {
        size_t used = 0;
        const long long v = std::stoll(*text, &used);
        // The whole text must be a number above zero: "30s" stops after two of three characters
        // and gives none, as do "0" and "-5". The callers then use their default.
        if (used != text->size() || v <= 0) return std::nullopt;
        return static_cast<int64_t>(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string describe(const util::RangeSet& set) { return set.toString(); }

}  // namespace

// ---- creation

DurovoVezizConnection::CacheUrlHandler::CacheUrlHandler(std::shared_ptr<DurovoVezizContext> context)
    : context_(std::move(context)) {
    if (!context_) throw platform::NullPointerException("context");
}

std::shared_ptr<platform::URLConnection> DurovoVezizConnection::CacheUrlHandler::openConnection(
    const platform::URL& u) {
    return std::make_shared<DurovoVezizConnection>(context_, u);
}

DurovoVezizConnection::DurovoVezizConnection(std::shared_ptr<DurovoVezizContext> context, const platform::URL& url)
    // No response until a serving sets one.
    : net::AbstractHttpURLConnection(url, NoResponse{}), context_(std::move(context)) {
    if (!context_) throw platform::NullPointerException("context");
    fileStore_ = context_->getFileStore();
    metadataStore_ = context_->getMetadataStore();
    instanceFollowRedirects_ = globalFollowRedirects_.load();
}

DurovoVezizConnection::~DurovoVezizConnection() = default;

platform::URL DurovoVezizConnection::createUrl(const std::shared_ptr<DurovoVezizContext>& context,
                                               const platform::URL& url) {
    // Going through the text drops whatever handler the given URL had; the new URL opens its
    // connections through CacheUrlHandler.
    return createUrl(context, url.toExternalForm());
}

platform::URL DurovoVezizConnection::createUrl(const std::shared_ptr<DurovoVezizContext>& context,
                                               const std::string& url) {
    return platform::URL(url, std::make_shared<CacheUrlHandler>(context));
}

void DurovoVezizConnection::setGlobalFollowRedirects(bool follow) { globalFollowRedirects_ = follow; }
bool DurovoVezizConnection::getGlobalFollowRedirects() { return globalFollowRedirects_.load(); }

namespace {

// The time limits that the context's properties set, parsed.
struct Timeouts {
    int64_t header = 0;
    int64_t lock = 0;
    int64_t direct = 0;
};

Timeouts parseTimeouts(const DurovoVezizContext& context) {
    Timeouts t;
    // The other two limits derive from this one. With only a header limit of 10000 set, the lock
    // limit is 40000 and the direct limit 10000, so a request waiting for the lock outlasts one
    // full header wait of its holder.
    t.header = positiveProperty(context, DurovoVezizConnection::HEADER_TIMEOUT_PROPERTY)
                   .value_or(DurovoVezizConnection::DEFAULT_HEADER_TIMEOUT_MILLIS);
    if (auto set = positiveProperty(context, DurovoVezizConnection::LOCK_TIMEOUT_PROPERTY)) t.lock = *set;
    else t.lock = t.header > INT64_MAX - 30000 ? INT64_MAX : t.header + 30000;
    t.direct = positiveProperty(context, DurovoVezizConnection::DIRECT_TIMEOUT_PROPERTY).value_or(t.header);
    return t;
}

// Every serving reads a limit: the last properties this thread parsed are
// kept with their stamp, parsed again only once a property has changed.
const Timeouts& timeouts(const DurovoVezizContext& context) {
    thread_local uint64_t stamp = 0;
    thread_local Timeouts kept;
    // The stamp before the properties: values newer than the stamp kept
    // are parsed again at the next look, never older ones kept as new.
    const uint64_t now = context.getPropertiesStamp();
    if (now != stamp) {
        kept = parseTimeouts(context);
        stamp = now;
    }
    // The reference is to this thread's own copy, which a later call may overwrite, so read the
    // field at once and do not keep the reference.
    return kept;
}

}  // namespace

int64_t DurovoVezizConnection::headerTimeoutMillis() const { return timeouts(*context_).header; }

int64_t DurovoVezizConnection::lockTimeoutMillis() const { return timeouts(*context_).lock; }

int32_t DurovoVezizConnection::directTimeoutMillis() const {
    // The limit is cut to what 32 bits hold: 3000000000 becomes 2147483647 instead of wrapping to
    // a negative number.
    return static_cast<int32_t>(std::min<int64_t>(timeouts(*context_).direct, std::numeric_limits<int32_t>::max()));
}

std::shared_ptr<KelvraFileStore> DurovoVezizConnection::kelvraFileStore() const {
    // Null when the context's file store is of another kind, or when there is none.
    return std::dynamic_pointer_cast<KelvraFileStore>(fileStore_);
}

// ---- connect

void DurovoVezizConnection::connect() {
    // A second call does nothing until disconnect() clears the mark, so getInputStream can call
    // connect() freely.
    if (connected_) return;
    const std::string method = request_->getRequestMethod().value_or("GET");
    if (method != "GET" && method != "HEAD") {
        LOG4CXX_DEBUG(logger(), "Refusing " << method << " of " << url_.toExternalForm());
        // A refused method still counts as connected: the caller reads a 501, and neither a lock
        // nor doConnect is involved.
        response_ = std::make_shared<net::EndToEndHeaders>(501, std::string("Not Implemented"), std::nullopt);
        content_.reset();
        connected_ = true;
        return;
    }
    // Each round of the outer loop serves one URL, and a redirect starts another. The inner loop
    // looks at most twice: first with whatever hold acquireReadLock grants, then exclusively if
    // the shared look asked for it. In the exclusive look needsExclusiveHold() answers false,
    // which ends the loop.
    while (true) {
        const int64_t start = nowMillis();
        // The normalised text is the lock's key, so spellings of a URL that normalise alike wait
        // for one another.
        const std::string url = DurovoVezizUtil::normalizeUri(url_.toExternalForm());
        // One deadline covers both lock waits of a round. The time that the shared look itself
        // takes counts too, so the exclusive wait gets only what is left.
        const auto lockDeadline = platform::Deadline::after(lockTimeoutMillis());
        bool exclusive = false;
        lookingAgain_ = false;
        int64_t wait = 0;
        while (true) {
            bool locked = false;
            try {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      lockDeadline - std::chrono::steady_clock::now())
                                      .count();
                // A positive limit: zero would mean no limit at all.
                const int64_t limit = std::max<int64_t>(1, left);
                if (exclusive) {
                    locked = context_->acquireLock(url, limit);
                } else {
                    const auto hold = context_->acquireReadLock(url, limit);
                    locked = hold != DurovoVezizContext::LockHold::NONE;
                    // A read request may be granted exclusively straight away. This must be noted,
                    // since it decides which release is called below and spares the second look.
                    exclusive = hold == DurovoVezizContext::LockHold::EXCLUSIVE;
                }
            } catch (const platform::InterruptedException& e) {
                throw platform::InterruptedIOException(e.what());
            }
            if (!locked) {
                LOG4CXX_WARN(logger(), "Gave up waiting for the request lock of " << url);
                // Drops what a shared look or an earlier redirect round left behind, so that the
                // 504 does not go out with its body.
                clearServing();
                doGeneralErrorResponse("Timed out waiting for another request of " + url, 504);
                connected_ = true;
                return;
            }
            sharedLook_ = !exclusive;
            needsExclusive_ = false;
            // An interruption is held back until the lock is released. Thrown straight from the
            // handlers, it would skip the release and leave the URL locked for later requests.
            std::exception_ptr interrupted;
            try {
                requestedRanges_ = getRequestedRanges(*request_);
                // Cleared before every look, so only a redirect found by this one can start
                // another round.
                redirected_ = false;
                LOG4CXX_DEBUG(logger(), "Handling request " << describe(requestedRanges_) << " for " << url);
                auto selector = context_->getStrategySelector();
                strategy_ = selector ? selector->select(url, request_) : nullptr;
                wait = doConnect(url, start);
            } catch (const platform::InterruptedException& e) {
                interrupted = std::make_exception_ptr(platform::InterruptedIOException(e.what()));
            } catch (const platform::InterruptedIOException& e) {
                interrupted = std::make_exception_ptr(platform::InterruptedIOException(e.what()));
            } catch (const std::exception& e) {
                // Other failures do not leave connect(). The response stays as doConnect left it;
                // if there is none and no stream either, getInputStream throws an IOException with
                // the text "-1 null".
                LOG4CXX_WARN(logger(), "Unhandled exception in doConnect(): " << e.what());
            }
            // The release has to match the hold that was granted, not the one first asked for.
            if (exclusive) context_->releaseLock(url);
            else context_->releaseSharedLock(url);
            sharedLook_ = false;
            if (interrupted) std::rethrow_exception(interrupted);
            if (!needsExclusive_) break;
            LOG4CXX_DEBUG(logger(), "Request for " << url << " needs the exclusive lock");
            // The shared hold is already gone, and another request may change the stored files
            // before the exclusive one is granted. Nothing found so far can be relied on, so the
            // second look starts from empty state.
            clearServing();
            exclusive = true;
            lookingAgain_ = true;
            beforeExclusiveHold();
        }
        LOG4CXX_DEBUG(logger(), "Finished handling request for " << url);
        GlobalStats::addRequest();
        // Overhead is the elapsed time less the wait that doConnect reports: 500 ms with a wait of
        // 420 counts as 80. The system clock can be set back meanwhile, hence the floor of zero.
        GlobalStats::addOverhead(std::max<int64_t>(0, (nowMillis() - start) - wait));
        connected_ = true;
        // After a redirect the next round reads url_ again and starts a new lock deadline.
        if (!redirected_) return;
    }
}

// Under a shared hold this marks the request for a second look and answers true, and connect()
// acts on the mark once doConnect has returned. Under the exclusive hold it answers false and the
// caller may go on.
bool DurovoVezizConnection::needsExclusiveHold() {
    if (!sharedLook_) return false;
    needsExclusive_ = true;
    return true;
}

void DurovoVezizConnection::clearServing() {
    authoritativeSource_.reset();
    cachedMetadata_.reset();
    // -1 means that the size is not known.
    fileSize_ = -1;
    availableRanges_.clear();
    rangesToSchedule_.clear();
    schedule_.clear();
    entry_.reset();
    // The body is closed, not just dropped, because it may be an open stream on a stored file.
    closeQuietly(content_);
    response_.reset();
    partialHit_ = false;
    fullHit_ = false;
}

void DurovoVezizConnection::disconnect() {
    // With the mark cleared, the next connect() serves the request again from the start.
    connected_ = false;
    authoritativeSource_.reset();
    delegate_.reset();
}

std::shared_ptr<platform::OutputStream> DurovoVezizConnection::getOutputStream() {
    throw platform::UnsupportedOperationException("getOutputStream() is unsupported at this time.");
}

util::RangeSet DurovoVezizConnection::getRequestedRanges(const net::HttpHeaders& requestHeaders) {
    util::RangeSet set;
    if (auto range = requestHeaders.getHeader(std::string("Range"))) {
        try {
            set = net::HttpHeadersParser::parseRangeRequest(range);
        } catch (const std::exception&) {
            LOG4CXX_WARN(logger(), "Detected invalid Range value: " << *range);
            set.clear();
        }
    }
    // Asked of every request: the name is built once (it is too long to
    // live inside a string without a heap block).
    static const std::string scheduledRanges("X-Scheduled-Ranges");
    if (auto values = requestHeaders.headers(scheduledRanges)) {
        while (values->hasNext()) {
            const std::string value = values->next();
            try {
                util::RangeSet scheduled = net::HttpHeadersParser::parseRangeRequest(value);
                if (scheduled.isEmpty()) continue;
                set.add(scheduled);
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Exception parsing scheduled ranges: " << e.what());
            }
        }
    }
    if (set.getRangeCount() > 1) set.clear();
    if (set.isEmpty()) {
        set.clear();
        set.add(util::Range(int64_t{0}, true));
    }
    return set;
}

// ---- responses

void DurovoVezizConnection::doResponse(const util::RangeSet& ranges, int64_t fileSize,
                                       const std::shared_ptr<net::HttpHeaders>& headers,
                                       std::shared_ptr<platform::InputStream> body) {
    // The constrained set picks the status. For a file of 1000 bytes, 0-99 gives a 206 with "bytes
    // 0-99/1000" and a length of 100, while 0-999 is the whole file and gives a 200. An empty set
    // gives a 416. A size that is unknown or zero always ends in the 200 form.
    const util::RangeSet c = DurovoVezizUtil::constrainRangesToFileSize(ranges, fileSize);
    auto copyFields = [&](net::HttpHeaders& target) {
        if (!headers) return;
        for (int32_t i = 0;; ++i) {
            auto key = headers->getHeaderKey(i);
            if (!key) break;
            // Both fields describe the message they came with. They are worked out anew below for
            // the bytes really served, so the old values must not be copied.
            if (equalsIgnoreCase(*key, "Content-Range") || equalsIgnoreCase(*key, "Content-Length")) continue;
            target.addHeader(*key, headers->getHeader(i).value_or(""));
        }
    };
    // Only the stored set of the cached metadata is known to stay as it is.
    const bool stored = headers && cachedMetadata_ && headers.get() == cachedMetadata_->getHeaders().get();
    const auto answer = [&](int32_t code, int64_t from, int64_t to, const auto& build) {
        // A set that may still change is never remembered; its answer is built afresh each time.
        if (!stored) return build();
        if (auto kept = answerMemo.find(headers, code, fileSize, from, to)) return kept;
        // Later hits on this thread receive the same object, so it is made immutable before it is
        // kept.
        auto made = build()->getImmutable();
        answerMemo.keep(headers, code, fileSize, from, to, made);
        return made;
    };
    if (c.getRangeCount() == 1 && fileSize > 0) {
        const util::Range r = c.getFirst();
        if (!(r.getMin() == 0 && r.getMax() == fileSize - 1)) {
            const bool bounded = !r.isMinNegInf() && !r.isMaxPosInf();
            const auto build = [&]() -> std::shared_ptr<net::HttpHeaders> {
                auto response =
                    std::make_shared<net::EndToEndHeaders>(206, std::string("Partial Content"), std::nullopt);
                copyFields(*response);
                if (bounded) response->setHeader("Content-Length", std::to_string(r.size()));
                response->setHeader("Content-Range", "bytes " + std::to_string(r.getMin()) + "-" +
                                                         std::to_string(r.getMax()) + "/" + std::to_string(fileSize));
                return response;
            };
            // The two ends are part of the memo's key, so a range with an open end goes around it.
            response_ = bounded ? answer(206, r.getMin(), r.getMax(), build) : build();
            content_ = body ? std::make_shared<io::RangeInputStream>(body, r) : nullptr;
            return;
        }
    }
    if (c.isEmpty() && fileSize > 0) {
        auto response = std::make_shared<net::EndToEndHeaders>(416, std::string("Invalid Range"), std::nullopt);
        response->setHeader("Content-Range", "bytes */" + std::to_string(fileSize));
        response_ = response;
        // This reply does not pass the body on, so it is closed here instead of staying open
        // unread.
        closeQuietly(body);
        content_.reset();
        return;
    }
    // The zeros only fill the key: a 206 for bytes 0-0 has the same ends but another code, so the
    // two cannot be confused.
    response_ = answer(200, 0, 0, [&]() -> std::shared_ptr<net::HttpHeaders> {
        auto response = std::make_shared<net::EndToEndHeaders>(200, std::string("OK"), std::nullopt);
        // Every field line is kept, as in the 206 form: two Set-Cookie lines
        // are two cookies.
        copyFields(*response);
        // An empty file announces a length of 0; only an unknown size, -1, leaves the field out.
        if (fileSize >= 0) response->setHeader("Content-Length", std::to_string(fileSize));
        return response;
    });
    content_ = std::move(body);
}

void DurovoVezizConnection::doGeneralErrorResponse(const std::string& text, int32_t code) {
    // A code of -1 means that no status is known and becomes 500. Only the status line is set
    // here; getErrorStream makes the page from it on request.
    response_ = std::make_shared<net::EndToEndHeaders>(code == -1 ? 500 : code, DurovoVezizUtil::toReasonPhrase(text),
                                                       std::nullopt);
}

void DurovoVezizConnection::setSafeResponse(const net::HttpHeaders& origin, bool dropLength) {
    // The changes go into a copy, so the origin's own header set stays as it was.
    auto response = copyOf(origin);
    response->setResponseMessage(DurovoVezizUtil::toReasonPhrase(origin.getResponseMessage().value_or("")));
    if (dropLength) response->removeHeader("Content-Length");
    response_ = response;
}

std::shared_ptr<platform::InputStream> DurovoVezizConnection::getErrorStream() {
    // Does not connect by itself: before a serving there is no response, and the result is null,
    // as it is for codes below 400.
    if (!response_ || response_->getResponseCode() < 400) return nullptr;
    std::ostringstream page;
    page << "<html><h1>" << response_->getResponseCode() << " "
         << DurovoVezizUtil::escapeHtml(response_->getResponseMessage().value_or("")) << "</h1><p>"
         << "There was an error accessing <b>" << DurovoVezizUtil::escapeHtml(url_.toExternalForm()) << "</b></html>";
    return std::make_shared<platform::ByteArrayInputStream>(page.str());
}

std::shared_ptr<platform::InputStream> DurovoVezizConnection::getInputStream() {
    connect();
    std::shared_ptr<platform::InputStream> stream;
    // When a delegate is set, its stream is used and content_ is not looked at.
    if (delegate_) stream = delegate_->getInputStream();
    else stream = content_;
    if (!stream) {
        const int32_t code = response_ ? response_->getResponseCode() : -1;
        const std::string message =
            std::to_string(code) + " " + (response_ ? response_->getResponseMessage().value_or("null") : "null");
        // These statuses are complete without a body, so the caller gets an empty stream. Other
        // codes without a stream, even 200, end in an exception, with 404 and 410 told apart as
        // file not found.
        if (code == 302 || code == 303 || code == 304 || code == 307) stream = std::make_shared<EmptyBodyStream>();
        else if (code == 404 || code == 410) throw platform::FileNotFoundException(message);
        else throw platform::IOException(message);
    }
    std::shared_ptr<throttle::Throttle> throttle;
    // The throttle is made for the URI of the source, so a serving that has no source is not
    // slowed down.
    if (strategy_ && authoritativeSource_) {
        if (auto factory = strategy_->getThrottleFactory())
            throttle = factory->createClientThrottle(authoritativeSource_->getUri());
    }
    if (throttle) {
        LOG4CXX_DEBUG(logger(), "Imposing throttle of " << throttle->getMaxRate() << " on output");
        stream = std::make_shared<throttle::ThrottleInputStream>(stream, throttle);
    } else {
        LOG4CXX_DEBUG(logger(), "Not throttling client stream");
    }
    return std::make_shared<io::AutoCloseInputStream>(stream);
}

// ---- stored files

std::optional<DurovoVezizConnection::FileData> DurovoVezizConnection::getCachedFileData(
    const std::shared_ptr<store::FileStore>& fileStore, const std::shared_ptr<Metadata>& metadata) {
    if (!fileStore || !metadata || !metadata->getHeaders()) return std::nullopt;
    // Held over the look-up, the opening and the removal, so the entry removed after a failed open
    // is the one that was found.
    StoreLock sync(static_cast<store::ObjectStore<store::FileEntry>*>(fileStore.get()));
    // One look-up per stored URN gives the entry and the URN that holds it
    // (a test for the key and then a read of it would ask the store twice).
    FileData data;
    data.fileEntry = DurovoVezizUtil::findActiveEntry(fileStore, *metadata->getHeaders(), &data.urn);
    if (!data.fileEntry) return std::nullopt;
    try {
        data.inputStream = data.fileEntry->openStream();
        return data;
    } catch (const platform::IOException& e) {
        // An entry that cannot be opened is taken out so that later requests do not run into it
        // again. The caller sees a plain miss, even when the removal fails too.
        LOG4CXX_WARN(logger(), "Caught Exception on read, removing entry : urn=" << data.urn << ": " << e.what());
        try {
            fileStore->remove(data.urn, false);
        } catch (const std::exception& removal) {
            LOG4CXX_WARN(logger(), "Caught exception on remove :" << removal.what());
        }
        return std::nullopt;
    }
}

util::RangeSet DurovoVezizConnection::getAvailableBytes(const FileData& fileData) {
    util::RangeSet available;
    if (!fileData.fileEntry) return available;
    available = fileData.fileEntry->getAvailableBytes();
    const int64_t size = fileData.fileEntry->getFileSize();
    // An entry that reports no ranges but has a size is taken to be complete: a size of 1000 gives
    // 0-999.
    if (available.isEmpty() && size > 0) available.add(int64_t{0}, size - 1);
    return available;
}

// What is still to be fetched: 0-999 requested with 0-499 available leaves 500-999, and an empty
// result means that everything is already present.
util::RangeSet DurovoVezizConnection::getRangesToSchedule(const util::RangeSet& requested,
                                                          const util::RangeSet& available, int64_t fileSize) {
    util::RangeSet result = requested;
    // With an open end and no known size, the available bytes are not subtracted and the whole
    // request is scheduled again.
    if (fileSize == -1 && !result.isEmpty() && result.getFirst().isMaxPosInf()) {
        LOG4CXX_INFO(logger(), "No file size - reschedule: " << result.toString());
        return result;
    }
    result.remove(available);
    LOG4CXX_DEBUG(logger(), "Ranges to schedule: requested=" << requested.toString() << ":available="
                                                             << available.toString() << "(" << available.hashCode()
                                                             << ")" << ":rangesToSchedule=" << result.toString());
    return result;
}

}  // namespace durovoveziz
