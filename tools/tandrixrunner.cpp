// Runs the engine stand-alone, as the tray program would: the native
// callbacks only log (the exit request ends the process with status 0),
// leading -Dname=value arguments become system properties before the entry
// point runs, and the rest is the engine's command line:
//   build/engine/tandrix [-Dname=value ...] [engine options]
// Ctrl-C or SIGTERM runs the shutdown hooks and ends the engine.

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "tandrix/Tandrix.h"
#include "tandrix/TandrixNativeHelper.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixRunner");
    return l;
}

void testCallback(const char* text) { LOG4CXX_INFO(logger(), "testCallback(" << (text ? text : "") << ")"); }

void popupBalloon(const char* title, const char* text, const char* url, int32_t seconds) {
    LOG4CXX_INFO(logger(), "nativePopupBalloon(" << (title ? title : "") << ", " << (text ? text : "") << ", "
                                                 << (url ? url : "") << ", " << seconds << ")");
}

void popupRateBalloon(double rate, const char* url, int32_t seconds) {
    LOG4CXX_INFO(logger(), "nativePopupRateBalloon(" << rate << ", " << (url ? url : "") << ", " << seconds << ")");
}

void doExit() {
    LOG4CXX_INFO(logger(), "nativeDoExit()");
    platform::Runtime::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    int i = 1;
    for (; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("-D", 0) != 0) break;
        const std::string definition = argument.substr(2);
        const auto eq = definition.find('=');
        if (definition.empty() || eq == 0) {
            std::fprintf(stderr, "Malformed property: %s\n", argument.c_str());
            return 1;
        }
        if (eq == std::string::npos) platform::SystemProperties::setProperty(definition, "");
        else platform::SystemProperties::setProperty(definition.substr(0, eq), definition.substr(eq + 1));
    }
    std::vector<std::string> arguments(argv + i, argv + argc);
    const TandrixNativeCallbacks callbacks{&testCallback, &popupBalloon, &popupRateBalloon, &doExit};
    tandrix_register_native_helper(&callbacks);
    try {
        tandrix::Tandrix::main(arguments);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "The engine ended: %s\n", platform::describe(e).c_str());
        platform::Runtime::exit(1);
    }
    // Only the uninstall path returns; the engine's threads may still run.
    platform::Runtime::exit(0);
}
