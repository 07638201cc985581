#pragma once
// The process-wide debug statistics of the cache: named signed 64-bit
// counters that cost nothing unless debug output of the logger
// "com.ravazivadazizod.durovoveziz.GlobalStats" is on.
//
// API (static):
//   incLong(name)  adds one to the named counter, only while debug output is
//                  on; never fails
//   log(text)      at debug level: a line break, the text and a line break
//                  when the text is not empty, then "name : count" per
//                  counter; with debug output off the message is "Debug must
//                  be enabled for stats collection."
//   getLong(name)  the counter's value, 0 when absent
//   addRequest()   one more request handled by the cache connection
//   addOverhead(ms) milliseconds the cache connection spent on a request
//                  outside its wait for the origin
// The request count and the overhead are counted always (two atomic
// additions); only the report reads them.
//
// On first use, when debug output is on, a daemon timer "GlobalStats" runs
// the report task 5 s later and then every 120 s. The timer is never
// stopped: it lives as long as the process (a leaked singleton).
//
// Thread-safe: request threads count at the same time.

#include "util/TimerTask.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace durovoveziz {

class GlobalStats {
public:
    static constexpr int64_t REPORT_DELAY_MILLIS = 5000;
    static constexpr int64_t REPORT_PERIOD_MILLIS = 120000;

    // One debug line with the totals and what is new since the last run:
    // "Total Requests=" n ", Total Overhead=" ms ", New Requests=" n
    // ", New Overhead=" ms ", Current Overhead per Request=" q, q in single
    // precision (0 when there is no new overhead).
    class ReportTask : public util::TimerTask {
    public:
        void run() override;
        // The line run() logs for these totals, remembering them.
        std::string report(int64_t requestCount, int64_t overhead);

    private:
        int64_t lastRequestCount_ = 0;
        int64_t lastOverhead_ = 0;
    };

    GlobalStats() = delete;

    // A name given as a literal makes no text unless the counter is kept.
    static void incLong(std::string_view name);
    static void log(const std::string& text);
    static int64_t getLong(const std::string& name);
    static void addRequest();
    static void addOverhead(int64_t millis);
    static int64_t getRequestCount();
    static int64_t getOverhead();
};

}  // namespace durovoveziz
