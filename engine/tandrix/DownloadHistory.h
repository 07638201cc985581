#pragma once
// Where measured download rates go: the bit-rate selection service keeps
// them and answers from them. The engine's history is the cache-context
// attribute ATTRIBUTE_KEY once that service has stored itself there; until
// then there is none.

#include <string>

namespace tandrix {

class DownloadHistory {
public:
    static constexpr const char* ATTRIBUTE_KEY = "com.ravazivadazizod.tandrix.DownloadHistory";

    virtual ~DownloadHistory() = default;

    // rate in kilobits per second.
    virtual void recordRate(double rate, const std::string& url) = 0;
    virtual double getHistoricalRate() = 0;

protected:
    DownloadHistory() = default;
    DownloadHistory(const DownloadHistory&) = default;
    DownloadHistory& operator=(const DownloadHistory&) = default;
};

}  // namespace tandrix
