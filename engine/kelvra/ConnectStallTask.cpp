#include "kelvra/ConnectStallTask.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"

#include <utility>

namespace kelvra {

namespace {

log4cxx::LoggerPtr logger() {
    static log4cxx::LoggerPtr log = platform::Logging::getLogger("com.ravazivadazizod.kelvra.ConnectStallTask");
    return log;
}

}  // namespace

ConnectArcher::ConnectStallTask::ConnectStallTask(std::weak_ptr<ConnectArcher> archer, platform::URL url,
                                                  std::weak_ptr<event::ConnectSource> eventSource)
    : archer_(std::move(archer)), url_(std::move(url)), eventSource_(std::move(eventSource)) {}

void ConnectArcher::ConnectStallTask::run() {
    auto archer = archer_.lock();
    auto source = eventSource_.lock();
    if (!archer || !source) return;
    // The platform's HTTP connections always carry a connect time-out, so a
    // stalled attempt ends by itself at the latest then; it is only reported
    // here, never cut short.
    platform::Synchronized sync(archer->monitor_);
    if (archer->done_) return;
    try {
        archer->fireConnectStalled(std::make_shared<event::ConnectEvent>(source, url_));
    } catch (const platform::IllegalStateException& e) {
        LOG4CXX_DEBUG(logger(), "connectStalled not delivered: " << platform::describe(e));
    }
}

}  // namespace kelvra
