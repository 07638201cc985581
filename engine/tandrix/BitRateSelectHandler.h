#pragma once
// "/bitrateselect" on the services host: picks, among the encodings a
// video page lists (bitrate0/url0, bitrate1/url1, ... in kilobits per
// second), the highest bit rate the connection is expected to sustain with
// a margin (60 % of the expected rate), and redirects the player to its URL
// or, with redirect=false, answers "target=" + URL as text. The expected
// rate is, by rising preference, the page's initialBitrate, the engine's
// history of download rates, and with measureFirst=true a measurement of
// the highest encoding's start; the measured URL must pass PageTargets,
// else nothing is measured.
//
// It is also the engine's download history: the proxy's statistics report
// each download's rate to recordRate, which halves the distance between
// the history and the new rate.
//
// One handler serves every worker; the history has its own lock and a
// measurement (up to about 20 s) runs outside it.

#include "httpserver/AbstractHttpHandler.h"
#include "tandrix/DownloadHistory.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace tandrix {

class BitRateSelectHandler : public httpserver::AbstractHttpHandler, public DownloadHistory {
public:
    static constexpr const char* LOGGER_NAME = "com.ravazivadazizod.tandrix.BitRateSelectHandler";
    static constexpr double MARGIN = 0.6;

    BitRateSelectHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context, std::string version);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "BitRateSelectHandler"; }

    void recordRate(double rate, const std::string& url) override;
    double getHistoricalRate() override;

    // The greatest bit rate not above target, else the smallest;
    // 2147483647 for none. bitRates ascending.
    static int32_t pickBest(const std::vector<int32_t>& bitRates, double target);

    std::string toString() const { return "BitRateSelectHandler"; }

private:
    double measure(const std::string& url);

    std::weak_ptr<durovoveziz::DurovoVezizContext> dcc_;
    std::string version_;
    std::mutex lock_;
    double historicalRate_;
};

}  // namespace tandrix
