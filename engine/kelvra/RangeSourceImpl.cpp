/*
 * Keeps a range source's state and announces each change through a dispatch that can be set only
 * once. Until setDispatch has run, getState, isAvailable and a setState to a new value all fail,
 * and setDoneWithoutDispatch is the way to end the source.
 */
#include "kelvra/RangeSourceImpl.h"

#include "kelvra/KelvraDispatch.h"
#include "kelvra/event/PropertyChangeEvent.h"
#include "platform/Exception.h"
#include "util/Util.h"

#include <sstream>
#include <utility>

namespace kelvra {

void RangeSourceImpl::checkDispatchThread() const {
    // Asked on every look at a source: the message becomes a string only on failure.
    if (!dispatch_ || !dispatch_->isDispatchThread()) util::Util::doAssert(false, DISPATCH_THREAD_ONLY);
}

int32_t RangeSourceImpl::getState() const {
    checkDispatchThread();
    return state_;
}

void RangeSourceImpl::setState(int32_t state) {
    // An unchanged state returns before the thread check, so repeating DONE does no harm even on a
    // source without a dispatch.
    if (state == state_) return;
    if (state_ == DONE) throw platform::IllegalStateException("Tried to change from DONE to non-DONE state");
    checkDispatchThread();
    // Built before state_ is overwritten so that it carries the old value, and fired afterwards so
    // that a listener asking getState no longer gets it.
    auto e = std::make_shared<event::PropertyChangeEvent>(shared_from_this(), STATE_PROPERTY, state_, state);
    state_ = state;
    dispatch_->firePropertyChange(std::move(e));
}

void RangeSourceImpl::setDoneWithoutDispatch() {
    util::Util::doAssert(!dispatch_, "a source with a dispatch changes its state through it");
    state_ = DONE;
}

bool RangeSourceImpl::isAvailable() const {
    checkDispatchThread();
    return state_ == AVAILABLE || state_ == PIPELINE_AVAILABLE || state_ == STALLED_AVAILABLE;
}

void RangeSourceImpl::setDispatch(std::shared_ptr<KelvraDispatch> dispatch) {
    if (!dispatch) throw platform::NullPointerException("dispatch");
    if (dispatch_) throw platform::IllegalStateException("Dispatch already set");
    dispatch_ = std::move(dispatch);
}

std::string RangeSourceImpl::toString() const {
    std::ostringstream out;
    // A rate of 1536 is shown as 1536 * 1000 / 1024 = 1500.
    out << "RangeSource[url=" << getUrl().toString() << ",kb/s=" << getRate() * 1000 / 1024
        << ",rtt=" << getLastConnectTime() << ",state=" << stateName(state_) << "]";
    return out.str();
}

}  // namespace kelvra
