#pragma once
// Reads the body of one accepted range response and writes it into the
// download's data file from the range's first byte on, on the fetch worker.
// A SnarfArcher turns the writes into batched bytesSnarfed events, fires the
// one terminal event and watches for stalls.
//
// API:
//   RangeSnarfer(url, headers, is, raf, r, dispatch, eventSource[, context[, clock]])
//       r: none for a body-less (HEAD) answer; a bounded range reads exactly
//       its size (a shorter body fails with an end-of-file error). Refuses a
//       range with an unbounded or negative start
//       (platform::IllegalArgumentException "Range must be positive or null
//       (empty)."); missing headers, stream or file are
//       platform::NullPointerException. A missing dispatch or context is made
//       here; a missing event source makes the snarfer its own source (it
//       must then be owned by a std::shared_ptr).
//   snarf()   reads the whole body; returns [first byte, last byte written],
//             or none when nothing was written (also after a failure or a
//             cancel). Ends with exactly one of snarfCompleted, snarfFailed
//             (fatal for a write failure, not for a read failure) or
//             snarfCanceled.
//   cancel()  from any thread; seen before the first read and after every
//             write (a blocked read is broken by interrupting the worker)
//   truncate(newMax, limit)
//             from any thread: the body ends at newMax instead of the range's
//             end, or later, after the bytes a read already asked for. The
//             new last byte is returned; none (and nothing changes) when the
//             body has ended, is open-ended, would not get shorter, or could
//             only end after limit. The body then ends with snarfCompleted
//             at the new end, and its events name the shortened range.
//   close()   closes the body stream; its I/O error is raised again
//
// Terminal events by cause: the stream's end -> snarfCompleted; a failed
// write -> snarfFailed fatal; a failed read (time-out included) ->
// snarfFailed not fatal; a read broken by an interrupt -> snarfCanceled with
// the error; cancel() or the worker's interrupt flag -> snarfCanceled.

#include "kelvra/event/DownloadSource.h"
#include "kelvra/event/SnarfSource.h"
#include "net/EndToEndHeaders.h"
#include "platform/InputStream.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "util/Range.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace io {
class Raf;
}

namespace kelvra {

class KelvraContext;
class KelvraDispatch;
class SnarfArcher;

class RangeSnarfer : public event::SnarfSource,
                     public event::DownloadSource,
                     public std::enable_shared_from_this<RangeSnarfer> {
public:
    // Milliseconds, the steady clock by default.
    using Clock = std::function<int64_t()>;

    static constexpr int32_t FIRST_BUFFER_SIZE = 8192;
    static constexpr int32_t BUFFER_SIZE = 65536;
    // A fill stops waiting for more bytes once a read returns this late.
    static constexpr int64_t FILL_TIME = 25;
    // What each later read of a fill asks for once the first one returned
    // only part of the fill.
    static constexpr int32_t LATER_READ_SIZE = 16384;
    // A close of the body stream that takes this long is worth a warning.
    static constexpr int64_t SLOW_CLOSE_TIME = 1000;

    RangeSnarfer(platform::URL url, std::shared_ptr<const net::EndToEndHeaders> headers,
                 std::shared_ptr<platform::InputStream> is, std::shared_ptr<io::Raf> raf,
                 std::optional<util::Range> r, std::shared_ptr<KelvraDispatch> dispatch,
                 std::shared_ptr<event::SnarfSource> eventSource, std::shared_ptr<KelvraContext> context,
                 Clock clock = {});
    RangeSnarfer(platform::URL url, std::shared_ptr<const net::EndToEndHeaders> headers,
                 std::shared_ptr<platform::InputStream> is, std::shared_ptr<io::Raf> raf,
                 std::optional<util::Range> r, std::shared_ptr<KelvraDispatch> dispatch,
                 std::shared_ptr<event::SnarfSource> eventSource);
    ~RangeSnarfer() override = default;
    RangeSnarfer(const RangeSnarfer&) = delete;
    RangeSnarfer& operator=(const RangeSnarfer&) = delete;

    std::optional<util::Range> snarf();
    void cancel();
    bool isCanceled() const;
    std::optional<int64_t> truncate(int64_t newMax, int64_t limit);
    void close();

    // Before snarf: whether the body's first bytes are reported at once
    // (the default) or, like its later batches, as progress. A body whose
    // end is known changes no schedule with its first bytes, only one whose
    // request was open-ended does (see SnarfArcher::setFirstReportAtOnce).
    void setFirstReportAtOnce(bool atOnce);

    const std::shared_ptr<KelvraDispatch>& getDispatch() const { return dispatch_; }
    const std::shared_ptr<KelvraContext>& getContext() const { return context_; }

    // "RangeSnarfer[url=...,headers=...,raf=...,r=...]"
    std::string toString() const override;

private:
    std::shared_ptr<event::SnarfSource> source();

    const platform::URL url_;
    const std::shared_ptr<const net::EndToEndHeaders> headers_;
    std::shared_ptr<platform::InputStream> is_;  // used by the worker only
    const std::shared_ptr<io::Raf> raf_;
    const std::optional<util::Range> r_;
    std::shared_ptr<KelvraDispatch> dispatch_;
    std::shared_ptr<event::SnarfSource> eventSource_;  // null: the snarfer itself
    std::shared_ptr<KelvraContext> context_;
    Clock clock_;

    mutable platform::Monitor monitor_;
    // Guarded by monitor_.
    bool canceled_ = false;
    bool ended_ = false;  // no more bytes will be read
    // The last byte the body may write, moved down by truncate.
    int64_t end_ = 0;
    // The first byte no read has asked for yet.
    int64_t claimedTo_ = 0;
    std::shared_ptr<SnarfArcher> archer_;
    bool firstReportAtOnce_ = true;
};

}  // namespace kelvra
