/*
 * Opens the connection for one HTTP request, possibly for a byte range, and sends its head. The
 * constructor fixes the range and the headers, and doConnect() then picks the URL, the method, the
 * Range field and the remaining headers before it connects. When header dumping is on, the request
 * is printed before the connect and the response after it. Connectors share the process-wide
 * request counter, which only the dump advances.
 */
#include "kelvra/RangeConnector.h"

#include "kelvra/KelvraContext.h"
#include "net/HttpHeadersImpl.h"
#include "net/HttpHeadersParser.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "throttle/ThrottledURLStreamHandler.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

namespace kelvra {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.RangeConnector");
    return log;
}

}  // namespace

// Atomic because connectors on different threads may count their dumps at the same time.
std::atomic<int32_t> RangeConnector::requestNum_{0};

RangeConnector::RangeConnector(platform::URL url, std::optional<util::Range> r,
                               std::shared_ptr<const net::HttpHeaders> request,
                               std::shared_ptr<KelvraDispatch> dispatch,
                               std::shared_ptr<event::ConnectSource> eventSource,
                               std::shared_ptr<KelvraContext> context)
    : HttpURLConnector(std::move(url), std::move(eventSource), std::move(dispatch), std::move(context)),
      request_(request ? std::move(request)
                       : std::make_shared<const net::HttpHeadersImpl>(KelvraContext::getDefaultHeaders())),
      r_(std::move(r)) {
    // Reads the member r_, since the parameter r has been moved from. A range from -500 to -1, the
    // last 500 bytes, passes; -500 to 100 is refused.
    if (r_ && (r_->isMinNegInf() || r_->getMin() < 0) && r_->getMax() != -1)
        throw platform::IllegalArgumentException("Negative ranges must end at position -1");
}

void RangeConnector::doConnect() {
    platform::URL target = url_;
    // A throttle is applied by giving the same URL another stream handler. If that URL cannot be
    // built, target keeps the plain URL and the request goes out without the throttle.
    if (auto throttle = context_->getInboundThrottle()) {
        try {
            target = platform::URL(url_.toExternalForm(),
                                   std::make_shared<throttle::ThrottledURLStreamHandler>(url_, throttle));
        } catch (const platform::MalformedURLException& e) {
            LOG4CXX_DEBUG(logger(), "Caught exception constructing throttled URL: " << e.getMessage());
        }
    }

    // The cast gives null for a connection that is not HTTP, and uc_ is set only once that is
    // ruled out.
    auto uc = std::dynamic_pointer_cast<platform::HttpURLConnection>(target.openConnection());
    if (!uc) throw platform::IOException("Protocol not supported, use HTTP :" + url_.toExternalForm());
    uc_ = uc;

    // A range with no lower bound, or from 0 to an open end, covers the whole file and is sent as
    // a GET without Range. One from 100 to an open end sends "bytes=100-".
    if (!r_) {
        uc_->setRequestMethod("HEAD");
    } else if (!r_->isMinNegInf() && !(r_->getMin() == 0 && r_->isMaxPosInf())) {
        std::string value = "bytes=";
        net::HttpHeadersParser::toRawRangeField(*r_, value);
        uc_->setRequestProperty("Range", value);
    }

    // Walks the headers by index until there is no key. A name that is already set gains a further
    // value instead of losing its first. Accept-Encoding is set after this loop so that it
    // replaces a value given by the caller.
    for (int32_t i = 0;; ++i) {
        auto key = request_->getHeaderKey(i);
        if (!key) break;
        auto value = request_->getHeader(i);
        if (!value) {
            LOG4CXX_WARN(logger(), "Null value detected: key = " << *key << " request=" << request_->toString());
            value = "";
        }
        if (uc_->getRequestProperty(*key)) {
            uc_->addRequestProperty(*key, *value);
        } else {
            uc_->setRequestProperty(*key, *value);
        }
    }
    // The data file holds the bytes as the authority stores them: byte
    // positions of an encoded form would be positions in another file.
    uc_->setRequestProperty("Accept-Encoding", "identity");

    // Read once, so that a setting changed during the connect cannot leave a request dumped
    // without its response.
    const bool dump = context_->dumpHeadersEnabled();
    if (dump) dumpRequest();
    uc_->connect();
    if (dump) dumpResponse();
}

namespace {

// Credentials never reach the diagnostic dump in the clear.
bool isSecretHeader(const std::string& name) {
    static const char* const secret[] = {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"};
    for (const char* s : secret) {
        // The lengths must match first, or std::equal could read past the end of s.
        if (name.size() == std::strlen(s) &&
            std::equal(name.begin(), name.end(), s, [](char a, char b) {
                // The casts are needed because std::tolower is undefined for negative char values.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return true;
    }
    return false;
}

std::string dumpValue(const std::string& name, const std::string& value) {
    return isSecretHeader(name) ? std::string("<hidden>") : value;
}

}  // namespace

void RangeConnector::dumpRequest() {
    // fetch_add returns the old count, so the first dumped request is number 1.
    const int32_t n = requestNum_.fetch_add(1) + 1;
    std::string text = "\n-[Request #" + std::to_string(n) + "]-\n";
    text += uc_->getRequestMethod() + " " + url_.toExternalForm() + "\n";
    for (const auto& [name, values] : uc_->getRequestProperties()) {
        if (values.empty()) text += name + ":\n";
        for (const auto& value : values) text += name + ": " + dumpValue(name, value) + "\n";
    }
    std::cerr << text << std::flush;
}

void RangeConnector::dumpResponse() {
    std::string text = "\n-[Response #" + std::to_string(requestNum_.load()) + "]-\n";
    text += std::to_string(uc_->getResponseCode()) + " " + uc_->getResponseMessage().value_or("null") + "\n";
    // An entry with a value but no key is skipped without ending the loop; only an index that has
    // neither ends it.
    for (int32_t i = 0;; ++i) {
        auto key = uc_->getHeaderFieldKey(i);
        auto value = uc_->getHeaderField(i);
        if (!key && !value) break;
        if (key) text += *key + ": " + dumpValue(*key, value.value_or("")) + "\n";
    }
    std::cerr << text << std::flush;
}

}  // namespace kelvra
