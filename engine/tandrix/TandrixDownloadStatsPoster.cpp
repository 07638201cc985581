/*
 * Turns the counters of one finished download into a single HTTP request to the statistics
 * receiver. post() drops records that could not be sent and queues the rest, and post0() then runs
 * the whole job on a pooled thread: undo the vrell host form, resolve the receiver, measure on
 * some records, build the query, send. The record count and the timer are the only state the
 * threads share, and mutex_ guards both. The receiver setting is read afresh for each record, so a
 * change to it applies from the next one on.
 */
#include "tandrix/TandrixDownloadStatsPoster.h"

#include "net/NetworkInterface.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "tandrix/TandrixConstants.h"
#include "tandrix/TandrixSettings.h"
#include "tandrix/TandrixVersion.h"
#include "tandrix/util/TandrixUtil.h"
#include "util/NameableTimer.h"
#include "util/NetUtil.h"
#include "util/ThreadPool.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/regex.hpp>

#include <cctype>
#include <cmath>
#include <limits>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixDownloadStatsPoster");
    return l;
}

// Blank text comes out empty, because b runs up to e before the second loop starts. The casts keep
// bytes above 127 from reaching isspace as negative values, which would be undefined.
std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

// Keeps ASCII letters, digits and the underscore in the default C locale: "Wi-Fi 2" becomes
// "WiFi2". The result holds no '&', '=' or blank, so it can stand in the query without escaping.
std::string wordCharacters(const std::string& text) {
    std::string out;
    for (char c : text)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out += c;
    return out;
}

// host and port go to the resolver and the socket, while text goes into the request URL, so the
// URL names a port only when the setting did.
struct Receiver {
    std::string host;
    std::string port = "80";
    std::string text;  // as set: host or host:port
};

// Empty when the property is absent or blank, which switches the statistics off. Both post() and
// post0() call this and must cope with an empty answer.
std::optional<Receiver> receiver() {
    auto setting = platform::SystemProperties::getProperty(TandrixSettings::STATISTICS_HOST_PROPERTY);
    if (!setting || trim(*setting).empty()) return std::nullopt;
    Receiver r;
    r.text = trim(*setting);
    r.host = r.text;
    // Splits at the last colon: "stats:8080" gives host "stats" and port "8080", while plain
    // "stats" keeps port "80".
    const size_t colon = r.text.rfind(':');
    if (colon != std::string::npos && r.text.find(']') == std::string::npos) {
        r.host = r.text.substr(0, colon);
        r.port = r.text.substr(colon + 1);
    }
    return r;
}

// The display name of the interface through which this machine reaches the
// receiver, without non-word characters.
std::optional<std::string> interfaceTowards(const Receiver& r) {
    // Which local address the system picks for a destination is known once a socket is connected,
    // so a real connection is opened, its local end read, and that address looked up among the
    // interfaces. Any failure ends in an empty result, and the record then goes out without x-inf.
    try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::resolver resolver(io);
        boost::asio::ip::tcp::socket socket(io);
        boost::asio::connect(socket, resolver.resolve(r.host, r.port));
        const auto local = socket.local_endpoint().address();
        // The overload with an error code does not throw: the address is already in hand, and a
        // failing close must not lose it.
        boost::system::error_code ignored;
        socket.close(ignored);
        for (const auto& i : net::NetworkInterface::getNetworkInterfaces())
            for (const auto& a : i.addresses)
                if (a == local) return wordCharacters(i.name);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "No interface towards the stats server: " << platform::describe(e));
    }
    return std::nullopt;
}

}  // namespace

TandrixDownloadStatsPoster& TandrixDownloadStatsPoster::getInstance() {
    // Kept for the life of the process: pooled threads may still post.
    static auto* instance = new TandrixDownloadStatsPoster();
    return *instance;
}

std::string TandrixDownloadStatsPoster::getUserAgent() { return TandrixVersion::getVersionString(); }

TandrixDownloadStatsPoster::TandrixDownloadStatsPoster() = default;

// The timer exists only if some record was measured through this object.
TandrixDownloadStatsPoster::~TandrixDownloadStatsPoster() {
    if (timer_) timer_->cancel();
}

int64_t TandrixDownloadStatsPoster::getReportCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reportCount_;
}

// The post-increment makes records 0, 10, 20 and so on answer true, the nine between them false.
// Reading and counting under one lock gives concurrent workers different numbers.
bool TandrixDownloadStatsPoster::isAccelReport() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reportCount_++ % 10 == 0;
}

// Created at the first measurement and then shared by all later ones. It takes mutex_ itself, so
// it must not be called with that lock held.
std::shared_ptr<::util::NameableTimer> TandrixDownloadStatsPoster::getTimer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!timer_) timer_ = std::make_shared<::util::NameableTimer>("RateMeasurer", true);
    return timer_;
}

std::string TandrixDownloadStatsPoster::downloadType(const std::string& contentUrl,
                                                     const std::optional<std::string>& strategy) {
    if (strategy) {
        std::string s = trim(*strategy);
        if (!s.empty()) return s;
    }
    static const boost::regex host(HOST_EXTRACT_PAT);
    boost::smatch m;
    if (boost::regex_search(contentUrl, m, host, boost::match_continuous)) {
        std::string h = trim(m[1].str());
        if (!h.empty()) return h;
    }
    return "UNKNOWN";
}

// Times that were never set appear as -1. A rate of NaN means that nothing was measured and leaves
// x-rate out altogether, which the receiver can tell from a measured 0.
std::string TandrixDownloadStatsPoster::buildQueryString(const std::string& contentUrl,
                                                         const std::optional<std::string>& strategy, double rate,
                                                         const std::optional<std::string>& interfaceName,
                                                         const TandrixDownloadStats& stats) {
    std::string q = "x-st=" + std::to_string(stats.getStartTime()) + "&x-fbt=" + std::to_string(stats.getFirstByteTime()) +
                    "&x-lbt=" + std::to_string(stats.getLastByteTime()) +
                    "&x-bc=" + std::to_string(stats.getConsumedByteCount()) +
                    "&x-user=" + TandrixConstants::productInstanceUuid() + "&x-type=" + downloadType(contentUrl, strategy);
    if (!std::isnan(rate)) {
        constexpr double lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
        // The limits are compared as doubles before the cast, since converting a double outside
        // the range of int32_t is undefined. 1234.9 is sent as 1234, and 3e9 as 2147483647.
        const int32_t value = rate <= lo ? std::numeric_limits<int32_t>::min()
                              : rate >= hi ? std::numeric_limits<int32_t>::max()
                                           : static_cast<int32_t>(rate);
        q += "&x-rate=" + std::to_string(value);
    }
    if (interfaceName) q += "&x-inf=" + *interfaceName;
    return q;
}

void TandrixDownloadStatsPoster::post(const std::string& contentUrl, const std::optional<std::string>& strategy,
                                      const std::shared_ptr<TandrixDownloadStats>& stats) {
    // Nothing would be sent: no worker for it (this runs once per proxied
    // answer). The worker checks again.
    if (!stats || stats->getConsumedByteCount() == 0 || !receiver()) return;
    ::util::ThreadPool::getDefault()->run([this, contentUrl, strategy, stats] { post0(contentUrl, strategy, stats); });
}

void TandrixDownloadStatsPoster::post0(const std::string& contentUrl, const std::optional<std::string>& strategy,
                                       const std::shared_ptr<TandrixDownloadStats>& stats) {
    // Nothing derived from std::exception leaves this method: it runs as a pool task, where no
    // caller is waiting to deal with a failure.
    try {
        if (!stats || stats->getConsumedByteCount() == 0) return;
        std::string uri = contentUrl;
        util::TandrixUtil::VrellSplit split;
        // A host in the vrell form is put together again from its scheme and the rest, so that the
        // measurement below and the host in x-type use the plain URL. A URL that does not split is
        // used as it came.
        if (util::TandrixUtil::splitVrellHost(contentUrl, split)) {
            uri = std::string(split.scheme) + std::string(split.rest);
        } else {
            LOG4CXX_DEBUG(logger(), "Unable to devrell uri: " << contentUrl << ": ParseException: Not parseable as a URL at all: "
                                                              << contentUrl);
        }
        auto to = receiver();
        if (!to) return;
        {
            // The addresses found are not kept; this only asks whether the receiver resolves. It
            // stands before isAccelReport(), so a record dropped here neither uses up a number nor
            // downloads content for a measurement that could not be reported.
            boost::asio::io_context io;
            boost::asio::ip::tcp::resolver resolver(io);
            boost::system::error_code ec;
            auto results = resolver.resolve(to->host, to->port, ec);
            if (ec || results.empty()) {
                LOG4CXX_DEBUG(logger(), "Could not resolve stats server host: " << ec.message());
                return;
            }
        }
        double rate = std::numeric_limits<double>::quiet_NaN();
        std::optional<std::string> interfaceName;
        if (isAccelReport()) {
            // A failed measurement costs only the rate: it stays NaN, and the record is still sent
            // with the interface name.
            try {
                auto connection = platform::URL(uri).openConnection();
                auto in = connection->getInputStream();
                const double r = ::util::NetUtil::measureRate(*in, MEASURE_MIN_BYTES, MEASURE_MAX_BYTES,
                                                            MEASURE_MAX_MILLIS, getTimer());
                // Bytes to bits: a measured 250 is reported as 2000.
                if (!std::isnan(r)) rate = r * 8;
                in->close();
            } catch (const platform::IOException& e) {
                LOG4CXX_DEBUG(logger(), "Unable to measure unaccelerated rate: " << e.getMessage());
            }
            interfaceName = interfaceTowards(*to);
        }
        const std::string query = buildQueryString(uri, strategy, rate, interfaceName, *stats);
        std::optional<platform::URL> url;
        try {
            url.emplace("http://" + to->text + "/downloaded?" + query);
        } catch (const platform::MalformedURLException& e) {
            LOG4CXX_DEBUG(logger(), "Could not construct stats URL: " << e.getMessage());
            return;
        }
        LOG4CXX_DEBUG(logger(), "Sending stats via " << url->toString());
        try {
            auto connection = std::dynamic_pointer_cast<platform::HttpURLConnection>(url->openConnection());
            if (!connection) return;
            connection->setRequestProperty("User-Agent", getUserAgent());
            connection->setInstanceFollowRedirects(true);
            connection->connect();
            const int32_t code = connection->getResponseCode();
            LOG4CXX_DEBUG(logger(), "Stats server returned " << code);
            // Error answers keep their body on a separate stream, which may be null. The body is
            // closed without being read, because the answer changes nothing here.
            auto in = code >= 400 ? connection->getErrorStream() : connection->getInputStream();
            if (in) in->close();
        } catch (const platform::IOException& e) {
            LOG4CXX_DEBUG(logger(), "Caught exception sending stats: " << platform::describe(e));
        }
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Ignoring throwable " << platform::describe(e));
    }
}

}  // namespace tandrix
