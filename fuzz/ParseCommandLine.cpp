// The engine's command line: the input is an argument list (arguments
// separated by NUL bytes) parsed by the loader, with the process's end
// caught, so usage reports and -v come back here instead of exiting.
// Checks: no crash; every parse either completes with sane parameters or
// ends the process with status 0 (-v) or 1 (usage report).

#include "FuzzSupport.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "tandrix/TandrixLoader.h"

#include <log4cxx/level.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct Exited {
    int32_t status;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        platform::Logging::configureConsole(log4cxx::Level::getFatal());
        platform::Runtime::setExitInterceptor([](int32_t status) { throw Exited{status}; });
        // The version lines go nowhere; usage reports stay on the error
        // output, where the sanitizers' reports must stay visible too.
        std::freopen("/dev/null", "w", stdout);
        return true;
    }();
    (void)once;
    if (size > 4096) return 0;
    std::vector<std::string> args;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty()) args.push_back(current);
    // -r reads a file named by the input: only names that cannot exist.
    for (auto& a : args)
        if (a.find('/') != std::string::npos) a = "/nonexistent/" + std::to_string(a.size());
    try {
        tandrix::TandrixLoader loader;
        loader.parseCommandLine(args);
        auto& p = loader.getParams();
        fuzzsupport::check(p.getCacheFile().has_value(), "cache file set");
        fuzzsupport::check(loader.getExternalPort() >= p.getHttpPort(), "peer port above the main port");
    } catch (const Exited& e) {
        fuzzsupport::check(e.status == 0 || e.status == 1, "exit status", std::to_string(e.status));
    } catch (const platform::IOException&) {
        // -r with a file that is not there.
    } catch (const platform::NumberFormatException&) {
        // An unparseable TLS port in a -r file.
    }
    // Properties set with -X stay for the next run; keep the table small.
    for (const auto& [name, value] : platform::SystemProperties::getProperties())
        if (name.rfind("tandrix.", 0) == 0) platform::SystemProperties::clearProperty(name);
    return 0;
}
