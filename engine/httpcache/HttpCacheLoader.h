#pragma once
// The base of the engine loader: owns the start parameters, reads the
// command line into them and runs the fixed skeleton of the start (parse,
// build the cache context, build the main web server, claim its ports and
// the cache directory, register the hook "Shutdown Thread", start the
// context, start accepting, optionally park the calling thread). What the
// context and the server hold is the derived loader's, through the virtual
// operations.
//
// The ports are bound before the context opens its stores and the cache
// directory is locked (flock on its lock file) before the stores open, so
// a second engine on the same port fails with "Address already in use"
// and one on another port fails because the directory is in use, both
// with nothing opened and nothing of the first engine's touched.
//
// Property tables logged by the loader show the values of keys containing
// "password" (any letter case) as "********".

#include "httpcache/HttpCacheParameters.h"
#include "platform/Exception.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace httpserver {
class HttpContext;
class HttpServer;
class SslListener;
}  // namespace httpserver

namespace platform {
class Monitor;
}

namespace httpcache {

class HttpCacheLoader {
public:
    using Context = durovoveziz::DurovoVezizContext;
    using Arguments = std::vector<std::string>;

    static constexpr const char* SHUTDOWN_HOOK_NAME = "Shutdown Thread";
    static constexpr const char* LOCK_FILE_NAME = "tandrix.lock";
    static constexpr const char* MASK = "********";

    // The main server could not claim its ports or the cache directory, or
    // could not start; the cause is the failure itself (a
    // platform::BindException when a listener could not be bound).
    class ServerStartException : public platform::IOException {
    public:
        explicit ServerStartException(std::string message, std::exception_ptr cause = nullptr)
            : platform::IOException(std::move(message), std::move(cause)) {}
        const char* kind() const noexcept override { return "ServerStartException"; }
    };

    // The task of the "Shutdown Thread" hook: stops the server (holding its
    // monitor) and has the loader shut the context down and log the final
    // statistics.
    class ShutdownTask {
    public:
        ShutdownTask(HttpCacheLoader& loader, std::shared_ptr<httpserver::HttpServer> server,
                     std::shared_ptr<Context> context);
        void run();

    private:
        HttpCacheLoader& loader_;
        std::shared_ptr<httpserver::HttpServer> server_;
        std::shared_ptr<Context> context_;
    };

    HttpCacheLoader(std::string packageName, std::string appName, std::string exeName);
    virtual ~HttpCacheLoader();
    HttpCacheLoader(const HttpCacheLoader&) = delete;
    HttpCacheLoader& operator=(const HttpCacheLoader&) = delete;

    // The virtual slots, in order.
    virtual void startContext(const std::shared_ptr<Context>& context) = 0;
    virtual void start(const Arguments& arguments, bool block);
    virtual void parseCommandLine(const Arguments& arguments);
    virtual std::shared_ptr<httpserver::HttpServer> createHttpServer(const std::shared_ptr<Context>& context) = 0;
    virtual std::shared_ptr<Context> createContext() = 0;
    virtual void addRootHandlers(httpserver::HttpContext& root, HttpCacheParameters& params,
                                 const std::shared_ptr<Context>& context) = 0;
    virtual void addProxyHandler(httpserver::HttpContext& root, const std::shared_ptr<Context>& context,
                                 HttpCacheParameters& params) = 0;
    // Run by the shutdown task after the server stopped: shut the cache
    // context down, then log the final statistics ("Final Stats").
    virtual void shutdownContext(const std::shared_ptr<Context>& context);
    // Copies the parameters into a freshly built cache context: the file
    // cache size, METADATA_CACHE_MAX_ENTRIES metadata entries and the
    // connection count.
    void configureContext(const std::shared_ptr<Context>& context);

    static constexpr int32_t METADATA_CACHE_MAX_ENTRIES = 5 * (1 << 20);

    // The main server's builder: a listener on httpPort (bound to 127.0.0.1
    // when localOnly, else all interfaces), the TLS listener in reverse mode
    // with TLS, the request log when debugging, and the root context "/"
    // with ProtectedAccessHandler first, then addRootHandlers. Not started.
    std::shared_ptr<httpserver::HttpServer> createHttpServer(const std::shared_ptr<Context>& context, bool localOnly);

    // The TLS listener of reverse mode: all interfaces, sslPort, the
    // keystore (PKCS#12, or PEM with the certificate chain and the key) and its
    // password from the start parameters. Prints "Creating listener on
    // port : <port>" on the standard output; fails with IOException when
    // there is no keystore or it cannot be used.
    static std::shared_ptr<httpserver::SslListener> createSSLListener(const HttpCacheParameters& params);

    // Writes the usage report on the error output and ends the process
    // with status 1.
    [[noreturn]] static void error(const std::string& message, const std::string& exeName,
                                   const std::string& version);
    // The usage report's text.
    static std::string usage(const std::string& message, const std::string& exeName, const std::string& version);
    // appName + " " + the build version recorded for packageName, or
    // appName + " (development snapshot)".
    static std::string createVersionString(const std::string& packageName, const std::string& appName);
    // Records a component's build version (done by the component itself).
    static void recordBuildVersion(const std::string& packageName, const std::string& version);
    // A property table's text form, "{a=1, b=2}", passwords masked.
    static std::string describeProperties(const HttpCacheParameters::Properties& table);
    static bool isSecretKey(const std::string& key);
    // Java-style decimal 32-bit integer; NumberFormatException
    // 'For input string: "x"'.
    static int32_t parseInt(const std::string& text);
    // Reads a property file.
    static HttpCacheParameters::Properties loadProperties(const std::filesystem::path& file);

    // The main server and the cache context once start built them.
    std::shared_ptr<httpserver::HttpServer> getServer() const { return server_; }
    std::shared_ptr<Context> getContext() const { return context_; }

    HttpCacheParameters& getParams();
    bool hasParams() const { return params_.has_value(); }
    const std::string& getPackageName() const { return packageName_; }
    const std::string& getAppName() const { return appName_; }
    const std::string& getExeName() const { return exeName_; }
    // The loader's type name for log lines.
    virtual std::string getTypeName() const { return "com.ravazivadazizod.httpcache.HttpCacheLoader"; }

    // The class monitor that a blocking start parks the engine thread on;
    // nothing notifies it.
    static platform::Monitor& getClassMonitor();
    // Takes the lock of the cache directory (created when missing) for the
    // life of the process. IOException "Cache directory <dir> is in use by
    // another engine" when another process holds it.
    void lockCacheDirectory(const std::filesystem::path& dir);

protected:
    std::optional<HttpCacheParameters> params_;

private:
    std::shared_ptr<httpserver::HttpServer> server_;
    std::shared_ptr<Context> context_;
    std::string packageName_;
    std::string appName_;
    std::string exeName_;
    int lockFd_ = -1;
};

}  // namespace httpcache
