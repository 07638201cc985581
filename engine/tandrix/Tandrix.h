#pragma once
// The engine's entry point, run by the tray program (or the runner) on its
// engine thread once the native callbacks are registered.
//
// main prepares what every later part reads at start: the HTTPS set-up,
// the optional dump of the system properties ("tandrix.dumpProperties" =
// "true" in any letter case; values of keys containing "password" are
// masked), the per-user data directory and the logging configuration (the
// URL in "logging.configuration", else the built-in
// static/logging.properties, whose file appender writes korvane-log.txt in
// the data directory). With "--uninstall" first it only rolls the system
// proxy settings back and asks the tray program to exit; otherwise it runs
// the loader's start sequence, which does not return.

#include <string>
#include <vector>

namespace tandrix {

class Tandrix {
public:
    static constexpr const char* LOGGING_CONFIGURATION_PROPERTY = "logging.configuration";
    static constexpr const char* DEFAULT_LOGGING_CONFIGURATION = "resource:/static/logging.properties";
    static constexpr const char* DUMP_PROPERTIES_PROPERTY = "tandrix.dumpProperties";
    // The variable the logging configuration names the data directory by.
    static constexpr const char* DATA_DIR_VARIABLE = "korvane.dir";

    Tandrix() = delete;

    static void main(const std::vector<std::string>& arguments);

    // The steps of main, each on its own.
    // The system properties in the property-file text form under the
    // comment "Initial Properties", passwords masked.
    static std::string dumpProperties();
    // Reads the configuration at "logging.configuration" (set to the
    // built-in one when absent) and applies it to every logger. A
    // configuration that cannot be read is reported on the error output
    // and the logging stays as it was.
    static void configureLogging();
};

}  // namespace tandrix
