#include "durovoveziz/GlobalStats.h"

#include "platform/Logging.h"
#include "util/NameableTimer.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& statsLogger() {
    static const log4cxx::LoggerPtr logger =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.GlobalStats");
    return logger;
}

struct Counters {
    std::mutex lock;
    std::map<std::string, int64_t, std::less<>> stats;
    std::atomic<int64_t> requestCount{0};
    std::atomic<int64_t> overhead{0};
};

void startReports() {
    // Leaked with the counters: its thread runs for the process's life. Kept
    // in a static so that it stays reachable, as the counters do.
    static util::NameableTimer* const timer = new util::NameableTimer("GlobalStats", true);
    timer->schedule(std::make_shared<GlobalStats::ReportTask>(), GlobalStats::REPORT_DELAY_MILLIS,
                    GlobalStats::REPORT_PERIOD_MILLIS);
}

// Deliberately never destroyed: request threads may still count while the
// process exits.
Counters& counters() {
    static Counters* c = [] {
        auto* made = new Counters();
        try {
            // Checked once, when the counters are made: switching debug on later does not start
            // the reports.
            if (statsLogger()->isDebugEnabled()) startReports();
        } catch (...) {
            // Reports are diagnostics; counting goes on without them.
        }
        return made;
    }();
    return *c;
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    // The limit is moved to the other side so that the test itself cannot overflow: with a two
    // below INT64_MAX and b = 5, a exceeds INT64_MAX - 5 and the maximum is returned.
    if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
    if (b < 0 && a < INT64_MIN - b) return INT64_MIN;
    return a + b;
}

}  // namespace

void GlobalStats::incLong(std::string_view name) {
    try {
        if (!statsLogger()->isDebugEnabled()) return;
        Counters& c = counters();
        std::lock_guard<std::mutex> g(c.lock);
        auto it = c.stats.find(name);
        if (it == c.stats.end()) it = c.stats.emplace(std::string(name), 0).first;
        if (it->second < INT64_MAX) ++it->second;
    } catch (...) {
        // Counting is diagnostics only; it never fails its caller.
    }
}

int64_t GlobalStats::getLong(const std::string& name) {
    Counters& c = counters();
    std::lock_guard<std::mutex> g(c.lock);
    // find, unlike the index operator, does not add an entry for a name that was merely asked
    // about.
    auto it = c.stats.find(name);
    return it == c.stats.end() ? 0 : it->second;
}

void GlobalStats::addRequest() {
    Counters& c = counters();
    int64_t now = c.requestCount.load();
    // A failed exchange loads the current value into now, so the next round starts from it and no
    // concurrent increment is lost. At INT64_MAX the count stays put.
    while (now < INT64_MAX && !c.requestCount.compare_exchange_weak(now, now + 1)) {
    }
}

void GlobalStats::addOverhead(int64_t millis) {
    Counters& c = counters();
    int64_t now = c.overhead.load();
    while (!c.overhead.compare_exchange_weak(now, saturatingAdd(now, millis))) {
    }
}

int64_t GlobalStats::getRequestCount() { return counters().requestCount.load(); }
int64_t GlobalStats::getOverhead() { return counters().overhead.load(); }

std::string GlobalStats::ReportTask::report(int64_t requestCount, int64_t overhead) {
    // With 100 requests and 400 ms at the last report and 110 and 450 now, the growth is 10 and
    // 50, which gives 5 per request. Each call moves the baseline, so repeating it with the same
    // figures reports no growth.
    const int64_t newRequests = requestCount - lastRequestCount_;
    const int64_t newOverhead = overhead - lastOverhead_;
    lastRequestCount_ = requestCount;
    lastOverhead_ = overhead;
    // The zero test on new requests also keeps the division from having a zero divisor.
    const float perRequest =
        newOverhead == 0 || newRequests == 0 ? 0.0f : static_cast<float>(newOverhead) / static_cast<float>(newRequests);
    std::ostringstream line;
    line << "Total Requests=" << requestCount << ", Total Overhead=" << overhead << ", New Requests=" << newRequests
         << ", New Overhead=" << newOverhead << ", Current Overhead per Request=" << perRequest;
    return line.str();
}

void GlobalStats::ReportTask::run() {
    try {
        // The two totals are read one after the other, so a request counted in between may show in
        // only one of them.
        const std::string line = report(getRequestCount(), getOverhead());
        LOG4CXX_DEBUG(statsLogger(), line);
    } catch (...) {
        // A report that fails is skipped; the next one comes.
    }
}

void GlobalStats::log(const std::string& text) {
    const log4cxx::LoggerPtr& logger = statsLogger();
    if (!logger->isDebugEnabled()) {
        LOG4CXX_DEBUG(logger, "Debug must be enabled for stats collection.");
        return;
    }
    std::ostringstream message;
    message << '\n';
    if (!text.empty()) message << text << '\n';
    {
        // The lock covers only the building of the text and is released before the logger is
        // called. The map's order sorts the lines by name.
        Counters& c = counters();
        std::lock_guard<std::mutex> g(c.lock);
        for (const auto& [name, count] : c.stats) message << name << " : " << count << '\n';
    }
    LOG4CXX_DEBUG(logger, message.str());
}

}  // namespace durovoveziz
