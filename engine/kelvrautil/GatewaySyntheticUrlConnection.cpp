/*
 * Turns one gateway answer into an HTTP response whose body comes from memory. The handler fetches
 * the answer under its monitor and hands it to a new connection, which must leave it unchanged
 * because a kept answer is shared by later connections. connect() therefore works on a copy: it
 * decodes the inline bytes, cuts the requested range to the file size and then to those bytes, and
 * either edits the copy or replaces it through errorResponse. The stream is built from firstBytes_
 * as connect() leaves it, so getInputStream connects first when that has not been done.
 */
#include "kelvrautil/GatewaySyntheticUrlConnection.h"

#include "net/HttpHeadersImpl.h"
#include "net/HttpHeadersParser.h"
#include "platform/ByteArrayInputStream.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "util/Base32.h"
#include "util/RangeSet.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace kelvrautil {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.kelvrautil.GatewaySyntheticUrlConnection");
    return l;
}

// A value of blanks alone comes out empty, which connect() treats like an absent header. Past that
// check some other character exists, so the second search cannot fail.
std::string trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Only s is lowered, so the prefix has to be given in lower case. A string shorter than the prefix
// does not match.
bool startsWithIgnoreCase(const std::string& s, const char* prefix) {
    for (size_t i = 0; prefix[i]; ++i) {
        if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

GatewaySyntheticUrlConnection::GatewayStreamHandler::GatewayStreamHandler(std::string gatewayBase,
                                                                          std::string authorityUrl)
    : gatewayBase_(std::move(gatewayBase)), authorityUrl_(std::move(authorityUrl)) {}

std::string GatewaySyntheticUrlConnection::GatewayStreamHandler::gatewayRequestUrl(const std::string& gatewayBase,
                                                                                   const std::string& authorityUrl) {
    // The gateway protocol wants the authority URL as it stands: only the
    // fragment goes, and only bytes no URL may hold are escaped.
    std::string out = gatewayBase;
    const std::string authority = authorityUrl.substr(0, authorityUrl.find('#'));
    static const char* const HEX = "0123456789ABCDEF";
    for (unsigned char c : authority) {
        // A space becomes %20 and the byte 0xE9 becomes %E9. A "%" is copied as it is, so an
        // escape already in the authority URL is not escaped twice.
        if (c <= 0x20 || c >= 0x7F) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // The joined text is tested, so an empty base passes when the authority URL itself is http or
    // https.
    if (!startsWithIgnoreCase(out, "http://") && !startsWithIgnoreCase(out, "https://"))
        throw platform::MalformedURLException("Gateway URL is not http or https: " + out);
    return out;
}

std::shared_ptr<platform::URLConnection> GatewaySyntheticUrlConnection::GatewayStreamHandler::openConnection(
    const platform::URL& url) {
    std::shared_ptr<net::HttpHeadersImpl> answer;
    {
        // The lock is held through the fetch, so connections opened at the same time wait and then
        // share a kept answer instead of asking the gateway again.
        platform::Synchronized sync(monitor_);
        answer = gatewayResponse_;
        if (!answer) {
            const platform::URL gateway(gatewayRequestUrl(gatewayBase_, authorityUrl_));
            auto c = gateway.openConnection();
            auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(c);
            if (http) http->setInstanceFollowRedirects(true);
            auto in = c->getInputStream();
            answer = std::make_shared<net::HttpHeadersImpl>();
            answer->fromStream(*in);
            in->close();
            // The code tested is that of the exchange with the gateway, not the one inside the
            // answer: an answer that reports 404 for the file is kept too if the gateway sent it
            // with 200. An answer not kept serves this one connection, and the next open asks
            // again.
            if (http && http->getResponseCode() == 200) gatewayResponse_ = answer;
        }
    }
    return std::make_shared<GatewaySyntheticUrlConnection>(url, answer);
}

GatewaySyntheticUrlConnection::GatewaySyntheticUrlConnection(const platform::URL& url,
                                                             std::shared_ptr<const net::HttpHeaders> gatewayResponse)
    : net::AbstractHttpURLConnection(url), gatewayResponse_(std::move(gatewayResponse)) {
    if (!gatewayResponse_) throw platform::NullPointerException("gatewayResponse");
    request_ = std::make_shared<net::HttpHeadersImpl>(-1, std::nullopt, std::string("GET"));
    response_ = std::make_shared<net::HttpHeadersImpl>();
}

GatewaySyntheticUrlConnection::~GatewaySyntheticUrlConnection() = default;

// Builds the replacement completely before storing it, because the headers to carry over are read
// from the old response_. Clearing firstBytes_ makes the body agree with the zero Content-Length.
void GatewaySyntheticUrlConnection::errorResponse(int32_t code, const std::string& message, bool keepDiscovery) {
    auto fresh = std::make_shared<net::HttpHeadersImpl>(code, message, std::string(getRequestMethod()));
    fresh->addHeader("Content-Length", "0");
    const std::optional<std::string> available = response_ ? response_->getHeader("X-Available-Ranges") : std::nullopt;
    if (available && !available->empty()) fresh->addHeader("X-Available-Ranges", *available);
    // The answer itself was good and only the range missed: the services it
    // names are still the download's way to more sources, and the content
    // names it gives still link the file to them. A download asks a new
    // source for bytes far past a gateway's inline first bytes, so this is
    // most gateways' only answer.
    if (keepDiscovery && response_) {
        for (const char* name : {URI_RES_HEADER, CONTENT_URN_HEADER}) {
            if (auto values = response_->headers(name))
                while (values->hasNext()) fresh->addHeader(name, values->next());
        }
    }
    response_ = fresh;
    firstBytes_.clear();
}

void GatewaySyntheticUrlConnection::connect() {
    platform::Synchronized sync(monitor_);
    if (connected_) return;
    connected_ = true;
    const std::string method = getRequestMethod();
    if (method != "GET" && method != "HEAD") throw platform::IOException("Unsupported request method: " + method);
    const bool head = method == "HEAD";
    auto response = std::make_shared<net::HttpHeadersImpl>(*gatewayResponse_);
    response_ = response;
    const int32_t code = response->getResponseCode();
    if (code >= 400) {
        // The exception is stored, not thrown: connect() returns normally so that the status and
        // headers can still be read.
        exception_ = code == 404 || code == 410
                         ? std::make_exception_ptr(platform::FileNotFoundException(url_.toString()))
                         : std::make_exception_ptr(platform::IOException("Server returned HTTP response code: " +
                                                                         std::to_string(code) +
                                                                         " for URL: " + url_.toString()));
        errorResponse(code, response->getResponseMessage().value_or(""), false);
        return;
    }
    const std::string first = trim(response->getHeader("X-First-Bytes").value_or(""));
    if (!first.empty()) {
        // These bytes are served as the file's first bytes, so a value that
        // is not Base32 gives none rather than whatever a lenient reading of
        // it would make.
        if (auto decoded = util::Base32::decodeStrict(first))
            firstBytes_ = std::move(*decoded);
        else
            LOG4CXX_WARN(logger(), "Unable to parse X-First-Bytes: " << first);
    }

    const int64_t size = net::HttpHeadersParser(response).getFileSize();
    const int64_t n = static_cast<int64_t>(firstBytes_.size());
    util::RangeSet available;
    // Ten decoded bytes give the available range 0 to 9. With none the set stays empty, and a GET
    // whose range fits the file ends in the 503 below.
    if (n > 0) {
        available.add(util::Range(int64_t{0}, n - 1));
        response->setHeader("X-Available-Ranges", "bytes " + util::Range(int64_t{0}, n - 1).toString());
    }

    std::optional<util::Range> requested;
    const std::string rangeValue = trim(request_->getHeader("Range").value_or(""));
    if (!rangeValue.empty()) {
        try {
            const util::RangeSet ranges = net::HttpHeadersParser::parseRangeRequest(rangeValue);
            // Both throws land in the catch below, which leaves requested empty, so the request
            // goes on as one for the whole file.
            if (ranges.isEmpty()) throw platform::ParseException("No Ranges found", 0);
            if (ranges.getRangeCount() > 1) throw platform::ParseException("multi-part responses not supported", 0);
            requested = ranges.getFirst();
        } catch (const std::exception& e) {
            response->addHeader("X-Range-Parse-Error", e.what());
        }
    }
    // HEAD ignores Range, so its headers describe the full file.
    util::Range r = requested && !head ? *requested : util::Range(int64_t{0}, true);
    if (size == 0) {
        // An empty file has an empty body, whatever the gateway sent inline.
        firstBytes_.clear();
        return;
    }

    std::optional<util::Range> a;
    try {
        // No value means that the range holds no byte of the file. A range that makes the call
        // throw is replaced by the whole file.
        a = net::HttpHeadersParser::applyFileSize(r, size);
    } catch (const std::exception& e) {
        response->addHeader("X-Range-Parse-Error", e.what());
        a = net::HttpHeadersParser::applyFileSize(util::Range(int64_t{0}, true), size);
    }
    if (!a) {
        errorResponse(416, "Invalid range", true);
        // errorResponse has put a new object in response_, so this header must be added there; the
        // local response still points at the old one.
        response_->addHeader("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    if (!head) {
        // For a 1000-byte file with 100 inline bytes, a request for 50-199 is cut to 50-99 and
        // answered with 206, Content-Length 50 and Content-Range "bytes 50-99/1000". A request for
        // 200-299 meets no inline byte and gets the 503. HEAD skips the cut, as it has no body to
        // fill.
        const util::RangeSet in = util::RangeSet(*a).intersect(available);
        if (in.isEmpty()) {
            errorResponse(503, "Requested range entirely outside available bytes", true);
            response_->addHeader("Retry-After", "0");
            return;
        }
        a = in.getFirst();
    }
    if (size < 0) {
        a = util::Range(int64_t{0}, true);
    } else if (!head && !(a->getMin() == 0 && !a->isMaxPosInf() && a->getMax() == size - 1)) {
        // When the whole file was asked for and lies inline, this step is skipped and the answer
        // keeps its own status.
        response->setResponseCode(206);
        response->setHeader("Content-Length", std::to_string(a->getMax() - a->getMin() + 1));
        response->setHeader("Content-Range", "bytes " + std::to_string(a->getMin()) + "-" +
                                                 std::to_string(a->getMax()) + "/" + std::to_string(size));
    }
    if (head) {
        firstBytes_.clear();
    } else if (!a->isMaxPosInf()) {
        // Within the first bytes: a was cut to them above.
        const size_t from = static_cast<size_t>(std::max<int64_t>(a->getMin(), 0));
        // The end of a is inclusive and that of the slice exclusive: 50-99 gives from 50 and to
        // 100, hence 50 bytes.
        const size_t to = static_cast<size_t>(std::min<int64_t>(a->getMax() + 1, n));
        firstBytes_ = from < to ? std::vector<uint8_t>(firstBytes_.begin() + static_cast<std::ptrdiff_t>(from),
                                                       firstBytes_.begin() + static_cast<std::ptrdiff_t>(to))
                                : std::vector<uint8_t>();
    }
}

std::shared_ptr<platform::InputStream> GatewaySyntheticUrlConnection::getInputStream() {
    platform::Synchronized sync(monitor_);
    if (!connected_) connect();
    if (exception_) std::rethrow_exception(exception_);
    // The stream is made once, so repeated calls share one reading position.
    if (!firstBytesStream_) firstBytesStream_ = std::make_shared<platform::ByteArrayInputStream>(firstBytes_);
    return firstBytesStream_;
}

void GatewaySyntheticUrlConnection::disconnect() {
    platform::Synchronized sync(monitor_);
    // No connection is held open, so nothing is released here and a stream already handed out
    // stays usable.
    if (!connected_) LOG4CXX_ERROR(logger(), "Disconnect before connect.");
}

std::string GatewaySyntheticUrlConnection::toString() const {
    // Prints the gateway's answer, not the response that connect() derived from it.
    return "GatewaySyntheticUrlConnection[" + url_.toString() + "]\n" + gatewayResponse_->toString();
}

}  // namespace kelvrautil
