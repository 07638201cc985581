#pragma once
// The connect watchdog of one attempt: run once on the context's timer, it
// fires connectStalled (no headers, no error, connect time -1) unless the
// attempt has ended. It is not rearmed and does not end the attempt. It holds
// the archer and the event source weakly, so a pending task keeps neither
// alive.

#include "kelvra/ConnectArcher.h"
#include "kelvra/event/ConnectSource.h"
#include "platform/URL.h"
#include "util/TimerTask.h"

#include <memory>

namespace kelvra {

class ConnectArcher::ConnectStallTask : public util::TimerTask {
public:
    ConnectStallTask(std::weak_ptr<ConnectArcher> archer, platform::URL url,
                     std::weak_ptr<event::ConnectSource> eventSource);

    void run() override;

private:
    std::weak_ptr<ConnectArcher> archer_;
    const platform::URL url_;
    std::weak_ptr<event::ConnectSource> eventSource_;
};

}  // namespace kelvra
