#pragma once
// The step a BottleneckAvoider posts to the download's dispatch: runs the
// scheduler's check of that avoider's request on the dispatch thread. A
// scheduler that is gone by then makes it do nothing.
//
// API:
//   BottleneckCheck(scheduler, avoider)
//   operator()()     dispatch thread

#include "kelvra/StreamingScheduler.h"

#include <memory>

namespace kelvra {

class StreamingScheduler::BottleneckCheck {
public:
    BottleneckCheck(std::weak_ptr<StreamingScheduler> scheduler, std::shared_ptr<BottleneckAvoider> avoider)
        : scheduler_(std::move(scheduler)), avoider_(std::move(avoider)) {}

    void operator()() const;

private:
    std::weak_ptr<StreamingScheduler> scheduler_;
    std::shared_ptr<BottleneckAvoider> avoider_;
};

}  // namespace kelvra
