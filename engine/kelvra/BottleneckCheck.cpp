/*
 * Locks the weak scheduler for the whole check, so it cannot vanish while checkBottleneck runs.
 */
#include "kelvra/BottleneckCheck.h"

#include "kelvra/BottleneckAvoider.h"

namespace kelvra {

void StreamingScheduler::BottleneckCheck::operator()() const {
    if (const std::shared_ptr<StreamingScheduler> scheduler = scheduler_.lock()) scheduler->checkBottleneck(avoider_);
}

}  // namespace kelvra
