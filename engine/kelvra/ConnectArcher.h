#pragma once
// Orders the connect events of one connection attempt and watches it for a
// stall: a ConnectStallTask on the context's timer fires connectStalled once
// when the attempt has not ended after kelvra.connectStallTime ms. The
// terminal events (connected, connectFailed, connectCanceled) end the watch;
// all fires hold the archer's lock, so connectStalled never follows them.
//
// API: create(url, eventSource, dispatch, context) makes the archer and
// schedules its stall task; fireConnected / fireConnectFailed /
// fireConnectCanceled / fireConnectStalled(event); setDone(); isDone().
//
// fireConnected(e, false) lets the connect ride with the dispatch thread's
// next wake-up as progress (KelvraDispatch::fireConnectedProgress), for a
// request whose connect changes nothing its engine must act on at once.
// After a stall was reported it goes at once all the same: the engine gives
// a stalled request its slot back when it connects.

#include "kelvra/event/ConnectEvent.h"
#include "platform/Monitor.h"
#include "platform/URL.h"

#include <memory>

namespace kelvra {

class KelvraContext;
class KelvraDispatch;

class ConnectArcher : public std::enable_shared_from_this<ConnectArcher> {
public:
    class ConnectStallTask;  // kelvra/ConnectStallTask.h

    // platform::NullPointerException for a missing event source, dispatch or
    // context.
    static std::shared_ptr<ConnectArcher> create(platform::URL url, std::shared_ptr<event::ConnectSource> eventSource,
                                                 std::shared_ptr<KelvraDispatch> dispatch,
                                                 std::shared_ptr<KelvraContext> context);
    ~ConnectArcher();
    ConnectArcher(const ConnectArcher&) = delete;
    ConnectArcher& operator=(const ConnectArcher&) = delete;

    void fireConnected(std::shared_ptr<const event::ConnectEvent> e, bool atOnce = true);
    void fireConnectFailed(std::shared_ptr<const event::ConnectEvent> e);
    void fireConnectCanceled(std::shared_ptr<const event::ConnectEvent> e);
    void fireConnectStalled(std::shared_ptr<const event::ConnectEvent> e);

    // Ends the watch: done, and the stall task canceled.
    void setDone();
    bool isDone() const;

    const platform::URL& getUrl() const { return url_; }
    // The scheduled stall task (tests run it by hand).
    std::shared_ptr<ConnectStallTask> getConnectTimer() const;

private:
    ConnectArcher(platform::URL url, std::shared_ptr<KelvraDispatch> dispatch);

    const platform::URL url_;
    const std::shared_ptr<KelvraDispatch> dispatch_;
    mutable platform::Monitor monitor_;
    std::shared_ptr<ConnectStallTask> connectTimer_;  // guarded by monitor_
    bool done_ = false;                               // guarded by monitor_
    bool stallReported_ = false;                      // guarded by monitor_
};

}  // namespace kelvra
