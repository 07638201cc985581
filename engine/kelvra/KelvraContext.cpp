/*
 * Converts setting texts to typed values on demand, keeps them until the next change, and hands
 * out the header set and throttle that a download's requests share. A typed getter goes through a
 * read helper, which looks the text up and converts it only while the setting's dirty flag is set.
 * A property change just marks the flags, so a new rate reaches the throttle when it is next asked
 * for. Methods that hold lock_ call others that take it again, so the monitor has to be
 * re-entrant. The request headers have a separate lock and no dirty flag.
 */
#include "kelvra/KelvraContext.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "throttle/BasicThrottle.h"
#include "util/NameableTimer.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>

namespace kelvra {

namespace {

log4cxx::LoggerPtr logger() {
    static const log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.KelvraContext");
    return log;
}

bool parseBoolean(std::string_view text) {
    static constexpr std::string_view TRUE_TEXT = "true";
    // Equal lengths keep the index below in bounds for both texts, and already turn away " true"
    // with its blank.
    if (text.size() != TRUE_TEXT.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Folds only ASCII letters, so the result does not depend on the locale.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != TRUE_TEXT[i]) return false;
    }
    return true;
}

// Decimal with an optional sign, nothing else around it; none when it does
// not read or does not fit.
template <class T>
std::optional<T> parseInteger(std::string_view text) {
    // std::from_chars reads a minus sign but not a plus, so the plus is taken off first: "+7"
    // gives 7.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // "+-5" is no number.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Stopping short of the end counts as malformed, so "12ms" gives none rather than 12. An empty
    // text fails with an error code, as does 3000000000 read as int32_t.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A finite decimal number, blanks (and other control characters) around it
// ignored; none otherwise. An unbounded or undefined rate is no rate.
std::optional<double> parseRate(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // std::from_chars also reads "inf" and "nan", which the finite check turns away. A NaN rate
    // would never equal itself, so getInboundThrottle would not recognize its own rate again.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

template <class T>
void logMalformed(const char* key, const std::string& text, T defaultValue) {
    LOG4CXX_WARN(logger(), "Malformed value for " << key << ": \"" << text << "\", using " << defaultValue);
}

}  // namespace

KelvraContext::KelvraContext() : KelvraContext(std::make_shared<util::NameableTimer>(TIMER_NAME, true)) {}

KelvraContext::KelvraContext(std::shared_ptr<util::NameableTimer> timer)
    : requestHeaders_(getDefaultHeaders()), timer_(std::move(timer)) {
    // Tests the member, because the parameter has already been moved from.
    if (!timer_) throw platform::NullPointerException("timer");
    // The dirty flags start out false, so without this call the getters would return the built-in
    // defaults and ignore system properties until the first change.
    invalidateCached();
}

KelvraContext::~KelvraContext() = default;

// An own value hides the system property even when it is an empty text, since only the key's
// presence counts.
std::optional<std::string> KelvraContext::lookup(const std::string& key) const {
    auto own = props_.find(key);
    if (own != props_.end()) return own->second;
    return platform::SystemProperties::getProperty(key);
}

std::optional<std::string> KelvraContext::getProperty(const std::string& key) const {
    platform::Synchronized sync(lock_);
    return lookup(key);
}

std::optional<std::string> KelvraContext::setProperty(const std::string& key, const std::string& value) {
    platform::Synchronized sync(lock_);
    // Marking the flags before the table changes is harmless: the lock is held to the end, so no
    // getter can convert the old text in between and clear a flag.
    invalidateCached();
    std::optional<std::string> previous;
    // try_emplace leaves an existing entry as it is, so the old text can still be moved out before
    // it is overwritten.
    auto [it, inserted] = props_.try_emplace(key, value);
    if (!inserted) {
        previous = std::move(it->second);
        it->second = value;
    }
    return previous;
}

void KelvraContext::invalidateCached() {
    platform::Synchronized sync(lock_);
    dirtyMap_.fill(true);
    // The throttle stays: getInboundThrottle replaces it only when the rate
    // it was made with is no longer the rate in force.
}

bool KelvraContext::readBoolean(Setting setting, const char* key, bool defaultValue, bool& cached) {
    platform::Synchronized sync(lock_);
    if (dirtyMap_[setting]) {
        auto text = lookup(key);
        // Only an unset key gives the default; a text such as "yes" reads as false without a
        // warning, unlike a malformed number.
        cached = text ? parseBoolean(*text) : defaultValue;
        dirtyMap_[setting] = false;
    }
    return cached;
}

template <typename T, typename Parse>
T KelvraContext::readNumber(Setting setting, const char* key, T defaultValue, T& cached, Parse parse) {
    platform::Synchronized sync(lock_);
    if (dirtyMap_[setting]) {
        auto text = lookup(key);
        // Stored first, so that an unset key and a malformed text both end with the default
        // instead of the value cached earlier.
        cached = defaultValue;
        if (text) {
            if (auto value = parse(*text)) {
                cached = *value;
            } else {
                logMalformed(key, *text, defaultValue);
            }
        }
        // Cleared after a failed conversion too, so a malformed text is logged once per
        // invalidation and not at each read.
        dirtyMap_[setting] = false;
    }
    return cached;
}

int32_t KelvraContext::readInt(Setting setting, const char* key, int32_t defaultValue, int32_t& cached) {
    return readNumber(setting, key, defaultValue, cached, [](const std::string& t) { return parseInteger<int32_t>(t); });
}

int64_t KelvraContext::readLong(Setting setting, const char* key, int64_t defaultValue, int64_t& cached) {
    return readNumber(setting, key, defaultValue, cached, [](const std::string& t) { return parseInteger<int64_t>(t); });
}

double KelvraContext::readDouble(Setting setting, const char* key, double defaultValue, double& cached) {
    return readNumber(setting, key, defaultValue, cached, [](const std::string& t) { return parseRate(t); });
}

// In this and the following getters the flag, key, default and cached field must belong to the
// same setting. Two settings sharing a flag would let the first read clear it and leave the second
// with a stale value.
bool KelvraContext::isOnDemand() {
    return readBoolean(ON_DEMAND_SETTING, ON_DEMAND, DEFAULT_ON_DEMAND, cachedOnDemand_);
}

bool KelvraContext::isFailSafe() {
    return readBoolean(FAIL_SAFE_SETTING, FAIL_SAFE, DEFAULT_FAIL_SAFE, cachedFailSafe_);
}

bool KelvraContext::getScheduleNonAuthoritativeSources() {
    return readBoolean(SCHEDULE_NON_AUTHORITATIVE_SOURCES_SETTING, SCHEDULE_NON_AUTHORITATIVE_SOURCES,
                       DEFAULT_SCHEDULE_NON_AUTHORITATIVE_SOURCES, cachedScheduleNonAuthoritativeSources_);
}

bool KelvraContext::dumpHeadersEnabled() {
    return readBoolean(DUMP_HEADERS_SETTING, DUMP_HEADERS, DEFAULT_DUMP_HEADERS, cachedDumpHeaders_);
}

int32_t KelvraContext::getAverageSlots() {
    return readInt(AVERAGE_SLOTS_SETTING, AVERAGE_SLOTS, DEFAULT_AVERAGE_SLOTS, cachedAverageSlots_);
}

int32_t KelvraContext::getMaxSlots() {
    return readInt(MAX_SLOTS_SETTING, MAX_SLOTS, DEFAULT_MAX_SLOTS, cachedMaxSlots_);
}

int32_t KelvraContext::getMaxRetries() {
    return readInt(MAX_RETRIES_SETTING, MAX_RETRIES, DEFAULT_MAX_RETRIES, cachedMaxRetries_);
}

int32_t KelvraContext::getMaxStallsPerRetry() {
    return readInt(MAX_STALLS_PER_RETRY_SETTING, MAX_STALLS_PER_RETRY, DEFAULT_MAX_STALLS_PER_RETRY,
                   cachedMaxStallsPerRetry_);
}

int64_t KelvraContext::getDownloadStallTime() {
    return readLong(DOWNLOAD_STALL_TIME_SETTING, DOWNLOAD_STALL_TIME, DEFAULT_DOWNLOAD_STALL_TIME,
                    cachedDownloadStallTime_);
}

int64_t KelvraContext::getConnectStallTime() {
    return readLong(CONNECT_STALL_TIME_SETTING, CONNECT_STALL_TIME, DEFAULT_CONNECT_STALL_TIME,
                    cachedConnectStallTime_);
}

int64_t KelvraContext::getRetryInterval() {
    return readLong(RETRY_INTERVAL_SETTING, RETRY_INTERVAL, DEFAULT_RETRY_INTERVAL, cachedRetryInterval_);
}

int64_t KelvraContext::getScheduleRefreshInterval() {
    return readLong(SCHEDULE_REFRESH_INTERVAL_SETTING, SCHEDULE_REFRESH_INTERVAL, DEFAULT_SCHEDULE_REFRESH_INTERVAL,
                    cachedScheduleRefreshInterval_);
}

double KelvraContext::getMaxDownloadRate() {
    return readDouble(MAX_DOWNLOAD_RATE_SETTING, MAX_DOWNLOAD_RATE, DEFAULT_MAX_DOWNLOAD_RATE, cachedMaxDownloadRate_);
}

const std::string& KelvraContext::getUserAgent() {
    // Built once, at the first call, so later changes of the os properties do not show; the
    // returned reference stays valid because the string is static.
    static const std::string userAgent = std::string(USER_AGENT_PREFIX) + HOME_PAGE_URL + "; " +
                                         platform::SystemProperties::getProperty("os.arch", "unknown") + "; " +
                                         platform::SystemProperties::getProperty("os.name", "unknown") + ")";
    return userAgent;
}

net::HttpHeadersImpl KelvraContext::getDefaultHeaders() {
    net::HttpHeadersImpl headers;
    headers.addHeader(USER_AGENT_HEADER, getUserAgent());
    return headers;
}

net::HttpHeadersImpl KelvraContext::getRequestHeaders() const {
    platform::Synchronized sync(requestHeadersLock_);
    return requestHeaders_;
}

std::shared_ptr<const net::HttpHeadersImpl> KelvraContext::getRequestHeadersSnapshot() const {
    platform::Synchronized sync(requestHeadersLock_);
    // Copies the set only when no snapshot is kept. Requests holding an earlier snapshot keep it
    // unchanged, as a change drops only the context's own reference.
    if (!requestHeadersSnapshot_) requestHeadersSnapshot_ = std::make_shared<const net::HttpHeadersImpl>(requestHeaders_);
    return requestHeadersSnapshot_;
}

void KelvraContext::updateRequestHeaders(const std::function<void(net::HttpHeadersImpl&)>& change) {
    platform::Synchronized sync(requestHeadersLock_);
    // Dropped first: a change that fails part way has still changed the set.
    requestHeadersSnapshot_.reset();
    // The callback runs with the lock held. It must not ask for a snapshot itself, since that
    // would be kept with the half-changed set.
    change(requestHeaders_);
}

std::shared_ptr<throttle::Throttle> KelvraContext::getInboundThrottle() {
    platform::Synchronized sync(lock_);
    // Read under the same lock as the swap below, so that requests arriving together cannot each
    // make a throttle of their own.
    const double rate = getMaxDownloadRate();
    if (throttle_ && rate == throttleRate_) return throttle_;
    // Requests that took the old throttle keep it; new ones take this one.
    throttle_.reset();
    // With a rate of 0 no throttle is made and throttleRate_ keeps its old value. Going from 100
    // to 0 and back to 100 still makes a new one, because the test above also needs a throttle to
    // be present.
    if (rate > 0) {
        throttle_ = std::make_shared<throttle::BasicThrottle>(rate);
        throttleRate_ = rate;
    }
    return throttle_;
}

}  // namespace kelvra
