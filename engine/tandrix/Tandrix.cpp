/*
 * Brings the engine up in a fixed order: process-wide set-up, the optional dump, the data
 * directory, logging, and then either the rollback or the loader. The stages hand values on
 * through the system properties rather than through parameters, so the dump, which runs first,
 * shows them before configureLogging fills in its default location. A standard exception in the
 * dump or in the first look at the data directory is dropped, and an unreadable logging
 * configuration only costs the new logging. What escapes the later stages is logged and passed on
 * to the caller.
 */
#include "tandrix/Tandrix.h"

#include "httpcache/HttpCacheLoader.h"
#include "kelvra/https/KelvraHttps.h"
#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "platform/URL.h"
#include "platform/URLConnection.h"
#include "tandrix/TandrixLoader.h"
#include "tandrix/TandrixNativeHelper.h"
#include "util/AsyncPersistentProps.h"
#include "util/FileUtil.h"

#include <log4cxx/helpers/properties.h>
#include <log4cxx/logmanager.h>
#include <log4cxx/propertyconfigurator.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>

namespace tandrix {

namespace {

// The function-local static is looked up at the first call, not during static initialisation, and
// C++ runs that look-up once even when several threads arrive together.
log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.Tandrix");
    return l;
}

log4cxx::LoggerPtr loaderLogger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.TandrixLoader");
    return l;
}

bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    // The casts matter: tolower is undefined for a negative value, which a plain char above 127
    // can be.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The loop stops at the first count of zero or less, so both an end marker of -1 and an empty read
// end it. The stream is closed on the failing path too, before the exception goes on.
std::string readAll(const platform::URL& url) {
    auto connection = url.openConnection();
    auto in = connection->getInputStream();
    std::string bytes;
    uint8_t buf[8192];
    try {
        for (int32_t n; (n = in->read(buf, 0, sizeof buf)) > 0;) bytes.append(reinterpret_cast<char*>(buf), n);
    } catch (...) {
        in->close();
        throw;
    }
    in->close();
    return bytes;
}

// Every TLS connection relies on the HTTPS set-up having run first.
void staticSetUp() {
    // The static's initialiser makes the set-up run once per process. If init throws, the static
    // stays uninitialised and the next call runs the whole block again.
    static const bool done = [] {
        // A client that goes away mid-answer is a failed write for the
        // connection serving it, never a signal that ends the engine; with
        // the signal ignored the sockets need no signal masking per send.
        ::signal(SIGPIPE, SIG_IGN);
        logger();
        kelvra::https::KelvraHttps::init();
        return true;
    }();
    (void)done;
}

}  // namespace

std::string Tandrix::dumpProperties() {
    ::util::AsyncPersistentProps::Table table;
    // Masking touches only the copy in the table; the live properties keep their real values for
    // the code that needs them.
    for (const auto& [key, value] : platform::SystemProperties::getProperties())
        table[key] = httpcache::HttpCacheLoader::isSecretKey(key) ? std::string(httpcache::HttpCacheLoader::MASK) : value;
    const int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string out = "#Initial Properties";
    out += ::util::AsyncPersistentProps::LINE_SEPARATOR;
    ::util::AsyncPersistentProps::render(table, ::util::AsyncPersistentProps::formatDate(now), out);
    return out;
}

void Tandrix::configureLogging() {
    // The default is stored back into the properties, so later readers see the location actually
    // used, and the dereference below finds a value.
    if (!platform::SystemProperties::getProperty(LOGGING_CONFIGURATION_PROPERTY))
        platform::SystemProperties::setProperty(LOGGING_CONFIGURATION_PROPERTY, DEFAULT_LOGGING_CONFIGURATION);
    const std::string location = *platform::SystemProperties::getProperty(LOGGING_CONFIGURATION_PROPERTY);
    ::util::AsyncPersistentProps::Table table;
    // Reading and parsing finish before log4cxx is touched, which is what leaves the old logging
    // intact on failure. The message goes to stderr because no appender may be configured yet.
    try {
        ::util::AsyncPersistentProps::parse(readAll(platform::URL(location)), table);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Unable to read the logging configuration %s: %s\n", location.c_str(),
                     platform::describe(e).c_str());
        return;
    }
    log4cxx::helpers::Properties properties;
    for (const auto& [key, value] : table) properties.setProperty(key, value);
    // Appenders name their files relative to the data directory.
    std::string dataDir = ".";
    if (auto dir = ::util::FileUtil::getBelmoorDir()) dataDir = dir->string();
    // A value given in the configuration itself wins. The variable has to be present before
    // configure runs, because that is when references to it are substituted.
    if (properties.getProperty(DATA_DIR_VARIABLE).empty()) properties.setProperty(DATA_DIR_VARIABLE, dataDir);
    platform::Logging::registerClasses();
    // Clears the levels and appenders of an earlier configuration, so a second call replaces them
    // instead of adding to them.
    log4cxx::LogManager::resetConfiguration();
    log4cxx::PropertyConfigurator::configure(properties);
}

void Tandrix::main(const std::vector<std::string>& arguments) {
    staticSetUp();
    try {
        // The dump has its own try block, so a failing diagnostic does not stop the start.
        try {
            if (equalsIgnoreCase(platform::SystemProperties::getProperty(DUMP_PROPERTIES_PROPERTY, ""), "true")) {
                const std::string dump = dumpProperties();
                std::fwrite(dump.data(), 1, dump.size(), stdout);
                std::fflush(stdout);
            }
        } catch (const std::exception&) {
        }
        // The result is dropped here and configureLogging asks for the directory again; without a
        // home directory this early call is skipped.
        if (platform::SystemProperties::getProperty("user.home")) {
            try {
                ::util::FileUtil::getBelmoorDir();
            } catch (const std::exception&) {
            }
        }
        configureLogging();
        // Only the first argument is looked at: "--uninstall" in second place is passed to the
        // loader like any other argument.
        if (!arguments.empty() && arguments.front() == "--uninstall") {
            // Nothing is started: the settings an engine installed are put
            // back, and the exit request is made either way.
            TandrixLoader loader;
            try {
                loader.rollbackProxySettings(TandrixLoader::getConfigurator());
            } catch (const std::exception& e) {
                LOG4CXX_WARN(loaderLogger(),
                             "Caught throwable calling rollbackProxySettings uninstall() " << platform::describe(e));
            }
            try {
                TandrixNativeHelper::nativeDoExit();
            } catch (const std::exception& e) {
                LOG4CXX_WARN(loaderLogger(), "Caught throwable calling TandrixNativeHelper.nativeDoExit() uninstall() "
                                                 << platform::describe(e));
            }
            return;
        }
        // The loader lives on this stack frame for as long as start runs. If start throws, it is
        // destroyed before the handler below logs the failure.
        TandrixLoader loader;
        loader.start(arguments, true);
    } catch (const std::exception& e) {
        // The bare throw keeps the exception's original type for the caller.
        LOG4CXX_ERROR(logger(), "In main() " << platform::describe(e));
        throw;
    }
}

}  // namespace tandrix
