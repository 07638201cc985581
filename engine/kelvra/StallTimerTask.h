#pragma once
// The stall check of one range body, run once on the context's timer; it
// fires snarfStalled when the body has reported nothing for
// kelvra.downloadStallTime ms and, while the body is not done, schedules the
// next check. Holds its archer weakly: a pending check keeps nothing alive.

#include "kelvra/SnarfArcher.h"
#include "util/TimerTask.h"

#include <memory>

namespace kelvra {

class SnarfArcher::StallTimerTask : public util::TimerTask {
public:
    explicit StallTimerTask(std::weak_ptr<SnarfArcher> archer);

    void run() override;

private:
    std::weak_ptr<SnarfArcher> archer_;
};

}  // namespace kelvra
