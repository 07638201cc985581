#pragma once
// Sends one statistics record per proxied download to the statistics
// receiver: "http://" + receiver + "/downloaded?" + the query of
// buildQueryString. The first record of the process and every tenth after
// it also measure the rate at which the content arrives without the engine
// (read directly, at most about 1 MB or 20 s) and name the network
// interface that reaches the receiver.
//
// The receiver is the setting TandrixSettings::STATISTICS_HOST_PROPERTY
// (a host, or host:port); without it nothing is sent or resolved. Records
// are built and sent on pooled threads, so the browser's connection never
// waits; every failure is logged at debug level and the record dropped.

#include "tandrix/TandrixDownloadStats.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace util {
class NameableTimer;
}

namespace tandrix {

class TandrixDownloadStatsPoster {
public:
    static constexpr const char* HOST_EXTRACT_PAT = "^https?://([^/]+?)(:\\d+)?/";
    static constexpr int64_t MEASURE_MIN_BYTES = 102400;
    static constexpr int64_t MEASURE_MAX_BYTES = 1024000;
    static constexpr int64_t MEASURE_MAX_MILLIS = 20000;

    // The process's poster.
    static TandrixDownloadStatsPoster& getInstance();
    // The User-Agent of the statistics requests: the product's version text.
    static std::string getUserAgent();

    TandrixDownloadStatsPoster();
    ~TandrixDownloadStatsPoster();
    TandrixDownloadStatsPoster(const TandrixDownloadStatsPoster&) = delete;
    TandrixDownloadStatsPoster& operator=(const TandrixDownloadStatsPoster&) = delete;

    // Runs post0 on a worker of the default thread pool and returns at once;
    // without a consumed byte or a receiver setting it does nothing.
    void post(const std::string& contentUrl, const std::optional<std::string>& strategy,
              const std::shared_ptr<TandrixDownloadStats>& stats);
    // Builds and sends one record (nothing when no byte was consumed).
    void post0(const std::string& contentUrl, const std::optional<std::string>& strategy,
               const std::shared_ptr<TandrixDownloadStats>& stats);

    // The query: x-st, x-fbt, x-lbt, x-bc, x-user, x-type, then x-rate
    // (kilobits per second, the fraction dropped, clamped to 32 bits) when
    // rate is a number and x-inf when there is an interface name.
    static std::string buildQueryString(const std::string& contentUrl, const std::optional<std::string>& strategy,
                                        double rate, const std::optional<std::string>& interfaceName,
                                        const TandrixDownloadStats& stats);
    // The strategy when it is not blank, else the host of an http(s) URL,
    // else "UNKNOWN".
    static std::string downloadType(const std::string& contentUrl, const std::optional<std::string>& strategy);

    int64_t getReportCount() const;

private:
    // Whether record number n measures (n mod 10 = 0); counts it.
    bool isAccelReport();
    std::shared_ptr<::util::NameableTimer> getTimer();

    mutable std::mutex mutex_;
    int64_t reportCount_ = 0;
    std::shared_ptr<::util::NameableTimer> timer_;
};

}  // namespace tandrix
