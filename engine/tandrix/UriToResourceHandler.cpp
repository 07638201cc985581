#include "tandrix/UriToResourceHandler.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizUtil.h"
#include "durovoveziz/Metadata.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "io/AutoCloseInputStream.h"
#include "io/RafInputStream.h"
#include "io/RangeInputStream.h"
#include "io/TrackedInputStream.h"
#include "net/EndToEndHeaders.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "store/FileEntry.h"
#include "store/FileStore.h"
#include "tandrix/TandrixConfigHandler.h"
#include "util/NetUtil.h"
#include "util/RangeSet.h"

#include <cctype>
#include <vector>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.UriToResourceHandler");
    return l;
}

bool isSetCookie(const std::string& name) {
    return httpserver::HttpFields::equalsIgnoreCase(name, "Set-Cookie") ||
           httpserver::HttpFields::equalsIgnoreCase(name, "Set-Cookie2");
}

void closeQuietly(const std::shared_ptr<platform::InputStream>& in) {
    if (!in) return;
    try {
        in->close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Closing the stored stream failed: " << platform::describe(e));
    }
}

// An error answer that keeps the headers set so far (the peer reads
// X-Available-Ranges, Retry-After and Content-Range from it); only the
// headers describing the body are the error page's.
void sendErrorKeepingHeaders(httpserver::HttpRequest& request, httpserver::HttpResponse& response, int32_t code,
                             const std::string& reason) {
    for (const char* name : {"Content-Encoding", "Content-MD5", "Transfer-Encoding"}) response.removeHeader(name);
    if (code != 416) response.removeHeader("Content-Range");
    const std::string codeText = std::to_string(code);
    const std::string why = httpserver::HttpResponse::escapeHtml(reason);
    const std::string page = "<html>\n<head>\n<title>Error " + codeText + " " + why +
                             "</title>\n</head>\n<body>\n<h2>HTTP ERROR: " + codeText + "</h2><pre>" + why +
                             "</pre>\n</body>\n</html>\n";
    response.setStatus(code, reason);
    response.setHeader("Content-Type", "text/html; charset=UTF-8");
    response.setHeader("Cache-Control", "must-revalidate,no-cache,no-store");
    response.setContentLength(static_cast<int64_t>(page.size()));
    request.setHandled(true);
    if (request.getMethod() != "HEAD") response.getOutputStream().write(page);
}

// The file stream under the streams that only pass its bytes on unchanged:
// the automatic close and the open-stream count that a running download
// puts around each of its readers. None under any other stream (one that
// schedules, paces or changes the bytes), nor once a layer is closed.
const io::RafInputStream* fileStream(const platform::InputStream* in) {
    while (in) {
        if (const auto* stream = dynamic_cast<const io::RafInputStream*>(in)) return stream;
        if (const auto* autoClose = dynamic_cast<const io::AutoCloseInputStream*>(in)) {
            if (autoClose->isAutoClosed() || autoClose->isManuallyClosed()) return nullptr;
            in = autoClose->getIn().get();
        } else if (const auto* tracked = dynamic_cast<const io::TrackedInputStream*>(in)) {
            if (tracked->isClosed()) return nullptr;
            in = tracked->getIn().get();
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

// The descriptor of the file on disk that holds the range, when the stream
// reads a stored file (or a running download's file) whose bytes there are
// committed: they can then go to the socket without passing through this
// process. No hold otherwise (other streams, bytes still held in memory or
// not there yet): they are read.
io::Raf::HeldDescriptor storedFile(const std::shared_ptr<platform::InputStream>& in, const util::Range& range) {
    const io::RafInputStream* stream = fileStream(in.get());
    if (!stream || stream->getPos() != 0 || !stream->getRaf()) return {};
    return stream->getRaf()->committedFile(range.getMin(), range.size());
}

std::string describeResponse(const httpserver::HttpResponse& response) {
    std::string text = std::to_string(response.getStatus()) + " " + response.getReason();
    for (const auto& field : response.getFields().list()) text += "\r\n" + field.first + ": " + field.second;
    return text;
}

}  // namespace

UriToResourceHandler::RangeChoice UriToResourceHandler::chooseRange(const std::optional<std::string>& header) {
    RangeChoice choice{util::Range(0, true), std::nullopt};
    if (!header) return choice;
    try {
        const util::RangeSet ranges = net::HttpHeadersParser::parseRangeRequest(header);
        if (ranges.isEmpty()) {
            // A blank header is no Range at all.
            bool blank = true;
            for (char c : *header) blank = blank && static_cast<unsigned char>(c) <= ' ';
            if (!blank) throw platform::ParseException("No Ranges found", 0);
        } else if (ranges.getRangeCount() > 1) {
            const size_t comma = header->find(',');
            throw platform::ParseException("multi-part responses not supported",
                                           comma == std::string::npos ? -1 : static_cast<int32_t>(comma));
        } else {
            choice.range = ranges.getFirst();
        }
    } catch (const platform::ParseException& e) {
        choice.error = e.getMessage();
        choice.range = util::Range(0, true);
    }
    return choice;
}

std::optional<util::Range> UriToResourceHandler::applyFileSize(RangeChoice& choice, int64_t fileSize) {
    try {
        return net::HttpHeadersParser::applyFileSize(choice.range, fileSize);
    } catch (const platform::IllegalArgumentException& e) {
        // No file size resolves the range: the Range header was unusable
        // after all, and the whole file goes out.
        choice.error = e.getMessage();
        choice.range = util::Range(0, true);
        return net::HttpHeadersParser::applyFileSize(choice.range, fileSize);
    }
}

std::optional<std::string> UriToResourceHandler::readKey(const std::string& location, const std::string& encodedPath,
                                                         const std::optional<std::string>& query,
                                                         std::optional<std::string>* fixed) {
    const std::string marker = location + "/";
    const size_t at = encodedPath.find(marker);
    std::optional<std::string> key;
    if (at == std::string::npos || at + marker.size() >= encodedPath.size()) {
        key = query;
    } else {
        const std::string received = encodedPath.substr(at + marker.size());
        std::string repaired = util::NetUtil::fixWgetSlashCompressedUri(received);
        if (repaired != received && fixed) *fixed = received;
        // The server splits the query off the path; the key is the whole
        // text the peer put after the marker.
        if (query) repaired += "?" + *query;
        key = repaired;
    }
    if (key && key->empty()) return std::nullopt;
    return key;
}

UriToResourceHandler::UriToResourceHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                                           std::string locationInContext)
    : UriToResourceHandler(std::move(context), std::move(locationInContext), CounterLookup()) {}

UriToResourceHandler::UriToResourceHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                                           std::string locationInContext, CounterLookup lookup)
    : context_(std::move(context)), locationInContext_(std::move(locationInContext)), lookup_(std::move(lookup)) {
    if (!context_) throw platform::NullPointerException("context");
}

UriToResourceHandler::UploadCounter UriToResourceHandler::counter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sch_) return sch_;
    if (lookup_) {
        sch_ = lookup_();
    } else {
        std::shared_ptr<TandrixConfigHandler> status;
        try {
            status = std::any_cast<std::shared_ptr<TandrixConfigHandler>>(
                context_->getAttribute(TandrixConfigHandler::ATTRIBUTE_KEY));
        } catch (const std::bad_any_cast&) {
        }
        // The status page lives as long as the main server, which outlives
        // the peer server's requests.
        if (status) sch_ = [status](const std::string& ip, int64_t bytes) { status->addBytesByIp(ip, bytes); };
    }
    return sch_;
}

void UriToResourceHandler::updateIpToBytes(const std::string& ip, int64_t bytes) {
    // The handler's lock is let go before the counters' own is taken.
    UploadCounter sch = counter();
    if (!sch) {
        LOG4CXX_WARN(logger(), "Trying to access TandrixConfigHandler too early.");
        return;
    }
    sch(ip, bytes);
}

void UriToResourceHandler::handle(const std::string& pathInContext, const std::string&,
                                  httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    LOG4CXX_DEBUG(logger(), "I2R.handle: request=" << request.getRequestLine());
    if (pathInContext.compare(0, locationInContext_.size(), locationInContext_) != 0) return;
    if (pathInContext.size() > locationInContext_.size() &&
        std::isalnum(static_cast<unsigned char>(pathInContext[locationInContext_.size()])))
        return;
    const std::string& method = request.getMethod();
    if (method != "GET" && method != "HEAD") {
        response.sendError(405);
        return;
    }
    const bool head = method == "HEAD";

    RangeChoice choice = chooseRange(request.getHeader("Range"));

    std::optional<std::string> fixed;
    const auto key = readKey(locationInContext_, request.getPath(), request.getQuery(), &fixed);
    if (fixed) LOG4CXX_WARN(logger(), "Fixed corrupt URI: " << *fixed << " => " << key.value_or(""));
    if (!key) return;

    auto metadataStore = context_->getMetadataStore();
    auto fileStore = context_->getFileStore();
    if (!metadataStore || !fileStore) return;
    auto metadata = durovoveziz::DurovoVezizUtil::getMetadata(*key, metadataStore);
    if (!metadata) {
        LOG4CXX_DEBUG(logger(), "I2R.handle: METADATA MISS, uri=" << *key);
        return;
    }
    const std::shared_ptr<const net::EndToEndHeaders> headers = metadata->getHeaders();
    if (!headers) return;

    std::shared_ptr<store::FileEntry> entry;
    std::shared_ptr<platform::InputStream> in;
    util::RangeSet available;
    int64_t fileSize = -1;
    {
        // The store holds its monitor for each look-up itself; none is held
        // here, so readers wait neither for one another's stream nor for
        // the store's log line.
        entry = durovoveziz::DurovoVezizUtil::findActiveEntry(fileStore, *headers);
        if (!entry) {
            LOG4CXX_DEBUG(logger(), "I2R.handle: FileStore MISS, uri=" << *key);
            return;
        }
        in = entry->openStream();
    }
    // From here on the stream is closed on every way out.
    struct Close {
        std::shared_ptr<platform::InputStream>& in;
        ~Close() { closeQuietly(in); }
    } close{in};
    available = entry->getAvailableBytes();
    fileSize = entry->getFileSize();

    const int64_t storedSize = net::HttpHeadersParser(std::static_pointer_cast<const net::HttpHeaders>(headers))
                                   .getFileSize();
    if (fileSize != storedSize)
        LOG4CXX_WARN(logger(), "File size discrepency: fe=" << entry->toString() << ",cachedHeaders=" << headers->toString());

    for (int32_t i = 0; headers->containsHeader(i); ++i) {
        const auto name = headers->getHeaderKey(i);
        const auto value = headers->getHeader(i);
        if (!name || !value || isSetCookie(*name)) continue;
        try {
            if (httpserver::HttpFields::equalsIgnoreCase(*name, "Date")) response.removeHeader("Date");
            response.addHeader(*name, *value);
        } catch (const platform::IllegalArgumentException& e) {
            LOG4CXX_WARN(logger(), "Stored header left out: " << *name << ": " << e.getMessage());
        }
    }
    if (!available.isEmpty()) response.setHeader("X-Available-Ranges", "bytes " + available.toString());

    const std::optional<util::Range> r = applyFileSize(choice, fileSize);
    if (choice.error) response.setHeader("X-Range-Parse-Error", *choice.error);

    if (r && !available.contains(*r)) {
        response.setHeader("Retry-After", "0");
        sendErrorKeepingHeaders(request, response, 503, "Requested range outside available bytes");
        return;
    }
    if (!r && fileSize > 0) {
        response.setHeader("Content-Range", "bytes */" + std::to_string(fileSize));
        sendErrorKeepingHeaders(request, response, 416, "Invalid Range");
        return;
    }

    bool applyRange = true;
    if (fileSize < 0) {
        response.setStatus(200);
        response.removeHeader("Content-Length");
        response.removeHeader("Content-Range");
        applyRange = false;
    } else if (fileSize == 0) {
        response.setStatus(200);
        response.removeHeader("Content-Range");
        response.setContentLength(0);
    } else if (r->getMin() == 0 && r->getMax() == fileSize - 1) {
        response.setStatus(200);
        response.removeHeader("Content-Range");
        response.setContentLength(fileSize);
    } else {
        response.setStatus(206);
        response.setContentLength(r->size());
        // Both ends always: the range text writes a one-byte range as a
        // single number, which is no Content-Range.
        response.setHeader("Content-Range", "bytes " + std::to_string(r->getMin()) + "-" + std::to_string(r->getMax()) +
                                                "/" + std::to_string(fileSize));
    }

    if (head) {
        request.setHandled(true);
        response.commit();
        return;
    }

    std::shared_ptr<platform::InputStream> body = in;
    if (applyRange && r && !r->isMinNegInf()) body = std::make_shared<io::RangeInputStream>(in, r);
    const std::string client = request.getRemoteAddr();
    int64_t unbooked = 0;
    struct Book {
        UriToResourceHandler& handler;
        const std::string& client;
        int64_t& unbooked;
        ~Book() {
            if (unbooked <= 0) return;
            try {
                handler.updateIpToBytes(client, unbooked);
            } catch (const std::exception& e) {
                LOG4CXX_WARN(logger(), "Booking uploaded bytes failed: " << platform::describe(e));
            }
            unbooked = 0;
        }
    } book{*this, client, unbooked};
    try {
        auto& out = response.getOutputStream();
        const io::Raf::HeldDescriptor file =
            applyRange && r && !r->isMinNegInf() && !r->isMaxPosInf() ? storedFile(in, *r) : io::Raf::HeldDescriptor{};
        if (file.hold) {
            // The range is in the store (checked above): the kernel copies it
            // from the file to the socket, one booking batch at a time.
            LOG4CXX_DEBUG(logger(), "I2R.handle: response=" << describeResponse(response));
            request.setHandled(true);
            int64_t at = r->getMin();
            int64_t left = r->size();
            while (left > 0) {
                const int64_t n = std::min<int64_t>(left, SEND_STEP);
                response.sendFile(file.fd, at, n);
                at += n;
                left -= n;
                unbooked += n;
                if (unbooked > BOOKING_BATCH) {
                    updateIpToBytes(client, unbooked);
                    unbooked = 0;
                }
            }
            out.flush();
            return;
        }
        std::vector<uint8_t> buffer(BUFFER_SIZE);
        bool first = true;
        for (;;) {
            const int32_t n = body->read(buffer.data(), 0, BUFFER_SIZE);
            if (first) {
                first = false;
                LOG4CXX_DEBUG(logger(), "I2R.handle: response=" << describeResponse(response));
                request.setHandled(true);
            }
            if (n < 0) break;
            out.write(buffer.data(), 0, n);
            unbooked += n;
            if (unbooked > BOOKING_BATCH) {
                updateIpToBytes(client, unbooked);
                unbooked = 0;
            }
        }
        out.flush();
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(logger(), "Error reading content from cache. " << platform::describe(e));
        if (!response.isCommitted()) {
            response.sendError(500, "Error reading content from cache.");
            return;
        }
        // Part of the body is gone: ending the connection without the
        // response's end shows the peer it is cut, never complete.
        throw;
    }
}

}  // namespace tandrix
