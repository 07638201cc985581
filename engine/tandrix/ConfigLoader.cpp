/*
 * Loads an XML document from a URL, keeps the last one that parsed and replaces it from a timer
 * task. create builds the loader and then schedules RefreshTask, whose runs call fetchConfig and
 * pass the result to setDocument; getConfig calls the same fetchConfig while nothing is held yet.
 * lock_ guards document_, and the process-wide cache fetcher has a mutex of its own. fetchConfig
 * takes no loader lock and stores nothing, so its caller decides whether readers wait during the
 * network work.
 */
#include "tandrix/ConfigLoader.h"

#include "durovoveziz/DurovoVezizConnection.h"
#include "platform/Exception.h"
#include "platform/HttpURLConnection.h"
#include "platform/Logging.h"
#include "platform/SystemProperties.h"
#include "thex/XmlEventParser.h"
#include "util/NameableTimer.h"
#include "util/TimerTask.h"

#include <chrono>
#include <mutex>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.ConfigLoader");
    return l;
}

// The refresh tasks of every loader run on this one timer, one after the
// other; it lives as long as the process.
const std::shared_ptr<::util::NameableTimer>& sharedTimer() {
    // The pointer is never deleted, so no static destructor stops the timer while a loader still
    // uses it at process exit.
    static auto* timer = new std::shared_ptr<::util::NameableTimer>(std::make_shared<::util::NameableTimer>("ConfigLoader Refresh"));
    return *timer;
}

struct Fetchers {
    std::mutex mutex;
    ConfigLoader::CacheFetcher cache;
};

Fetchers& fetchers() {
    static auto* f = new Fetchers;
    return *f;
}

// The built-in event parsers by name; the default is the first.
bool knownDriver(const std::string& name) { return name == thex::XmlEventParser::NAME; }

}  // namespace

// Holds the loader weakly: the timer keeps the task, and a strong pointer here would keep the
// loader alive, so the destructor that cancels the task would not run.
class ConfigLoader::RefreshTask : public ::util::TimerTask {
public:
    explicit RefreshTask(std::weak_ptr<ConfigLoader> loader) : loader_(std::move(loader)) {}
    void run() override {
        auto loader = loader_.lock();
        if (!loader) return;
        const std::string url = loader->getUrl().toExternalForm();
        LOG4CXX_DEBUG(logger(), "Updating configuration for: " << url);
        try {
            // Runs without the loader's lock, so getDocument goes on returning the old document
            // meanwhile. An IOException skips setDocument, which is how the old document survives
            // a failed refresh.
            auto document = loader->fetchConfig();
            LOG4CXX_INFO(logger(), "Successfully loaded " << url);
            loader->setDocument(document);
        } catch (const platform::IOException& e) {
            LOG4CXX_ERROR(logger(), "Error loading config url: " << url << " " << platform::describe(e));
        }
    }

private:
    std::weak_ptr<ConfigLoader> loader_;
};

const std::string& ConfigLoader::getSaxDriver() {
    static const std::string driver =
        platform::SystemProperties::getProperty(SAX_DRIVER_PROPERTY, thex::XmlEventParser::NAME);
    return driver;
}

void ConfigLoader::setCacheFetcher(CacheFetcher fetcher) {
    std::lock_guard<std::mutex> lock(fetchers().mutex);
    fetchers().cache = std::move(fetcher);
}

std::shared_ptr<ConfigLoader> ConfigLoader::create(const platform::URL& url, std::shared_ptr<Context> dcc) {
    return create(url, std::move(dcc), Options{});
}

std::shared_ptr<ConfigLoader> ConfigLoader::create(const platform::URL& url, std::shared_ptr<Context> dcc,
                                                   Options options) {
    std::shared_ptr<ConfigLoader> loader(new ConfigLoader(url, std::move(dcc), std::move(options)));
    // Has to follow the construction of the shared_ptr: inside the constructor weak_from_this is
    // empty, and the task would then return from each run without fetching.
    loader->scheduleRefresh();
    return loader;
}

ConfigLoader::ConfigLoader(const platform::URL& url, std::shared_ptr<Context> dcc, Options options)
    : url_(url), dcc_(std::move(dcc)), options_(std::move(options)) {
    if (!options_.timer) options_.timer = sharedTimer();
    // A factor of 0 would turn every delay into 0 ms, and a negative one would flip its sign.
    if (options_.secondMillis < 1) options_.secondMillis = 1;
}

ConfigLoader::~ConfigLoader() {
    if (refresh_) refresh_->cancel();
}

int64_t ConfigLoader::millis(int64_t seconds) const {
    int64_t result = 0;
    // 86400 s at 1000 ms each gives 86400000. A product that overflows becomes half the int64_t
    // maximum, which leaves room to add a current time to it.
    if (__builtin_mul_overflow(seconds, options_.secondMillis, &result)) return INT64_MAX / 2;
    return result;
}

void ConfigLoader::scheduleRefresh() {
    // A reload delay of 0 or less becomes 1 ms, so the timer gets a positive period.
    const int64_t period = std::max<int64_t>(1, millis(options_.reloadDelay));
    // The destructor cancels only the task held here, so schedule once per loader.
    refresh_ = std::make_shared<RefreshTask>(weak_from_this());
    options_.timer->scheduleAtFixedRate(refresh_, period, period);
}

ConfigLoader::Document ConfigLoader::getDocument() const {
    platform::Synchronized sync(lock_);
    return document_;
}

void ConfigLoader::setDocument(Document document) {
    platform::Synchronized sync(lock_);
    document_ = std::move(document);
}

ConfigLoader::Document ConfigLoader::getConfig() {
    platform::Synchronized sync(lock_);
    // The lock is held through the fetch, so simultaneous first callers wait and share one
    // download. If it throws, document_ stays empty and the next call tries again.
    if (!document_) document_ = fetchConfig();
    return document_;
}

ConfigLoader::Document ConfigLoader::fetchConfig() {
    const auto started = std::chrono::steady_clock::now();
    const std::string url = url_.toExternalForm();
    CacheFetcher cache;
    {
        std::lock_guard<std::mutex> lock(fetchers().mutex);
        // Copied out so that the fetcher runs without the mutex; a slow fetch does not hold up
        // setCacheFetcher or other loaders.
        cache = fetchers().cache;
    }
    std::shared_ptr<platform::InputStream> in;
    // The context decides the route: without one, an installed cache fetcher is ignored too.
    if (dcc_) {
        LOG4CXX_DEBUG(logger(), "Loading " << url << " via direct cache.");
        if (cache) {
            in = cache(url_, dcc_);
        } else {
            auto connection = durovoveziz::DurovoVezizConnection::createUrl(dcc_, url_).openConnection();
            if (auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(connection))
                http->setRequestMethod("GET");
            connection->connect();
            in = connection->getInputStream();
        }
    } else {
        LOG4CXX_DEBUG(logger(), "Loading " << url << " direct.");
        auto connection = url_.openConnection();
        if (auto http = std::dynamic_pointer_cast<platform::HttpURLConnection>(connection)) {
            http->setRequestMethod("GET");
        }
        connection->connect();
        in = connection->getInputStream();
    }
    Document document;
    try {
        const std::string& driver = getSaxDriver();
        // An unknown name changes only the log, since the same parser is built below in either
        // case.
        if (!knownDriver(driver)) {
            LOG4CXX_WARN(logger(), "Could not construct SAX builder using driver "
                                       << driver << ", falling back to the default "
                                       << "(no built-in XML event parser of that name)");
        }
        thex::XmlEventParser parser;
        // Must be set before parsing, as the limit (4194304 bytes) applies while the stream is
        // read.
        parser.setMaxBytes(MAX_DOCUMENT_BYTES);
        document = parser.parseDocument(*in);
    } catch (const thex::XmlParseException& e) {
        in->close();
        LOG4CXX_DEBUG(logger(), "Fetched " << url << " in "
                                           << std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - started)
                                                  .count()
                                           << " ms.");
        // Wrapped because RefreshTask catches IOException; the parse failure stays attached as the
        // cause.
        throw platform::IOException("Error parsing: " + url, std::current_exception());
    } catch (...) {
        // Failures other than parse errors, such as a broken read, close the stream and pass on
        // unchanged.
        in->close();
        throw;
    }
    in->close();
    LOG4CXX_DEBUG(logger(), "Fetched " << url << " in "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count()
                                       << " ms.");
    // Without this check a refresh could replace a good document with none.
    if (!document) throw platform::IOException("Failed to load " + url);
    return document;
}

}  // namespace tandrix
