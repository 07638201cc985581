/*
 * Answers a local GET that lists bitrate and URL pairs by choosing the pair that suits the current
 * bandwidth. The request is checked first, then a rate is estimated from the request's hint, the
 * running average kept by recordRate, or a fresh measurement. The estimate is scaled by MARGIN and
 * given to pickBest, and the chosen URL goes back as a redirect or as a line of text. The running
 * average is the state shared between threads and is guarded by lock_.
 */
#include "tandrix/BitRateSelectHandler.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "httpserver/HttpRequest.h"
#include "httpserver/HttpResponse.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "tandrix/DecimalText.h"
#include "tandrix/PageTargets.h"
#include "tandrix/TandrixLoader.h"
#include "util/NameableTimer.h"
#include "util/NetUtil.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger(BitRateSelectHandler::LOGGER_NAME);
    return l;
}

// b must already be in lower case, because a alone is lowered before the comparison.
bool equalsIgnoreCase(const std::string& a, const char* b) {
    std::string lower = a;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == b;
}

std::string trim(const std::string& text) {
    size_t from = text.find_first_not_of(" \t\r\n\f\v");
    if (from == std::string::npos) return "";
    size_t to = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(from, to - from + 1);
}

// A signed 32-bit decimal with an optional sign and nothing else.
std::optional<int32_t> parseInt(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const char* begin = text->data();
    const char* end = begin + text->size();
    // std::from_chars does not take a leading plus, so it is skipped here. A lone "+" is left in
    // place and fails to parse.
    if (*begin == '+' && text->size() > 1) ++begin;
    int32_t value = 0;
    auto [at, ec] = std::from_chars(begin, end, value);
    // Requiring the parse to reach the end refuses text such as "12x", and ec catches values
    // outside 32 bits.
    if (ec != std::errc() || at != end) return std::nullopt;
    return value;
}

double parseDouble(const std::optional<std::string>& text) {
    // NaN stands for "no value" in the rates of this code; callers test it with std::isnan, since
    // NaN compares unequal even to itself.
    const double none = std::numeric_limits<double>::quiet_NaN();
    if (!text) return none;
    std::string t = trim(*text);
    if (t.empty()) return none;
    const char* begin = t.data();
    if (*begin == '+') ++begin;
    double value = 0;
    auto [at, ec] = std::from_chars(begin, t.data() + t.size(), value);
    if (ec != std::errc() || at != t.data() + t.size()) return none;
    return value;
}

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

BitRateSelectHandler::BitRateSelectHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context,
                                           std::string version)
    : dcc_(context), version_(std::move(version)), historicalRate_(std::numeric_limits<double>::quiet_NaN()) {}

// Expects the rates in ascending order, as the last one not above the target wins. For 300, 700
// and 1500, a target of 800 gives 700; a target of 200 is below them all and falls back to the
// first, 300. An empty list gives the largest int32_t.
int32_t BitRateSelectHandler::pickBest(const std::vector<int32_t>& bitRates, double target) {
    if (bitRates.empty()) return std::numeric_limits<int32_t>::max();
    int32_t best = bitRates.front();
    bool found = false;
    for (int32_t rate : bitRates) {
        if (target >= rate) {
            best = rate;
            found = true;
        }
    }
    return found ? best : bitRates.front();
}

void BitRateSelectHandler::recordRate(double rate, const std::string&) {
    std::lock_guard<std::mutex> lock(lock_);
    if (std::isnan(rate)) {
        LOG4CXX_DEBUG(logger(), "Skipping: recordRate(NaN)");
        return;
    }
    // An infinite value would stay in the average for good, as no later finite rate could bring it
    // down, so it is dropped before the update.
    if (std::isinf(rate)) {
        LOG4CXX_DEBUG(logger(), "Skipping: recordRate(Infinity)");
        return;
    }
    const double old = historicalRate_;
    // The first rate is taken whole; each later one moves the average halfway towards itself. From
    // 1000, a rate of 3000 gives 2000, so older rates fade by half each time.
    historicalRate_ = std::isnan(old) ? rate : old + (rate - old) / 2;
    LOG4CXX_DEBUG(logger(), "recordRate(" << DecimalText::of(rate) << ") sent historicalRate from "
                                          << DecimalText::of(old) << " to " << DecimalText::of(historicalRate_));
}

double BitRateSelectHandler::getHistoricalRate() {
    std::lock_guard<std::mutex> lock(lock_);
    return historicalRate_;
}

double BitRateSelectHandler::measure(const std::string& url) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    // The refusal check must stay ahead of openConnection, so that a refused URL is not contacted.
    if (auto why = PageTargets::refusal(url)) {
        LOG4CXX_INFO(logger(), "rate measurement refused: " << *why);
        return none;
    }
    std::shared_ptr<::util::NameableTimer> timer;
    // The context is held weakly and may be gone by now; the timer then stays null and is passed
    // on like that.
    if (auto context = dcc_.lock()) {
        const std::any shared = context->getAttribute(TandrixLoader::TIMER_ATTRIBUTE_KEY);
        // The pointer form of any_cast yields null for an absent attribute or one of another type,
        // where the reference form would throw.
        if (const auto* t = std::any_cast<std::shared_ptr<::util::NameableTimer>>(&shared)) timer = *t;
    }
    double measured = none;
    // Declared outside the try so that the stream can still be closed when the measurement throws.
    std::shared_ptr<platform::InputStream> in;
    try {
        in = platform::URL(url).openConnection()->getInputStream();
        measured = ::util::NetUtil::measureRate(*in, 102400, 1024000, 20000, timer) * 8;
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "Rate measurement of " << url << " failed: " << platform::describe(e));
    }
    if (in) {
        // A failing close is ignored because the measured rate, or NaN, is already settled.
        try {
            in->close();
        } catch (const std::exception&) {
        }
    }
    return measured;
}

void BitRateSelectHandler::handle(const std::string& pathInContext, const std::string&,
                                  httpserver::HttpRequest& request, httpserver::HttpResponse& response) {
    // The path must match exactly or continue with a slash, so "/bitrateselector" is left
    // untouched for others.
    if (pathInContext != "/bitrateselect" && pathInContext.rfind("/bitrateselect/", 0) != 0) return;
    auto refuse = [&](int32_t code, const std::string& reason) {
        response.sendError(code, reason);
        response.setHeader("Server", version_);
    };
    response.setHeader("Server", version_);
    // The address is checked before the parameters are read, so a remote caller cannot trigger a
    // measurement.
    if (!::util::NetUtil::isLocal(request.getRemoteAddress())) {
        refuse(403, "local access only");
        return;
    }
    if (!equalsIgnoreCase(request.getMethod(), "get")) {
        refuse(400, "Unsupported method: " + request.getMethod());
        return;
    }
    auto redirectParam = request.getParameter("redirect");
    // Redirecting is the default: an absent parameter or any value but "false" keeps it on.
    const bool redirect = !(redirectParam && equalsIgnoreCase(*redirectParam, "false"));

    // The map sorts by bitrate, which gives pickBest its ascending list and puts the highest rate
    // at rbegin, whatever order the request used.
    std::map<int32_t, std::string> pairs;
    for (int32_t i = 0;; ++i) {
        auto bitrate = parseInt(request.getParameter("bitrate" + std::to_string(i)));
        // Numbering must start at 0 without gaps: with bitrate0, bitrate1 and bitrate3, the last
        // is not read. A value that does not parse ends the list in the same way.
        if (!bitrate) break;
        // Without this check, emplace would keep the first URL and silently drop the second.
        if (pairs.count(*bitrate)) {
            refuse(400, "Duplicate bitrate: " + std::to_string(*bitrate));
            return;
        }
        std::string url = trim(request.getParameter("url" + std::to_string(i)).value_or(""));
        if (url.empty()) {
            refuse(400, "Missing URL for bitrate: url" + std::to_string(i));
            return;
        }
        pairs.emplace(*bitrate, url);
    }
    if (pairs.empty()) {
        refuse(400, "No bitrate/URL pairs provdied.");
        return;
    }

    const double initial = parseDouble(request.getParameter("initialBitrate"));
    double suggested = initial;
    const double historical = getHistoricalRate();
    // The sources override each other in rising order: the request's hint, then the historical
    // rate, then a successful measurement. A failed measurement leaves the earlier suggestion in
    // force.
    if (!std::isnan(historical)) suggested = historical;
    double measured = std::numeric_limits<double>::quiet_NaN();
    auto measureFirst = request.getParameter("measureFirst");
    if (measureFirst && equalsIgnoreCase(*measureFirst, "true")) {
        // The URL of the highest bitrate is the one measured. The call blocks this request until
        // measure returns.
        measured = measure(pairs.rbegin()->second);
        if (!std::isnan(measured)) suggested = measured;
    }
    // With nothing known the target becomes 0, so for positive bitrates the lowest one is picked.
    const double rate = std::isnan(suggested) ? 0 : suggested;
    const double target = rate * MARGIN;

    response.setHeader("Cache-Control", "no-cache");
    // Expiring at the current moment, together with no-cache, makes a client ask again instead of
    // reusing an old choice.
    response.setHeader("Expires", platform::URLConnection::formatHttpDate(nowMillis()));
    std::vector<int32_t> bitRates;
    for (const auto& [b, u] : pairs) bitRates.push_back(b);
    const int32_t picked = pickBest(bitRates, target);
    // The lookup cannot fail: pairs is not empty here, so pickBest returns one of its keys.
    const std::string& url = pairs.at(picked);

    // The guard avoids building the line when info logging is off.
    if (logger()->isInfoEnabled()) {
        std::string line = "rateSelect(";
        for (size_t i = 0; i < bitRates.size(); ++i) line += (i ? "," : "") + std::to_string(bitRates[i]);
        line += ")=>(";
        if (!std::isnan(initial)) line += "suggestedRate=" + DecimalText::of(initial) + ",";
        // The historical rate is written even when it is NaN, while the other two are left out in
        // that case.
        line += "historicalRate=" + DecimalText::of(historical);
        if (!std::isnan(measured)) line += ",measuredRate=" + DecimalText::of(measured);
        line += ")=>picked: " + std::to_string(picked);
        LOG4CXX_INFO(logger(), line);
    }

    if (redirect) {
        response.setHeader("Location", url);
        response.setStatus(302);
        request.setHandled(true);
        return;
    }
    const std::string body = "target=" + url + "\r\n";
    response.setStatus(200);
    // The length is counted from the finished body, line ending included, and is set before
    // anything is written.
    response.setContentLength(static_cast<int64_t>(body.size()));
    response.setHeader("Content-Type", "text/plain");
    request.setHandled(true);
    response.getOutputStream().write(reinterpret_cast<const uint8_t*>(body.data()), 0,
                                     static_cast<int32_t>(body.size()));
}

}  // namespace tandrix
