/*
 * Attaches a private log4cxx appender to the named logger on construction and detaches it on
 * destruction. Between the two, the logger hands its events to the appender, which stores the
 * messages of one level, and lines() returns a copy of them. A mutex guards the list, since
 * threads under test may log while the test reads.
 */
#include "support/LogCapture.h"

#include "platform/Logging.h"

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/spi/loggingevent.h>

#include <mutex>

namespace testsupport {

class LogCapture::Appender : public log4cxx::AppenderSkeleton {
public:
    explicit Appender(int levelInt) : levelInt_(levelInt) {}
    void close() override {}
    // The rendered message is stored without timestamp or level, so no layout is needed.
    bool requiresLayout() const override { return false; }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override {
        // Exact match, not a threshold: a capture of warnings leaves out errors too.
        if (event->getLevel()->toInt() != levelInt_) return;
        std::lock_guard lock(mutex_);
        lines_.push_back(event->getRenderedMessage());
    }

private:
    const int levelInt_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

LogCapture::LogCapture(const std::string& loggerName, int levelInt)
    : logger_(platform::Logging::getLogger(loggerName)), appender_(std::make_shared<Appender>(levelInt)) {
    logger_->addAppender(appender_);
}

// Detached first, so the logger no longer holds the appender when appender_ is released.
LogCapture::~LogCapture() { logger_->removeAppender(appender_); }

std::vector<std::string> LogCapture::lines() const { return appender_->lines(); }

}  // namespace testsupport
