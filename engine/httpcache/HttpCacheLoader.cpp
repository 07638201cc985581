/*
 * Runs an engine start from raw arguments to an accepting server. start calls parseCommandLine,
 * which fills params_ through one callback per option, and the later steps read those values
 * through getParams, which throws until parsing has happened. The virtual createContext and
 * createHttpServer then supply the two objects that start stores and hands to a ShutdownTask.
 * Listeners are bound and the directory lock is taken before startContext, and server->start comes
 * last, so requests are accepted only once the context runs. Build versions sit in a process-wide
 * table behind a mutex, while the lock descriptor belongs to the loader.
 */
#include "httpcache/HttpCacheLoader.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizConnection.h"
#include "durovoveziz/GlobalStats.h"
#include "httpcache/ProtectedAccessHandler.h"
#include "httpserver/HttpContext.h"
#include "httpserver/HttpServer.h"
#include "httpserver/NcsaRequestLog.h"
#include "httpserver/SslListener.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/Monitor.h"
#include "platform/Runtime.h"
#include "platform/SystemProperties.h"
#include "util/AsyncPersistentProps.h"
#include "util/DefaultSocketTimeoutOverrider.h"
#include "util/FileUtil.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace httpcache {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.httpcache.HttpCacheLoader");
    return l;
}

// Build versions by package name. recordBuildVersion and createVersionString both hold the mutex
// while they touch the map, so components may record from different threads.
struct Versions {
    std::mutex mutex;
    std::map<std::string, std::string> byPackage;
};

Versions& versions() {
    // Allocated on first use and not freed, so the table is usable from other static initialisers
    // and during static destruction.
    static auto* v = new Versions;
    return *v;
}

// The process-wide HTTP client time-outs, once, before the loader is used.
void staticSetUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        using platform::HttpURLConnection;
        using platform::SystemProperties;
        // A value already present in the system properties wins: the default and the socket
        // override are both skipped then. A failed override is only reported and the start goes
        // on.
        if (!SystemProperties::getProperty(HttpURLConnection::CONNECT_TIMEOUT_PROPERTY)) {
            SystemProperties::setProperty(HttpURLConnection::CONNECT_TIMEOUT_PROPERTY, "30000");
            if (!util::DefaultSocketTimeoutOverrider::overrideConnectTimeout())
                std::fputs("Failed to override default socket connect timeout\n", stderr);
        }
        if (!SystemProperties::getProperty(HttpURLConnection::READ_TIMEOUT_PROPERTY)) {
            SystemProperties::setProperty(HttpURLConnection::READ_TIMEOUT_PROPERTY, "30000");
            if (!util::DefaultSocketTimeoutOverrider::overrideReadTimeout())
                std::fputs("Failed to override default socket read timeout\n", stderr);
        }
    });
}

std::string lastPathElement(const std::filesystem::path& p) { return p.filename().string(); }

std::string runTimeDescription() {
    utsname u{};
    // uname returns 0 on success; on failure the description begins with "unknown" and the start
    // is not disturbed.
    std::string system = ::uname(&u) == 0 ? std::string(u.sysname) + " " + u.release : std::string("unknown");
    return system + "/" + "C++ " + std::to_string(__cplusplus) + " version " + __VERSION__ + " by " +
#ifdef __clang__
           "LLVM";
#else
           "GNU";
#endif
}

// The class monitor the start parks on; nothing notifies it.
platform::Monitor& classMonitor() {
    static auto* m = new platform::Monitor;
    return *m;
}

}  // namespace

// The task shares ownership of the server and the context but holds the loader by plain reference,
// so the loader must still exist when the hook runs.
HttpCacheLoader::ShutdownTask::ShutdownTask(HttpCacheLoader& loader, std::shared_ptr<httpserver::HttpServer> server,
                                            std::shared_ptr<Context> context)
    : loader_(loader), server_(std::move(server)), context_(std::move(context)) {}

void HttpCacheLoader::ShutdownTask::run() {
    LOG4CXX_INFO(logger(), "Shutting down.");
    if (server_) {
        platform::Synchronized sync(server_->getMonitor());
        // An interrupted stop is swallowed so that the context shutdown below still runs.
        try {
            server_->stop();
        } catch (const platform::InterruptedException&) {
        }
    }
    loader_.shutdownContext(context_);
}

HttpCacheLoader::HttpCacheLoader(std::string packageName, std::string appName, std::string exeName)
    : packageName_(std::move(packageName)), appName_(std::move(appName)), exeName_(std::move(exeName)) {
    staticSetUp();
}

HttpCacheLoader::~HttpCacheLoader() {
    // Closing the descriptor gives up the lock taken by lockCacheDirectory; -1 means it was not
    // taken.
    if (lockFd_ >= 0) ::close(lockFd_);
}

// The base version ignores its argument and only logs the statistics. ShutdownTask calls it
// virtually, so closing the context is the job of an override.
void HttpCacheLoader::shutdownContext(const std::shared_ptr<Context>&) {
    durovoveziz::GlobalStats::log("Final Stats");
}

// Must run after parseCommandLine, because getParams throws before that.
void HttpCacheLoader::configureContext(const std::shared_ptr<Context>& context) {
    auto& params = getParams();
    LOG4CXX_INFO(logger(), "Setting file cache max size " << params.getFileCacheMaxSize());
    context->setFileCacheMaxSize(params.getFileCacheMaxSize());
    context->setMetadataCacheMaxEntries(METADATA_CACHE_MAX_ENTRIES);
    context->setNumConnections(params.getNumConnections());
}

HttpCacheParameters& HttpCacheLoader::getParams() {
    if (!params_) throw platform::IllegalStateException("The command line has not been parsed");
    return *params_;
}

// A second record for the same package replaces the first. parseCommandLine copies the version
// string into the parameters, so a version recorded later does not show up there.
void HttpCacheLoader::recordBuildVersion(const std::string& packageName, const std::string& version) {
    std::lock_guard<std::mutex> lock(versions().mutex);
    versions().byPackage[packageName] = version;
}

std::string HttpCacheLoader::createVersionString(const std::string& packageName, const std::string& appName) {
    std::lock_guard<std::mutex> lock(versions().mutex);
    auto it = versions().byPackage.find(packageName);
    return appName + " " + (it == versions().byPackage.end() ? std::string("(development snapshot)") : it->second);
}

bool HttpCacheLoader::isSecretKey(const std::string& key) {
    std::string lower = key;
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("password") != std::string::npos;
}

// Entries come out in key order, as the table is a sorted map. For example, keystorePassword=abc
// and port=1 give "{keystorePassword=********, port=1}".
std::string HttpCacheLoader::describeProperties(const HttpCacheParameters::Properties& table) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : table) {
        if (!first) out += ", ";
        first = false;
        out += key + "=" + (isSecretKey(key) ? std::string(MASK) : value);
    }
    return out + "}";
}

int32_t HttpCacheLoader::parseInt(const std::string& text) {
    int32_t value = 0;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    // std::from_chars accepts a leading minus but no plus, so a single plus is stepped over by
    // hand.
    if (begin != end && *begin == '+') ++begin;
    auto [p, ec] = std::from_chars(begin, end, value);
    // The whole text must be one number in range: "80x" stops before the end, "2147483648"
    // overflows int32_t, and "+" leaves no digits. The last test rejects "+-5", which from_chars
    // would read as -5 once the plus is skipped. The emptiness tests come first so that *begin is
    // not read past the end.
    if (text.empty() || begin == end || ec != std::errc() || p != end || (*begin == '-' && text[0] == '+'))
        throw platform::NumberFormatException("For input string: \"" + text + "\"");
    return value;
}

HttpCacheParameters::Properties HttpCacheLoader::loadProperties(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw platform::FileNotFoundException(file.string() + " (" + std::strerror(errno) + ")");
    std::stringstream bytes;
    // For an empty file this sets the fail bit on bytes, not on in, so the parser simply gets an
    // empty string and no error is raised.
    bytes << in.rdbuf();
    if (in.bad()) throw platform::IOException("Error reading " + file.string());
    util::AsyncPersistentProps::Table table;
    util::AsyncPersistentProps::parse(bytes.str(), table);
    return {table.begin(), table.end()};
}

std::string HttpCacheLoader::usage(const std::string& message, const std::string& exeName, const std::string& version) {
    std::string out;
    out += "\n";
    out += exeName + ": Start " + version + ".\n";
    out += "\n";
    out += message + "\n";
    out += "\n";
    out += "usage: " + exeName + " " + " [-r config-file] [-p port] [-c connections] [-v] <cache-file>\n";
    out += "\n";
    out += "-r/--reverse-mode\t\tOperate in reverse proxy mode using the\t\t\t\t\t\tspecified config file.\n";
    out += "-p/--port\t\t\tPort to listen for HTTP data (default:8001).\n";
    out += "-c/--connections\t\tNumber of connections to use (default:4).\n";
    out += "-g/--gateway\t\turl to a Tandrix gateway server\n";
    out += "-v/--version\t\t\tDisplay version and exit.\n";
    out += "-h/--help\t\t\tPrints this message\n";
    return out;
}

void HttpCacheLoader::error(const std::string& message, const std::string& exeName, const std::string& version) {
    std::fputs(usage(message, exeName, version).c_str(), stderr);
    std::fflush(stderr);
    platform::Runtime::exit(1);
}

void HttpCacheLoader::parseCommandLine(const Arguments& arguments) {
    // Each parse starts from fresh defaults. It also destroys the previous parameters, so
    // references obtained from getParams before a second parse are no longer valid.
    params_.emplace();
    HttpCacheParameters& params = *params_;
    params.setVersionString(createVersionString(packageName_, appName_));
    const std::string version = *params.getVersionString();

    CLI::App app(appName_, appName_);
    // Called without arguments, this removes the library's built-in help option, which leaves -h
    // and --help free for the callback below.
    app.set_help_flag();
    app.allow_extras(false);
    std::vector<std::string> rest;
    // Options take effect in the order given: "-v" ends the process before
    // a later bad option is looked at, as the classic option parser does.
    auto numeric = [&](std::function<void(int32_t)> set) {
        // set and version are captured by value because this inner function is stored in the
        // option and runs after numeric has returned. A value that is no number ends the process
        // with the usage report.
        return [this, set, version](const std::string& value) {
            try {
                set(parseInt(value));
            } catch (const platform::NumberFormatException& e) {
                error(e.getMessage(), exeName_, version);
            }
        };
    };
    // trigger_on_parse runs the callback as soon as the option is read instead of after the whole
    // line. So "-v -p abc" prints the version and exits with 0, while "-p abc -v" ends in the
    // usage report with status 1.
    app.add_option_function<std::string>("-p,--port", numeric([&](int32_t n) { params.setHttpPort(n); }))
        ->trigger_on_parse();
    app.add_option_function<std::string>("-c,--connections", numeric([&](int32_t n) { params.setNumConnections(n); }))
        ->trigger_on_parse();
    app.add_option_function<std::string>("-r,--reverse",
                                         [&](const std::string& file) {
                                             params.setReverse(true);
                                             params.setConfigFile(file);
                                             // A file that cannot be read throws out of
                                             // parseCommandLine, since the handler around
                                             // app.parse catches only the library's own parse
                                             // errors.
                                             auto config = loadProperties(file);
                                             params.setConfig(config);
                                             LOG4CXX_DEBUG(logger(), "Config : " << describeProperties(config));
                                             auto get = [&](const char* key) -> std::optional<std::string> {
                                                 auto it = config.find(key);
                                                 if (it == config.end()) return std::nullopt;
                                                 return it->second;
                                             };
                                             auto https = get("belmoor.httpcache.reverse.https.usingHttps");
                                             // TLS is on only for "true" in any letter case; a
                                             // missing key or a value such as "yes" or "1" leaves
                                             // it off.
                                             std::string flag = https.value_or("false");
                                             for (auto& ch : flag) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                                             params.setUsingSsl(flag == "true");
                                             if (params.isUsingSsl()) {
                                                 // Once TLS is on, the port has to be configured: a
                                                 // missing key becomes an empty text, which parseInt
                                                 // rejects, so DEFAULT_SSL_PORT is not used as a
                                                 // fallback here.
                                                 params.setSslPort(parseInt(
                                                     get("belmoor.httpcache.reverse.https.listenPort").value_or("")));
                                                 // Absent keystore keys stay empty optionals. A
                                                 // missing file name is noticed only when
                                                 // createSSLListener runs.
                                                 params.setKeystoreFile(get("belmoor.httpcache.reverse.https.keystoreFile"));
                                                 params.setKeystorePassword(
                                                     get("belmoor.httpcache.reverse.https.keystorePassword"));
                                             }
                                         })
        ->trigger_on_parse();
    app.add_option_function<std::string>("-g,--gateway-head",
                                         [&](const std::string& url) { params.addGatewayHeadBaseUrl(url); })
        ->trigger_on_parse();
    app.add_option_function<std::string>("-a,--gateway-advert",
                                         [&](const std::string& url) { params.addGatewayAdvertBaseUrl(url); })
        ->trigger_on_parse();
    app.add_option_function<std::string>("-X",
                                         [&](const std::string& arg) {
                                             // Splits at the first '=', so "a=b=c" sets tandrix.a
                                             // to "b=c". "a", "=b" and "a=" are all refused,
                                             // because both sides must be non-empty.
                                             size_t eq = arg.find('=');
                                             if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
                                                 error("Malformed property: " + arg, exeName_, version);
                                             platform::SystemProperties::setProperty("tandrix." + arg.substr(0, eq),
                                                                                     arg.substr(eq + 1));
                                         })
        ->trigger_on_parse();
    app.add_flag_callback("-v,--version",
                          [&] {
                              std::fputs(("Version: " + version + "\n").c_str(), stdout);
                              std::fflush(stdout);
                              platform::Runtime::exit(0);
                          })
        ->trigger_on_parse();
    // Help shares the error path, so the report goes to the error output and the exit status is 1.
    app.add_flag_callback("-h,--help", [&] { error("", exeName_, version); })->trigger_on_parse();
    // Bare words are collected here; without a positional option they would count as extras and
    // fail the parse.
    app.add_option("arguments", rest);

    // The vector overload of CLI::App::parse takes its arguments from the back, so they must be
    // handed over reversed: {"-p", "9000"} becomes {"9000", "-p"}.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::fputs((appName_ + ": " + e.what() + "\n").c_str(), stderr);
        error("", exeName_, version);
    }
    params.setCacheFile(util::FileUtil::safeBelmoorFile("Tandrix"));
}

std::shared_ptr<httpserver::HttpServer> HttpCacheLoader::createHttpServer(const std::shared_ptr<Context>& context,
                                                                          bool localOnly) {
    auto& params = getParams();
    auto server = std::make_shared<httpserver::HttpServer>();
    server->addListener(boost::asio::ip::make_address(localOnly ? "127.0.0.1" : "0.0.0.0"), params.getHttpPort());
    // A TLS listener that cannot be built is logged and left out; the server is still returned
    // with its plain HTTP listener.
    if (params.isReverse() && params.isUsingSsl()) {
        try {
            server->addListener(*createSSLListener(params));
        } catch (const std::exception& e) {
            LOG4CXX_ERROR(logger(), "Unable to create the TLS listener on port " << params.getSslPort() << ": "
                                                                                 << platform::describe(e));
        }
    }
    if (logger()->isDebugEnabled()) server->setRequestLog(std::make_shared<httpserver::NcsaRequestLog>());
    auto root = std::make_shared<httpserver::HttpContext>("/");
    // This handler answers requests it does not accept as local with 403, so it has to be added
    // ahead of whatever addRootHandlers appends.
    root->addHandler(std::make_shared<ProtectedAccessHandler>());
    server->addContext(root);
    addRootHandlers(*root, params, context);
    return server;
}

std::shared_ptr<httpserver::SslListener> HttpCacheLoader::createSSLListener(const HttpCacheParameters& params) {
    std::fputs(("Creating listener on port : " + std::to_string(params.getSslPort()) + "\n").c_str(), stdout);
    std::fflush(stdout);
    // An empty file name counts as missing. The password may be absent and is passed on as an
    // optional.
    if (!params.getKeystoreFile() || params.getKeystoreFile()->empty())
        throw platform::IOException("No keystore file (belmoor.httpcache.reverse.https.keystoreFile)");
    return std::make_shared<httpserver::SslListener>(boost::asio::ip::make_address("0.0.0.0"), params.getSslPort(),
                                                     *params.getKeystoreFile(), params.getKeystorePassword());
}

void HttpCacheLoader::lockCacheDirectory(const std::filesystem::path& dir) {
    // A loader that already holds a lock returns at once, whatever directory is given, so repeated
    // calls are harmless.
    if (lockFd_ >= 0) return;
    std::error_code ec;
    // The error code is not examined: if the directory could not be created, the open below fails
    // and reports the reason.
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / LOCK_FILE_NAME;
    // O_CLOEXEC keeps the descriptor out of programs the engine executes; an inherited copy would
    // hold the lock after the engine has ended.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw platform::IOException("Unable to open " + file.string() + ": " + std::strerror(errno));
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The lock belongs
    // to the open file, not to the file's existence, so a leftover lock file does not block the
    // next start.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) throw platform::IOException("Cache directory " + dir.string() + " is in use by another engine");
        throw platform::IOException("Unable to lock " + file.string() + ": " + std::strerror(err));
    }
    // The descriptor stays open on purpose, as closing it would release the lock.
    lockFd_ = fd;
}

platform::Monitor& HttpCacheLoader::getClassMonitor() { return classMonitor(); }

void HttpCacheLoader::start(const Arguments& arguments, bool block) {
    parseCommandLine(arguments);
    auto& params = getParams();
    LOG4CXX_INFO(logger(), "Starting : " << *params.getVersionString() << ":");
    LOG4CXX_INFO(logger(), "port : " << params.getHttpPort());
    LOG4CXX_INFO(logger(), "using : " << params.getNumConnections() << " connections.");
    LOG4CXX_INFO(logger(), "secure-port : " << params.getSslPort());
    // The config file is dereferenced only in reverse mode, where the -r callback has set it along
    // with the flag. Just the last path element is logged.
    LOG4CXX_INFO(logger(), "mode : " << (params.isReverse() ? "reverse (" + lastPathElement(*params.getConfigFile()) + ")"
                                                            : std::string("normal")));
    LOG4CXX_INFO(logger(), "on : " << runTimeDescription());
    // Redirects reach the engine's own code as responses, on the client
    // connections and on the cache connection alike.
    platform::HttpURLConnection::setFollowRedirects(false);
    durovoveziz::DurovoVezizConnection::setGlobalFollowRedirects(false);

    auto context = createContext();
    // Stored before the server is built, so getContext already works inside createHttpServer and
    // addRootHandlers.
    context_ = context;
    auto server = createHttpServer(context);
    server_ = server;
    // Claim the port and the cache directory before anything is opened.
    try {
        server->bind();
        lockCacheDirectory(*params.getCacheFile());
    } catch (const platform::IOException& e) {
        // ServerStartException is itself an IOException, so callers may catch either; the original
        // exception travels along as the cause.
        throw ServerStartException(e.getMessage(), std::current_exception());
    }
    // Registered after the claims succeeded, so a start that loses the port or directory leaves no
    // hook behind, and before startContext, so a shutdown during the opening is covered too. The
    // hook's copy of the pointer keeps the task alive.
    auto task = std::make_shared<ShutdownTask>(*this, server, context);
    platform::Runtime::installSignalHandlers();
    platform::Runtime::addShutdownHook(SHUTDOWN_HOOK_NAME, [task] { task->run(); });
    startContext(context);
    try {
        server->start();
    } catch (const platform::IOException& e) {
        throw ServerStartException(e.getMessage(), std::current_exception());
    }
    if (block) {
        // The monitor must be held to wait on it. The loop goes back to waiting whenever wait
        // returns, so a blocking start does not return normally.
        platform::Synchronized sync(classMonitor());
        while (true) classMonitor().wait();
    }
}

}  // namespace httpcache
