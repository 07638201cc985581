#pragma once
// Lets a logger write from the given level while the scope lives (tests
// that capture debug or info lines; the tests' default level is higher).

#include "platform/Logging.h"

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <string>

namespace testsupport {

class LogLevelScope {
public:
    LogLevelScope(const std::string& loggerName, const log4cxx::LevelPtr& level)
        : logger_(platform::Logging::getLogger(loggerName)), old_(logger_->getLevel()) {
        logger_->setLevel(level);
    }
    ~LogLevelScope() { logger_->setLevel(old_); }
    LogLevelScope(const LogLevelScope&) = delete;
    LogLevelScope& operator=(const LogLevelScope&) = delete;

private:
    log4cxx::LoggerPtr logger_;
    log4cxx::LevelPtr old_;
};

}  // namespace testsupport
