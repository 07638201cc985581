#pragma once
// Logging through log4cxx. Every class logs to the logger named after its full
// class name ("com.ravazivadazizod.util.FileUtil"); LOG_DEBUG(logger, text ...)
// and the other macros are log4cxx's own, re-exported here.

#include <log4cxx/logger.h>

#include <string>

namespace platform {

class Logging {
public:
    // The line layout of every appender the engine configures; %t prints the
    // thread's full name (kernel thread names are cut to 15 bytes).
    static constexpr const char* PATTERN = "%-5p [%t] %d{ISO8601} %c{2} %x - %m%n";

    static log4cxx::LoggerPtr getLogger(const std::string& name);

    // Sends everything at the given level and above to the error output, with
    // PATTERN. Used by tests (at warn) and before a configuration file is read.
    static void configureConsole(const log4cxx::LevelPtr& level);

    // Makes our thread-name layout known to log4cxx's configurators under the
    // class name "ThreadNamePatternLayout".
    static void registerClasses();
};

}  // namespace platform
