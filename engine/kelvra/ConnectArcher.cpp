/*
 * Passes one attempt's connect events to the dispatch and keeps track of whether the attempt has
 * ended. create builds the archer, stores its stall task and schedules it; the three terminal
 * fires then forward their event and mark the attempt done, while a stall report leaves it open.
 * The fires hold monitor_ while they call setDone, which locks it again, so the monitor must be
 * reentrant.
 */
#include "kelvra/ConnectArcher.h"

#include "kelvra/ConnectStallTask.h"
#include "kelvra/KelvraContext.h"
#include "kelvra/KelvraDispatch.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "util/NameableTimer.h"

#include <algorithm>
#include <utility>

namespace kelvra {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.ConnectArcher");
    return log;
}

}  // namespace

ConnectArcher::ConnectArcher(platform::URL url, std::shared_ptr<KelvraDispatch> dispatch)
    : url_(std::move(url)), dispatch_(std::move(dispatch)) {}

ConnectArcher::~ConnectArcher() {
    platform::Synchronized sync(monitor_);
    if (connectTimer_) connectTimer_->cancel();
}

std::shared_ptr<ConnectArcher> ConnectArcher::create(platform::URL url,
                                                     std::shared_ptr<event::ConnectSource> eventSource,
                                                     std::shared_ptr<KelvraDispatch> dispatch,
                                                     std::shared_ptr<KelvraContext> context) {
    if (!eventSource) throw platform::NullPointerException("eventSource");
    if (!dispatch) throw platform::NullPointerException("dispatch");
    if (!context) throw platform::NullPointerException("context");
    // The constructor is private, which rules out make_shared. The url is copied here because the
    // next line moves it away.
    std::shared_ptr<ConnectArcher> archer(new ConnectArcher(url, std::move(dispatch)));
    auto task = std::make_shared<ConnectStallTask>(archer, std::move(url), eventSource);
    {
        // Stored before scheduling, because with a delay of 0 the task may run before create
        // returns.
        platform::Synchronized sync(archer->monitor_);
        archer->connectTimer_ = task;
    }
    try {
        context->getTimer()->schedule(task, std::max<int64_t>(0, context->getConnectStallTime()));
    } catch (const platform::IllegalStateException& e) {
        // The download's timer is gone (it is closing): the attempt simply
        // goes unwatched.
        LOG4CXX_DEBUG(logger(), "Connect stall check not scheduled: " << platform::describe(e));
    }
    return archer;
}

// The finish object is declared after sync and so destroyed first: done_ is set while the lock is
// still held, and no stall report can slip in between event and flag.
void ConnectArcher::fireConnected(std::shared_ptr<const event::ConnectEvent> e, bool atOnce) {
    platform::Synchronized sync(monitor_);
    // Done even when the dispatch refuses the event, so that no stall follows.
    struct Finish {
        ConnectArcher& a;
        ~Finish() { a.setDone(); }
    } finish{*this};
    if (atOnce || stallReported_) {
        dispatch_->fireConnected(std::move(e));
    } else {
        dispatch_->fireConnectedProgress(std::move(e));
    }
}

// Uses the same finish guard, so a throwing dispatch still ends the watch.
void ConnectArcher::fireConnectFailed(std::shared_ptr<const event::ConnectEvent> e) {
    platform::Synchronized sync(monitor_);
    struct Finish {
        ConnectArcher& a;
        ~Finish() { a.setDone(); }
    } finish{*this};
    dispatch_->fireConnectFailed(std::move(e));
}

void ConnectArcher::fireConnectCanceled(std::shared_ptr<const event::ConnectEvent> e) {
    platform::Synchronized sync(monitor_);
    struct Finish {
        ConnectArcher& a;
        ~Finish() { a.setDone(); }
    } finish{*this};
    dispatch_->fireConnectCanceled(std::move(e));
}

void ConnectArcher::fireConnectStalled(std::shared_ptr<const event::ConnectEvent> e) {
    platform::Synchronized sync(monitor_);
    dispatch_->fireConnectStalled(std::move(e));
    // Set only once the dispatch took the event; a throw leaves it false, and a later
    // fireConnected may still go as progress.
    stallReported_ = true;
}

// The task stays stored after the cancel, so getConnectTimer still returns it.
void ConnectArcher::setDone() {
    platform::Synchronized sync(monitor_);
    done_ = true;
    if (connectTimer_) connectTimer_->cancel();
}

bool ConnectArcher::isDone() const {
    platform::Synchronized sync(monitor_);
    return done_;
}

std::shared_ptr<ConnectArcher::ConnectStallTask> ConnectArcher::getConnectTimer() const {
    platform::Synchronized sync(monitor_);
    return connectTimer_;
}

}  // namespace kelvra
