#pragma once
// The configuration of one download: its kelvra.* settings, the default
// request headers of its range requests, its inbound throttle and the timer
// on which its stall, retry and refresh tasks run.
//
// Settings are looked up in the download's own table first, then in the
// process-wide system properties. The thirteen settings the engine reads on
// every scheduling pass are kept converted; a change of the download's table
// (setProperty) or invalidateCached() makes every one of them read again, so
// a later change of the system properties is seen only after one of those.
//
// Conversions: a boolean is true exactly when its text is "true" in any case
// (anything else, blanks included, is false); integers and millisecond values
// are decimal with an optional sign and no blanks; the rate is a decimal
// number, blanks around it ignored. A text that does not convert, or does not
// fit, counts as the setting's default (and is logged when read).
//
// All range requests of a download draw from one throttle, kept while the
// effective kelvra.maxDownloadRate stays the same: changing any other setting
// keeps it, because requests that are running hold the old one, and a second
// bucket at the same rate would double the download's cap.
//
// Thread-safe: getters, lookups and changes hold the context's lock; the
// request header set has a lock of its own.

#include "net/HttpHeadersImpl.h"
#include "platform/Monitor.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace throttle {
class Throttle;
}

namespace util {
class NameableTimer;
}

namespace kelvra {

class KelvraContext {
public:
    static constexpr const char* ON_DEMAND = "kelvra.onDemand";
    static constexpr const char* FAIL_SAFE = "kelvra.failSafe";
    static constexpr const char* SCHEDULE_NON_AUTHORITATIVE_SOURCES = "kelvra.scheduleNonAuthoritativeSources";
    static constexpr const char* MAX_DOWNLOAD_RATE = "kelvra.maxDownloadRate";
    static constexpr const char* DOWNLOAD_STALL_TIME = "kelvra.downloadStallTime";
    static constexpr const char* CONNECT_STALL_TIME = "kelvra.connectStallTime";
    static constexpr const char* AVERAGE_SLOTS = "kelvra.averageSlots";
    static constexpr const char* MAX_SLOTS = "kelvra.maxSlots";
    static constexpr const char* MAX_RETRIES = "kelvra.maxRetries";
    static constexpr const char* MAX_STALLS_PER_RETRY = "kelvra.maxStallsPerRetry";
    static constexpr const char* RETRY_INTERVAL = "kelvra.retryInterval";
    static constexpr const char* SCHEDULE_REFRESH_INTERVAL = "kelvra.scheduleRefreshInterval";
    static constexpr const char* DUMP_HEADERS = "kelvra.dumpHeaders";
    // Read straight from the tables (not cached, unset means false) by the
    // client when it builds its default data file.
    static constexpr const char* BLACKHOLE_DISK = "kelvra.blackholeDisk";
    static constexpr const char* PROFILE_DISK = "kelvra.profileDisk";

    static constexpr bool DEFAULT_ON_DEMAND = false;
    static constexpr bool DEFAULT_FAIL_SAFE = false;
    static constexpr bool DEFAULT_SCHEDULE_NON_AUTHORITATIVE_SOURCES = false;
    static constexpr double DEFAULT_MAX_DOWNLOAD_RATE = 0.0;
    static constexpr int64_t DEFAULT_DOWNLOAD_STALL_TIME = 30000;
    static constexpr int64_t DEFAULT_CONNECT_STALL_TIME = 30000;
    static constexpr int32_t DEFAULT_AVERAGE_SLOTS = 4;
    static constexpr int32_t DEFAULT_MAX_SLOTS = 20;
    static constexpr int32_t DEFAULT_MAX_RETRIES = 3;
    static constexpr int32_t DEFAULT_MAX_STALLS_PER_RETRY = 5;
    static constexpr int64_t DEFAULT_RETRY_INTERVAL = 10000;
    static constexpr int64_t DEFAULT_SCHEDULE_REFRESH_INTERVAL = 5000;
    static constexpr bool DEFAULT_DUMP_HEADERS = false;

    static constexpr const char* USER_AGENT_HEADER = "User-Agent";
    static constexpr const char* USER_AGENT_PREFIX = "Kelvra/2.7.2_01 (";
    // The product page named in the User-Agent; a build may set its own.
#ifdef KELVRA_HOME_PAGE_URL
    static constexpr const char* HOME_PAGE_URL = KELVRA_HOME_PAGE_URL;
#else
    static constexpr const char* HOME_PAGE_URL = "http://www.kelvra.com/";
#endif
    // The thread name of the timer a context makes for itself.
    static constexpr const char* TIMER_NAME = "KelvraContext Timer";

    // With a daemon timer of its own, cancelled when the last holder of it
    // (the context, or a task source that took it) lets it go.
    KelvraContext();
    // On the given timer, which the context never cancels.
    // platform::NullPointerException for a missing timer.
    explicit KelvraContext(std::shared_ptr<util::NameableTimer> timer);
    KelvraContext(const KelvraContext&) = delete;
    KelvraContext& operator=(const KelvraContext&) = delete;
    ~KelvraContext();

    // The download's own value, else the system property; none when neither has one.
    std::optional<std::string> getProperty(const std::string& key) const;
    // Sets the download's own value and makes every cached setting read
    // again; returns the download's previous own value.
    std::optional<std::string> setProperty(const std::string& key, const std::string& value);
    // Makes every cached setting read again at its next use.
    void invalidateCached();

    bool isOnDemand();
    bool isFailSafe();
    bool getScheduleNonAuthoritativeSources();
    bool dumpHeadersEnabled();
    int32_t getAverageSlots();
    int32_t getMaxSlots();
    int32_t getMaxRetries();
    int32_t getMaxStallsPerRetry();
    int64_t getDownloadStallTime();
    int64_t getConnectStallTime();
    int64_t getRetryInterval();
    int64_t getScheduleRefreshInterval();
    // Bytes per millisecond; not positive means no throttle.
    double getMaxDownloadRate();

    // A new set holding only the User-Agent line.
    static net::HttpHeadersImpl getDefaultHeaders();
    // "Kelvra/2.7.2_01 (<home page>; <architecture>; <operating system>)",
    // the same for the life of the process.
    static const std::string& getUserAgent();

    // A copy of the download's request header set (the default headers plus
    // what the scheduler adds), taken under the set's lock.
    net::HttpHeadersImpl getRequestHeaders() const;
    // The request header set as it stands, shared and never changed: every
    // request started between two changes takes the same set, so a download
    // of many small requests copies it once per change, not per request.
    std::shared_ptr<const net::HttpHeadersImpl> getRequestHeadersSnapshot() const;
    // Runs the change on the request header set under its lock, so that
    // several lines are rewritten at once as far as copiers can tell.
    void updateRequestHeaders(const std::function<void(net::HttpHeadersImpl&)>& change);

    // The throttle every range request of the download draws from, made at
    // the current rate on first use and again when the rate has changed;
    // none while the rate is not positive.
    std::shared_ptr<throttle::Throttle> getInboundThrottle();

    const std::shared_ptr<util::NameableTimer>& getTimer() const { return timer_; }

private:
    enum Setting {
        ON_DEMAND_SETTING,
        FAIL_SAFE_SETTING,
        SCHEDULE_NON_AUTHORITATIVE_SOURCES_SETTING,
        DUMP_HEADERS_SETTING,
        AVERAGE_SLOTS_SETTING,
        MAX_SLOTS_SETTING,
        MAX_RETRIES_SETTING,
        MAX_STALLS_PER_RETRY_SETTING,
        DOWNLOAD_STALL_TIME_SETTING,
        CONNECT_STALL_TIME_SETTING,
        RETRY_INTERVAL_SETTING,
        SCHEDULE_REFRESH_INTERVAL_SETTING,
        MAX_DOWNLOAD_RATE_SETTING,
        SETTING_COUNT
    };

    // Caller holds lock_.
    std::optional<std::string> lookup(const std::string& key) const;
    bool readBoolean(Setting setting, const char* key, bool defaultValue, bool& cached);
    int32_t readInt(Setting setting, const char* key, int32_t defaultValue, int32_t& cached);
    int64_t readLong(Setting setting, const char* key, int64_t defaultValue, int64_t& cached);
    double readDouble(Setting setting, const char* key, double defaultValue, double& cached);
    // The cached value of a numeric setting, read again when it is dirty; a
    // malformed text gives the default and one warning.
    template <typename T, typename Parse>
    T readNumber(Setting setting, const char* key, T defaultValue, T& cached, Parse parse);

    mutable platform::Monitor lock_;
    std::map<std::string, std::string> props_;
    std::array<bool, SETTING_COUNT> dirtyMap_{};

    bool cachedOnDemand_ = DEFAULT_ON_DEMAND;
    bool cachedFailSafe_ = DEFAULT_FAIL_SAFE;
    bool cachedScheduleNonAuthoritativeSources_ = DEFAULT_SCHEDULE_NON_AUTHORITATIVE_SOURCES;
    bool cachedDumpHeaders_ = DEFAULT_DUMP_HEADERS;
    int32_t cachedAverageSlots_ = DEFAULT_AVERAGE_SLOTS;
    int32_t cachedMaxSlots_ = DEFAULT_MAX_SLOTS;
    int32_t cachedMaxRetries_ = DEFAULT_MAX_RETRIES;
    int32_t cachedMaxStallsPerRetry_ = DEFAULT_MAX_STALLS_PER_RETRY;
    int64_t cachedDownloadStallTime_ = DEFAULT_DOWNLOAD_STALL_TIME;
    int64_t cachedConnectStallTime_ = DEFAULT_CONNECT_STALL_TIME;
    int64_t cachedRetryInterval_ = DEFAULT_RETRY_INTERVAL;
    int64_t cachedScheduleRefreshInterval_ = DEFAULT_SCHEDULE_REFRESH_INTERVAL;
    double cachedMaxDownloadRate_ = DEFAULT_MAX_DOWNLOAD_RATE;

    mutable platform::Monitor requestHeadersLock_;
    net::HttpHeadersImpl requestHeaders_;
    // The shared copy of requestHeaders_, made on demand; gone after a change.
    mutable std::shared_ptr<const net::HttpHeadersImpl> requestHeadersSnapshot_;

    std::shared_ptr<throttle::Throttle> throttle_;  // guarded by lock_
    double throttleRate_ = 0;                       // the rate throttle_ was made with
    std::shared_ptr<util::NameableTimer> timer_;
};

}  // namespace kelvra
