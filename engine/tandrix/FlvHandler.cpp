#include "tandrix/FlvHandler.h"

#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "flv/FlmException.h"
#include "flv/FlmStreamReader.h"
#include "flv/FlvException.h"
#include "flv/FlvStreamReader.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "io/BetterFilterInputStream.h"
#include "io/FileRegionSource.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/CurlHttpURLConnection.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "tandrix/PageTargets.h"
#include "util/NetUtil.h"
#include "util/RangeSet.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger(FlvHandler::LOGGER_NAME);
    return l;
}

const boost::regex& canSeekPattern() {
    static const boost::regex p("/flvcanseek/(http://\\S+)\\s*", boost::regex::perl);
    return p;
}

// Group 3 is the fraction inside the value, so the file's URL is group 4: "/flvseekpct=12.5/"
// gives kind "pct", value "12.5" and group 3 ".5". The value can have no sign or exponent, and
// blanks after the URL are left out of it.
const boost::regex& seekPattern() {
    static const boost::regex p("/flvseek(ms|pos|pct)=(\\d+(\\.\\d+)?)/(http://\\S+)\\s*", boost::regex::perl);
    return p;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void closeQuietly(const std::shared_ptr<platform::InputStream>& in, const char* message = "Caught exception closing input") {
    if (!in) return;
    try {
        in->close();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), message << ": " << platform::describe(e));
    }
}

// Lets go of a body connection nobody will read.
void dropBody(const std::shared_ptr<platform::HttpURLConnection>& connection) noexcept {
    if (!connection) return;
    try {
        closeQuietly(connection->getInputStream());
    } catch (...) {
    }
    try {
        connection->disconnect();
    } catch (...) {
    }
}

// Owns a body connection until the handler takes it; drops it on every
// other way out.
class BodyHold {
public:
    BodyHold() = default;
    explicit BodyHold(std::shared_ptr<platform::HttpURLConnection> c) : c_(std::move(c)) {}
    ~BodyHold() { dropBody(c_); }
    // Not copyable: two holders of one connection would let the first to go cut it under the
    // other.
    BodyHold(const BodyHold&) = delete;
    BodyHold& operator=(const BodyHold&) = delete;
    std::shared_ptr<platform::HttpURLConnection> release() { return std::exchange(c_, nullptr); }
    // The new connection is in place before the old one is dropped. On an empty holder this does
    // nothing, so repeated resets are harmless.
    void reset(std::shared_ptr<platform::HttpURLConnection> c = nullptr) { dropBody(std::exchange(c_, std::move(c))); }

private:
    std::shared_ptr<platform::HttpURLConnection> c_;
};

// The first connection's body as getFlvPreamble reads it: its close leaves
// the connection open, for the handler to close once the answer's head is
// out (closing a connection the server is still sending on costs more than
// the reading did).
class KeptOpenInputStream : public io::BetterFilterInputStream {
public:
    explicit KeptOpenInputStream(std::shared_ptr<platform::InputStream> in) : BetterFilterInputStream(std::move(in)) {}
    void close() override {}
};

void sendText(httpserver::HttpRequest& request, httpserver::HttpResponse& response, const std::string& text) {
    response.setStatus(200);
    response.setContentLength(static_cast<int64_t>(text.size()));
    response.setHeader("Content-Type", "text/plain");
    request.setHandled(true);
    response.getOutputStream().write(reinterpret_cast<const uint8_t*>(text.data()), 0,
                                     static_cast<int32_t>(text.size()));
}

// floor(v) as a signed 64-bit number, saturated.
int64_t floorToLong(double v) {
    if (std::isnan(v)) return 0;
    double f = std::floor(v);
    if (f >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (f <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
}

bool isRedirect(int32_t status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Asks the index for the seekable position that belongs to v. It returns nothing when the index is
// refused, cannot be opened, does not answer 200 or names no position; handle treats all of these
// alike. started, if given, is a request for the index already under way.
std::optional<FlvHandler::IndexPosition> FlvHandler::seekIndex(const std::string& indexUri, const std::string& kind,
                                                               double v,
                                                               std::shared_ptr<platform::HttpURLConnection> started) {
    LOG4CXX_DEBUG(logger(), "Attempting to obtain metadata from " << indexUri);
    std::shared_ptr<platform::HttpURLConnection> index;
    std::string refusal;
    try {
        index = openDirect(indexUri, "GET", nullptr, &refusal, std::move(started));
    } catch (const platform::IOException& e) {
        LOG4CXX_DEBUG(logger(), "Failed to obtain metadata from " << indexUri << ": " << platform::describe(e));
    }
    if (!index || index->getResponseCode() != 200) {
        LOG4CXX_DEBUG(logger(), "Failed to obtain metadata from " << indexUri << (refusal.empty() ? "" : ": ")
                                                                  << refusal);
        if (index) index->disconnect();
        return std::nullopt;
    }
    std::optional<flv::FlvSeekablePosition> position;
    int64_t size = -1;
    try {
        flv::FlmStreamReader reader(index->getInputStream());
        // The inner try lets a failed header or lookup still reach reader.close(); position then
        // stays empty.
        try {
            const auto& header = reader.getStreamHeader();
            // The position of the first tag that is not metadata, handed back as the expected size
            // of the preamble.
            size = header.firstNonMetaPos;
            // A percentage becomes a time: 25 with a totalTime of 80000 gives 20000. From here on
            // "pct" and "ms" take the same lookup.
            if (kind == "pct") v = v * 0.01 * header.totalTime;
            const int64_t target = floorToLong(v);
            position = kind == "pos" ? reader.getSeekablePositionByPosition(target)
                                     : reader.getSeekablePositionByTimestamp(target);
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger(), "Caught exception looking for seekable position: " << platform::describe(e));
        }
        reader.close();
    } catch (const platform::IOException& e) {
        LOG4CXX_DEBUG(logger(), "Caught exception looking for seekable position: " << platform::describe(e));
    }
    index->disconnect();
    if (!position) return std::nullopt;
    LOG4CXX_DEBUG(logger(), "Found seekpos " << position->getPos());
    return IndexPosition{position->getPos(), size};
}

FlvHandler::FlvHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context, std::string version)
    : context_(std::move(context)), version_(std::move(version)) {
    if (!context_) throw platform::NullPointerException("DurovoVezizContext must be provided");
}

// The ending is compared with its case: "a.flv" gives "a.flm", while "a.FLV" gives "a.FLV.flm".
std::string FlvHandler::getFlvMetaUriString(const std::string& flvUri) {
    if (flvUri.size() >= 4 && flvUri.compare(flvUri.size() - 4, 4, ".flv") == 0)
        return flvUri.substr(0, flvUri.size() - 4) + ".flm";
    return flvUri + ".flm";
}

// Gives the first range of the header, or nothing when the header is missing, empty or yields an
// empty set. A malformed header throws, which handle answers with 400.
std::optional<util::Range> FlvHandler::getRequestedRange(const httpserver::HttpRequest& request) {
    auto value = request.getHeader("Range");
    if (!value || value->empty()) return std::nullopt;
    util::RangeSet ranges;
    try {
        ranges = net::HttpHeadersParser::parseRangeRequest(value);
    } catch (const platform::ParseException&) {
        throw platform::ParseException("Invalid Range header: " + *value, -1);
    }
    if (ranges.isEmpty()) return std::nullopt;
    return ranges.getFirst();
}

// Headers that belong to one connection or to this request's own framing stay behind. So does
// Range, since the player counts it from the seek point and openCached sets the real one, and so
// do those PageTargets counts as credentials. Names are compared without regard to case.
bool FlvHandler::isPassedOnRequestHeader(const std::string& name) {
    static const char* const never[] = {"Host", "Range", "Connection", "Keep-Alive", "TE", "Trailer",
                                        "Transfer-Encoding", "Upgrade", "Content-Length"};
    for (const char* n : never)
        if (equalsIgnoreCase(name, n)) return false;
    return !PageTargets::isCredentialHeader(name);
}

void FlvHandler::copyRequestHeaders(const httpserver::HttpRequest& request, platform::HttpURLConnection& connection) {
    for (const auto& [name, value] : request.getFields().list())
        if (isPassedOnRequestHeader(name)) connection.addRequestProperty(name, value);
}

FlvHandler::HeaderList FlvHandler::passedOnRequestHeaders(const httpserver::HttpRequest& request) {
    HeaderList out;
    for (const auto& [name, value] : request.getFields().list())
        if (isPassedOnRequestHeader(name)) out.emplace_back(name, value);
    return out;
}

// Opens the body through the cache from seekPos to the end. Position 0 sends no Range header, so
// the whole file is asked for. Redirects are not followed; such an answer reaches handle as a
// status other than 200 or 206.
std::shared_ptr<platform::HttpURLConnection> FlvHandler::openCached(
    const std::shared_ptr<durovoveziz::DurovoVezizContext>& context, const std::string& fileUri,
    const HeaderList& headers, int64_t seekPos) {
    auto opened = durovoveziz::DurovoVezizConnection::createUrl(context, fileUri).openConnection();
    auto cached = std::dynamic_pointer_cast<platform::HttpURLConnection>(opened);
    if (!cached) throw platform::IllegalStateException("The cache gave no HTTP connection");
    cached->setInstanceFollowRedirects(false);
    for (const auto& [name, value] : headers) cached->addRequestProperty(name, value);
    if (seekPos > 0) cached->setRequestProperty("Range", "bytes=" + std::to_string(seekPos) + "-");
    cached->connect();
    return cached;
}

void FlvHandler::copyResponseHeaders(httpserver::HttpResponse& response, platform::HttpURLConnection& connection) {
    // The list ends where both key and value are missing. An entry with only one of them, such as
    // a status line without a name, is passed over.
    for (int32_t i = 0;; ++i) {
        auto key = connection.getHeaderFieldKey(i);
        auto value = connection.getHeaderField(i);
        if (!key && !value) break;
        if (!key || !value) continue;
        // The length is left out because handle sets its own for preamble plus body. The transfer
        // and connection headers describe the upstream connection only, and cookies are not handed
        // to the player.
        if (equalsIgnoreCase(*key, "Content-Length") || equalsIgnoreCase(*key, "Set-Cookie") ||
            equalsIgnoreCase(*key, "Set-Cookie2") || equalsIgnoreCase(*key, "Transfer-Encoding") ||
            equalsIgnoreCase(*key, "Connection") || equalsIgnoreCase(*key, "Keep-Alive"))
            continue;
        response.addHeader(*key, *value);
    }
}

// Gives -1 for a missing or empty header. The whole value must be a number, so "12x" throws rather
// than counting as 12.
int64_t FlvHandler::getContentLength(platform::HttpURLConnection& connection) {
    auto value = connection.getHeaderField("Content-Length");
    if (!value || value->empty()) return -1;
    int64_t length = 0;
    auto [at, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc() || at != value->data() + value->size())
        throw platform::NumberFormatException("For input string: \"" + *value + "\"");
    return length;
}

// Collects the file header and, when size is not -1, the metadata tags that directly follow it.
// Size -1 stands for playing from the start: the header alone is enough then, because the body
// begins right behind it and brings the tags itself.
std::vector<uint8_t> FlvHandler::getFlvPreamble(const std::shared_ptr<platform::InputStream>& in, int64_t size,
                                                int64_t maxPreamble) {
    if (size < -1) throw platform::IllegalArgumentException("Negative initial size: " + std::to_string(size));
    std::vector<uint8_t> out;
    // The index names the size; it only sizes the first buffer.
    out.reserve(static_cast<size_t>(size == -1 ? 9 : std::min<int64_t>(size, MAX_INITIAL_PREAMBLE_BUFFER)));
    flv::FlvStreamReader reader(in);
    const auto& header = reader.getStreamHeader();
    out.insert(out.end(), header.getBytes().begin(), header.getBytes().end());
    if (size != -1) {
        while (auto tag = reader.getNextTagHeader()) {
            if (tag->getTagType() != flv::FlvTagType::META) break;
            // Checked before a tag is copied, so its declared length cannot make the buffer
            // outgrow the limit. With a limit of 600 and 13 bytes held, a tag of 11 + 500 makes
            // 524 and passes; a next one of 11 + 100 would make 635 and throws.
            if (static_cast<int64_t>(out.size()) + tag->getSize() + tag->getTagBodyLength() > maxPreamble)
                throw flv::FlvException("Could not get FLV preamble");
            out.insert(out.end(), tag->getBuf(), tag->getBuf() + tag->getSize());
            auto body = reader.getTagBodyStream();
            uint8_t buf[128];
            try {
                for (int32_t n; (n = body->read(buf, 0, sizeof buf)) >= 0;) out.insert(out.end(), buf, buf + n);
            } catch (const platform::IOException&) {
                throw flv::FlvException("Caught exception reading tag body stream", std::current_exception());
            }
        }
    }
    closeQuietly(in, "Caught exception closing FLV input");
    return out;
}

// Prepares a request without waiting for its answer. A refused address gives null with the reason
// in *refusal, which must therefore not be null. With the curl connection the request is also set
// going here; any other kind connects in openDirect.
std::shared_ptr<platform::HttpURLConnection> FlvHandler::startDirect(const std::string& url, const std::string& method,
                                                                      const HeaderList* headers, std::string* refusal,
                                                                      size_t receiveBytes) {
    if (auto why = PageTargets::refusal(url)) {
        *refusal = *why;
        return nullptr;
    }
    auto opened = platform::URL(url).openConnection();
    auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(opened);
    if (!http) throw platform::MalformedURLException("not an http URL: " + url);
    http->setRequestMethod(method);
    // Redirects are left to openDirect, which sends each new address through the refusal check
    // above.
    http->setInstanceFollowRedirects(false);
    if (headers)
        for (const auto& [name, value] : *headers) http->addRequestProperty(name, value);
    // The receive buffer size is given before the connection starts.
    if (auto* curl = dynamic_cast<platform::CurlHttpURLConnection*>(http.get())) {
        if (receiveBytes > 0) curl->setReceiveBufferBytes(receiveBytes);
        curl->startConnect();
    }
    return http;
}

// Follows redirects by hand, up to MAX_REDIRECTS, and returns the first answer that is not one.
// started replaces only the first request; startDirect has checked its address already. A refused
// redirect target gives null, just as a refused first address does.
std::shared_ptr<platform::HttpURLConnection> FlvHandler::openDirect(const std::string& url, const std::string& method,
                                                                     const HeaderList* headers, std::string* refusal,
                                                                     std::shared_ptr<platform::HttpURLConnection> started,
                                                                     size_t receiveBytes) {
    std::string current = url;
    for (int32_t hop = 0;; ++hop) {
        std::shared_ptr<platform::HttpURLConnection> http =
            hop == 0 && started ? std::move(started) : startDirect(current, method, headers, refusal, receiveBytes);
        if (!http) return nullptr;
        http->connect();
        const int32_t status = http->getResponseCode();
        auto location = http->getHeaderField("Location");
        // At the limit, or without a Location, the redirect itself is returned, and the callers
        // turn it down for not being 200.
        if (!isRedirect(status) || !location || hop >= MAX_REDIRECTS) return http;
        // Location may be relative, so it is resolved against the address that sent it, not the
        // first one.
        current = platform::URL(platform::URL(current), *location).toExternalForm();
        http->disconnect();
    }
}

void FlvHandler::handle(const std::string& pathInContext, const std::string&, httpserver::HttpRequest& request,
                        httpserver::HttpResponse& response) {
    response.removeHeader("Date");
    response.removeHeader("Connection");
    response.removeHeader("Server");
    auto refuse = [&](int32_t code, const std::string& reason) { response.sendError(code, reason); };

    const std::string path = ::util::NetUtil::fixWgetSlashCompressedUri(pathInContext);
    bool canSeek = false;
    std::string kind, value, fileUri;
    boost::smatch m;
    if (boost::regex_match(path, m, canSeekPattern())) {
        canSeek = true;
        kind = "pct";
        value = "0.0";
        fileUri = m[1].str();
    } else if (boost::regex_match(path, m, seekPattern())) {
        kind = m[1].str();
        value = m[2].str();
        fileUri = m[4].str();
    } else {
        refuse(400, "Bad FLV seek request");
        return;
    }
    const std::string indexUri = getFlvMetaUriString(fileUri);

    double v = 0;
    {
        auto [at, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if ((ec != std::errc() && ec != std::errc::result_out_of_range) || at != value.data() + value.size()) {
            refuse(400, "Invalid FLV seek value " + value);
            return;
        }
        if (ec == std::errc::result_out_of_range) v = std::numeric_limits<double>::infinity();
    }
    if (kind == "pct" && v > 100) {
        refuse(400, "FLV seek percentage must be between 0 and 100");
        return;
    }
    try {
        platform::URL parsed(fileUri);
    } catch (const std::exception&) {
        refuse(400, "Invalid FLV URI " + fileUri);
        return;
    }
    try {
        platform::URL parsed(indexUri);
    } catch (const std::exception&) {
        refuse(400, "Unable to create FLV meta URI " + indexUri);
        return;
    }
    if (auto why = PageTargets::refusal(fileUri)) {
        LOG4CXX_INFO(logger(), "FLV URI refused: " << *why);
        refuse(403, "FLV URI not allowed");
        return;
    }

    std::optional<util::Range> range;
    try {
        range = getRequestedRange(request);
    } catch (const platform::ParseException& e) {
        refuse(400, "Invalid Range header");
        return;
    }
    if (range) {
        // Taken relative to the seek point: only a plain start position
        // means anything there.
        if (range->isMinNegInf() || range->getMin() < 0) {
            refuse(400, "Invalid Range header");
            return;
        }
        LOG4CXX_DEBUG(logger(), "Client requested range " << range->toString());
    }

    int64_t seekPos = 0;
    int64_t size = -1;
    if (canSeek) {
        auto found = seekIndex(indexUri, kind, v);
        if (!found) {
            sendText(request, response, "canSeek=false\r\n");
            return;
        }
        sendText(request, response, "canSeek=true\r\n");
        return;
    }

    // The index and the first file connection do not depend on each other:
    // the index's request goes out first, as everything after waits on its
    // answer, then the file's, and while the servers work on them this
    // thread reads the index and then, without a player range, asks the
    // cache for the body from the position the index named; only then does
    // it wait for the file's answer. Nothing is handed to another
    // thread. What is answered is decided in the old order all the same: an
    // index that names no position answers before anything the file
    // connection found, and that connection is then dropped; a first
    // connection that does not serve the seek answers before anything the
    // cache said (a failure to ask it included), and the body's connection
    // is then dropped.
    const HeaderList passedOn = passedOnRequestHeaders(request);
    std::shared_ptr<platform::HttpURLConnection> indexStarted;
    if (v > 0) {
        try {
            std::string ignored;
            indexStarted = startDirect(indexUri, "GET", nullptr, &ignored);
        } catch (...) {
            // Asked again, and answered, in its turn.
        }
    }
    std::string refusal;
    std::shared_ptr<platform::HttpURLConnection> started;
    std::exception_ptr firstError;
    try {
        started = startDirect(fileUri, request.getMethod(), &passedOn, &refusal, PREAMBLE_RECEIVE_BYTES);
    } catch (...) {
        firstError = std::current_exception();
    }
    auto dropStarted = [&started] {
        if (started) started->disconnect();
    };
    BodyHold early;
    std::exception_ptr earlyError;
    int64_t earlyFrom = -1;
    if (v > 0) {
        std::optional<IndexPosition> found;
        try {
            found = seekIndex(indexUri, kind, v, std::move(indexStarted));
        } catch (...) {
            dropStarted();
            throw;
        }
        if (!found) {
            dropStarted();
            response.sendRedirect(fileUri);
            request.setHandled(true);
            return;
        }
        seekPos = found->seekPos;
        size = found->size;
        if (!range && seekPos > 0) {
            earlyFrom = seekPos;
            try {
                early.reset(openCached(context_, fileUri, passedOn, seekPos));
            } catch (...) {
                earlyError = std::current_exception();
            }
        }
    }

    // The first file connection: length, preamble and the file's headers.
    std::shared_ptr<platform::HttpURLConnection> first;
    if (started) {
        try {
            first = openDirect(fileUri, request.getMethod(), &passedOn, &refusal, std::move(started),
                               PREAMBLE_RECEIVE_BYTES);
        } catch (...) {
            firstError = std::current_exception();
        }
    }
    LOG4CXX_DEBUG(logger(), "Using seekpos " << seekPos);
    if (firstError) std::rethrow_exception(firstError);
    if (!first) {
        LOG4CXX_INFO(logger(), "FLV URI refused: " << refusal);
        refuse(403, "FLV URI not allowed");
        return;
    }
    const int32_t firstStatus = first->getResponseCode();
    if (firstStatus != 200) {
        LOG4CXX_DEBUG(logger(), "Got invalid response code for " << fileUri << ": " << firstStatus);
        refuse(firstStatus, first->getResponseMessage().value_or(httpserver::HttpResponse::defaultReason(firstStatus)));
        first->disconnect();
        return;
    }
    const int64_t fileLength = getContentLength(*first);
    std::shared_ptr<platform::InputStream> firstBody;
    if (fileLength <= 0) {
        LOG4CXX_DEBUG(logger(), "500: Authority FLV URI has unknown Content-Length");
        refuse(500, "Authority FLV URI has unknown Content-Length");
        first->disconnect();
        return;
    }
    std::vector<uint8_t> preamble;
    try {
        firstBody = first->getInputStream();
        preamble = getFlvPreamble(std::make_shared<KeptOpenInputStream>(firstBody), size,
                                  platform::SystemProperties::getLong(MAX_PREAMBLE_PROPERTY, DEFAULT_MAX_PREAMBLE));
    } catch (const platform::IOException& e) {
        LOG4CXX_DEBUG(logger(), "Could not get preamble input stream: " << platform::describe(e));
        closeQuietly(firstBody);
        first->disconnect();
        refuse(500, "Could not obtain preamble from " + fileUri);
        return;
    } catch (const flv::FlvException& e) {
        LOG4CXX_DEBUG(logger(), "500: Could not obtain FLV preamble from " << fileUri << " due to " << e.getMessage());
        closeQuietly(firstBody);
        first->disconnect();
        refuse(500, "Could not obtain FLV preamble from " + fileUri + " due to " + e.getMessage());
        return;
    }
    copyResponseHeaders(response, *first);
    // Closed (with its body) once the answer's head and preamble are out,
    // or on any way out before that.
    BodyHold firstHold(std::move(first));
    LOG4CXX_DEBUG(logger(), "FLV preamble is " << preamble.size() << " bytes");

    const int64_t p = static_cast<int64_t>(preamble.size());
    int64_t upstream, total;
    int32_t status;
    bool sendPreamble;
    if (range) {
        seekPos = range->getMin() > fileLength - seekPos ? fileLength : seekPos + range->getMin();
        upstream = fileLength - seekPos;
        total = upstream;
        status = 206;
        sendPreamble = false;
    } else {
        if (seekPos == 0) seekPos = p;
        upstream = fileLength - seekPos;
        total = upstream > std::numeric_limits<int64_t>::max() - p ? std::numeric_limits<int64_t>::max()
                                                                    : p + upstream;
        status = 200;
        sendPreamble = true;
    }
    LOG4CXX_DEBUG(logger(), "New Content-Length will be " << total);
    if (seekPos > fileLength - 1) {
        refuse(400, "Seek position larger than the file size");
        return;
    }

    // The second: the body through the cache, unless it was asked for
    // already from this very position.
    std::shared_ptr<platform::HttpURLConnection> cached;
    if (earlyFrom == seekPos) {
        if (earlyError) std::rethrow_exception(earlyError);
        cached = early.release();
    }
    if (!cached) {
        early.reset();
        cached = openCached(context_, fileUri, passedOn, seekPos);
    }
    const int32_t cachedStatus = cached->getResponseCode();
    if (cachedStatus != 200 && cachedStatus != 206) {
        try {
            closeQuietly(cached->getInputStream());
        } catch (const std::exception&) {
        }
        response.sendError(cachedStatus,
                           cached->getResponseMessage().value_or(httpserver::HttpResponse::defaultReason(cachedStatus)));
        return;
    }
    std::shared_ptr<platform::InputStream> body = cached->getInputStream();
    const int64_t received = getContentLength(*cached);
    if (received != upstream) {
        LOG4CXX_DEBUG(logger(), "Authority FLV uri did not honor our range request");
        if (received != fileLength) LOG4CXX_DEBUG(logger(), "Received unexpected Content-Length " << received);
        sendPreamble = false;
        total = fileLength;
        status = 200;
    }
    response.setContentLength(total);
    response.addHeader("Cache-Control", "no-cache");
    LOG4CXX_DEBUG(logger(), "Setting status to " << status);
    response.setStatus(status);
    request.setHandled(true);

    auto& out = response.getOutputStream();
    int64_t written = 0;
    bool failed = false;
    auto readFailed = [&](const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Caught exception reading from input stream, closing output: " << platform::describe(e));
        failed = true;
    };
    auto writeFailed = [&](const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Caught exception writing to output: " << platform::describe(e));
        failed = true;
    };
    if (sendPreamble) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(p, total));
        try {
            out.write(preamble.data(), 0, n);
            written += n;
        } catch (const std::exception& e) {
            writeFailed(e);
        }
    }
    // The head and the preamble leave now, ahead of the body and of taking
    // its file region (which closes the cache's stream and checks the
    // file): the player's first byte waits for nothing after the answer is
    // known. A failed write still lets the region be taken as before; it
    // only stops the body.
    bool flushFailed = false;
    if (!failed) {
        try {
            out.flush();
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger(), "Caught exception writing to output: " << platform::describe(e));
            flushFailed = true;
        }
    }
    // A body that lies complete in the cache's file goes from the page cache
    // to the socket.
    std::optional<io::FileRegionSource::Region> region;
    if (!failed && written < total) {
        if (auto* source = dynamic_cast<io::FileRegionSource*>(body.get())) {
            try {
                region = source->takeFileRegion();
            } catch (const std::exception& e) {
                readFailed(e);
            }
        }
    }
    if (flushFailed) failed = true;
    // Then the first connection is let go: a body sent from the file puts
    // its lead into the socket first, so that the close is made while the
    // player takes in what is queued rather than in front of it.
    if (!region || failed) firstHold.reset();
    if (region && !failed) {
        region->narrow(0, total - written);
        try {
            const int64_t lead = std::min<int64_t>(region->length(), FIRST_CONNECTION_CLOSE_AFTER);
            response.sendFile(region->fd(), region->offset(), lead);
            written += lead;
            firstHold.reset();
            if (lead < region->length()) {
                response.sendFile(region->fd(), region->offset() + lead, region->length() - lead);
                written += region->length() - lead;
            }
        } catch (const std::exception& e) {
            writeFailed(e);
        }
        firstHold.reset();
    }
    // Left uninitialised: zeroing it cost more than a seek's own work, and
    // only bytes a read has put there are written out.
    std::unique_ptr<uint8_t[]> buf;
    while (!failed && written < total) {
        if (!buf) buf.reset(new uint8_t[BUFFER_SIZE]);
        int32_t n;
        try {
            n = body->read(buf.get(), 0, static_cast<int32_t>(std::min<int64_t>(BUFFER_SIZE, total - written)));
        } catch (const std::exception& e) {
            readFailed(e);
            break;
        }
        if (n < 0) break;
        try {
            out.write(buf.get(), 0, n);
        } catch (const std::exception& e) {
            writeFailed(e);
            break;
        }
        written += n;
    }
    try {
        out.flush();
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Caught exception closing output: " << platform::describe(e));
    }
    closeQuietly(body);
}

}  // namespace tandrix
