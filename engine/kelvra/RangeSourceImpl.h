#pragma once
// The base of the range sources: the state with its change events and the
// download's dispatch, and the dispatch-thread checks.
//
// API (besides RangeSource):
//   RangeSourceImpl()           state AVAILABLE, no dispatch
//   checkDispatchThread()       the assertion "Invocations only allowed on
//                               dispatch thread." (also without a dispatch)
//   toString()                  "RangeSource[url=<url>,kb/s=<rate*1000/1024>,
//                               rtt=<last connect time>,state=<name>]"; it
//                               reads the rate, so call it where the other
//                               getters are called (the dispatch thread)
//
// A source fires its state changes with itself as the event's source, so it
// must be owned by a std::shared_ptr (shared_from_this) before its state
// changes.

#include "kelvra/RangeSource.h"

#include <cstdint>
#include <memory>
#include <string>

namespace kelvra {

class RangeSourceImpl : public RangeSource, public std::enable_shared_from_this<RangeSourceImpl> {
public:
    ~RangeSourceImpl() override = default;
    RangeSourceImpl(const RangeSourceImpl&) = delete;
    RangeSourceImpl& operator=(const RangeSourceImpl&) = delete;

    int32_t getState() const override;
    // Same state: nothing. From DONE: platform::IllegalStateException
    // "Tried to change from DONE to non-DONE state". Otherwise on the
    // dispatch thread only; stores the state and fires the change.
    void setState(int32_t state) override;
    bool isAvailable() const override;
    std::shared_ptr<KelvraDispatch> getDispatch() const override { return dispatch_; }
    // platform::IllegalStateException "Dispatch already set" the second time;
    // platform::NullPointerException for none.
    void setDispatch(std::shared_ptr<KelvraDispatch> dispatch) override;

    std::string toString() const override;

    // Fails the dispatch-thread assertion unless called on this source's
    // dispatch thread.
    void checkDispatchThread() const;

protected:
    RangeSourceImpl() = default;

    // The state without the thread check, for the text form.
    int32_t peekState() const { return state_; }
    // Gives up a source that never got a dispatch: nothing can listen to
    // it, so the change is not fired.
    void setDoneWithoutDispatch();

private:
    int32_t state_ = AVAILABLE;
    std::shared_ptr<KelvraDispatch> dispatch_;
};

}  // namespace kelvra
