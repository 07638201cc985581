#pragma once
// Decides what a source fetches next. The engine calls scheduleRange on the
// download's dispatch thread whenever it has a free slot and a source that
// may use it.
//
// API:
//   scheduleRange(source)  a new, not started RangeDownloader for a range cut
//                          for the source, a refresh (headers-only) request,
//                          or none
//   getScheduleDelay()     ms the engine waits before it asks again when no
//                          request is running
//   splitRange(source)     once nothing is left to schedule: a new, not
//                          started RangeDownloader for the back part of a
//                          running request's unreceived bytes, that request
//                          now ending before them; or none (the default)
//   takeOverRange(source)  once nothing is left to schedule (asked before
//                          splitRange): a new, not started
//                          RangeDownloader for all the unreceived bytes of a
//                          running request that the source would fetch in
//                          at most half the time that request still needs;
//                          that request ends with what its reads have
//                          already asked for. None (the default) when no
//                          request is that slow
//   probeRange(source)     once nothing is left to schedule, for a source
//                          that has never connected: a new, not started
//                          RangeDownloader for a probe cut from the end of a
//                          running request; or none (the default)
//   beginSplitPass(), endSplitPass()
//                          around a run of the three calls above for the
//                          free sources one after another, with nothing
//                          else between them: what the running requests
//                          still owe and their paces may then be worked out
//                          once for the run (the default does nothing)

#include <cstdint>
#include <memory>

namespace kelvra {

class RangeDownloader;
class RangeSource;

class RangeScheduler {
public:
    virtual ~RangeScheduler() = default;

    virtual std::shared_ptr<RangeDownloader> scheduleRange(const std::shared_ptr<RangeSource>& source) = 0;
    virtual int64_t getScheduleDelay() const = 0;
    virtual std::shared_ptr<RangeDownloader> splitRange(const std::shared_ptr<RangeSource>&) { return nullptr; }
    virtual std::shared_ptr<RangeDownloader> takeOverRange(const std::shared_ptr<RangeSource>&) { return nullptr; }
    virtual std::shared_ptr<RangeDownloader> probeRange(const std::shared_ptr<RangeSource>&) { return nullptr; }
    virtual void beginSplitPass() {}
    virtual void endSplitPass() {}

protected:
    RangeScheduler() = default;
    RangeScheduler(const RangeScheduler&) = default;
    RangeScheduler& operator=(const RangeScheduler&) = default;
};

}  // namespace kelvra
