/*
 * Lets a test drive a scheduler by hand, with events built in memory standing in for a server's
 * answers. A test sets the goal through setUpManager first, because the scheduler it then creates
 * takes the manager along with hooks() and a verifier. It adds sources with a chosen rate and
 * connect time, and answeredRequest carries a request from its creation to an arrived 206. Calls
 * into the scheduler go through run(), on the dispatch thread, and flows() and flowBytes() show
 * what the manager's flows hold afterwards.
 */
#pragma once
// A range source and a header verifier whose answers the scheduler tests
// pose, and a fixture with the download's bookkeeping around a scheduler.

#include "SourceTestSupport.h"
#include "kelvra/AbstractRangeScheduler.h"
#include "kelvra/DownloadManager.h"
#include "kelvra/RangeDownloader.h"
#include "kelvra/RangeSourceImpl.h"
#include "kelvra/verifier/HeaderVerifier.h"
#include "net/HttpHeadersImpl.h"
#include "net/HttpHeadersParser.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sourcetest {

// The getters read the public fields at each call, so a test can change an answer while a
// scheduler already holds the source.
class PosedSource : public kelvra::RangeSourceImpl {
public:
    PosedSource(const std::string& url, std::shared_ptr<kelvra::KelvraContext> context)
        : url_(url), context_(std::move(context)) {}

    const platform::URL& getUrl() const override { return url_; }
    double getRate() const override { return rate; }
    int64_t getLastConnectTime() const override { return connectTime; }
    int64_t getLastScheduleTime() const override { return lastScheduleTime; }
    // Counts its calls, so a test can check that a source was scheduled exactly once. The time
    // becomes a fixed 1, whatever the fake clock says.
    void setLastScheduleTime() override { ++scheduled, lastScheduleTime = 1; }
    int32_t getFailCount() const override { return 0; }
    int32_t getStallCount() const override { return 0; }
    std::shared_ptr<const util::RangeSet> getAvailableRanges() const override { return available; }
    bool shouldRefresh() override { return refresh; }
    // Builds a real downloader but does not start it. The dispatch must have been set before,
    // which source() does, since it is passed on here. Each request gets its own copy of the
    // context's headers.
    std::shared_ptr<kelvra::RangeDownloader> createRangeDownloader(const std::optional<util::Range>& r,
                                                                   std::shared_ptr<io::Raf> raf) override {
        auto request = std::make_shared<const net::HttpHeadersImpl>(context_->getRequestHeaders());
        return std::make_shared<kelvra::RangeDownloader>(url_, std::move(raf), r, request, getDispatch(), nullptr,
                                                         context_);
    }
    // Every source compares equal, so a preference between two of them cannot come from this
    // comparison.
    int32_t compareTo(const RangeSource&) const override { return 0; }
    void startClosing() override {}
    void close() override {}

    double rate = 0;
    int64_t connectTime = -1;
    int64_t lastScheduleTime = -1;
    int32_t scheduled = 0;
    bool refresh = false;
    // Open-ended from byte 0, so the source offers whatever is asked until a test narrows it.
    std::shared_ptr<const util::RangeSet> available =
        std::make_shared<const util::RangeSet>(util::Range(int64_t{0}, true));

private:
    platform::URL url_;
    std::shared_ptr<kelvra::KelvraContext> context_;
};

// Accepts every response, so a scheduler test never fails over headers. The size is known from the
// start and is not learned; -1 means unknown. A URL is authoritative only when its text equals the
// given string exactly.
class PosedVerifier : public kelvra::verifier::HeaderVerifier {
public:
    PosedVerifier(std::string authority, int64_t fileSize) : authority_(authority), fileSize_(fileSize) {}
    platform::URL getAuthority() const override { return platform::URL(authority_); }
    std::optional<std::string> getContentHashName() const override { return std::nullopt; }
    int64_t getFileSize() const override { return fileSize_; }
    bool isAuthoritative(const platform::URL& url) const override { return url.toString() == authority_; }
    bool verifyHeaders(const platform::URL&, const net::EndToEndHeaders&) override { return true; }

private:
    std::string authority_;
    int64_t fileSize_;
};

// The two differ just in their path, so a verifier made for the first does not take a source at
// the second as authoritative.
inline const char* AUTHORITY = "http://127.0.0.1:1/authority";
inline const char* MIRROR = "http://127.0.0.1:1/mirror";

// "bytes=" and the range as a Range request header names it.
inline std::string rangeHeader(const std::optional<util::Range>& r) {
    if (!r) return "none";
    std::string text = "bytes=";
    // The call appends to the text, which is why the prefix goes in first: 983617 to 1000000 gives
    // "bytes=983617-1000000".
    net::HttpHeadersParser::toRawRangeField(*r, text);
    return text;
}

class SchedulerFixture : public DispatchFixture {
public:
    // A goal and a manager with that goal; the scheduler is made by the test.
    void setUpManager(const util::RangeSet& goal) {
        // A fresh manager on each call lets a test with several cases start again without the
        // flows of the last one. A scheduler made earlier keeps the old manager.
        manager = kelvra::DownloadManager::create(dispatch);
        manager->setGoal(goal);
    }
    // The start time is read when the scheduler asks, so a test can change it after creating the
    // scheduler. It is the same for every request. The function captures the fixture, which must
    // outlive its use.
    kelvra::AbstractRangeScheduler::Hooks hooks() {
        return {clock.fn(), timer.fn(), [this](const kelvra::RangeDownloader&) { return startTime; }, {}};
    }
    std::shared_ptr<PosedSource> source(const std::string& url, int64_t connectTime = -1, double rate = 0) {
        auto s = std::make_shared<PosedSource>(url, context);
        s->setDispatch(dispatch);
        s->connectTime = connectTime;
        s->rate = rate;
        return s;
    }
    // Keeps the flows apart, in snapshot order: two flows 0-9 and 20-29 give "0-9 | 20-29". With
    // no flows the result is "".
    std::string flows() {
        std::string text;
        for (const util::RangeSet& f : manager->scheduledSnapshot()) text += (text.empty() ? "" : " | ") + f.toString();
        return text;
    }

    // A request of the source for r made by the scheduler, whose 206 answer
    // for r of a file of fileSize bytes has arrived.
    std::shared_ptr<kelvra::RangeDownloader> answeredRequest(kelvra::AbstractRangeScheduler& scheduler,
                                                             const std::shared_ptr<PosedSource>& s, util::Range r,
                                                             int64_t fileSize) {
        // Asks for exactly r, bypassing the scheduler's own choice of a range. For 0-65534 of
        // 10000000 bytes the answer says "bytes 0-65534/10000000", matching what was asked. The
        // event's connect time is 10 whatever the source's own is.
        auto rd = run([&] { return scheduler.createRangeDownloader(s, r, raf); });
        const std::string cr = "bytes " + std::to_string(r.getMin()) + "-" + std::to_string(r.getMax()) + "/" +
                               std::to_string(fileSize);
        run([&] { scheduler.connected(*connectedEvent(rd, 10, headers(206, {{"Content-Range", cr}}))); });
        return rd;
    }

    // Every byte some flow holds.
    std::string flowBytes() {
        // Joined into one set, so a test can compare the bytes without depending on how they are
        // divided among flows.
        util::RangeSet all;
        for (const util::RangeSet& f : manager->scheduledSnapshot()) all.add(f);
        return all.toString();
    }

    FakeClock clock;
    FakeTimer timer;
    // -1 means the job has not started; otherwise a time on the fake clock, such as now() - 20001
    // for a request running that long.
    int64_t startTime = -1;
    std::shared_ptr<kelvra::DownloadManager> manager;
};

}  // namespace sourcetest
