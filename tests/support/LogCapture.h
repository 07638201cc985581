#pragma once
// Collects, while it lives, the messages one logger writes at one level.

#include <log4cxx/level.h>
#include <log4cxx/logger.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
public:
    // levelInt: a log4cxx::Level::*_INT value (warnings by default).
    explicit LogCapture(const std::string& loggerName, int levelInt = log4cxx::Level::WARN_INT);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const;

    class Appender;

private:
    log4cxx::LoggerPtr logger_;
    std::shared_ptr<Appender> appender_;
};

}  // namespace testsupport
