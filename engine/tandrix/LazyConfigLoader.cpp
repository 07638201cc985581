/*
 * Keeps a configuration document up to date from a background thread, so that readers get whatever
 * is there at once. create builds the loader and schedules the base's refresh; the first getConfig
 * that finds no document starts a thread running loaderRun. Between fetches that thread holds the
 * loader only weakly and sleeps on the Shared block, which outlives the loader if need be. The
 * destructor sets the stop flag there and wakes the sleeper.
 */
#include "tandrix/LazyConfigLoader.h"

#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tandrix {

namespace {

log4cxx::LoggerPtr logger() {
    static auto l = platform::Logging::getLogger("com.ravazivadazizod.tandrix.LazyConfigLoader");
    return l;
}

}  // namespace

// What the loader thread shares with its loader: the stop signal of the
// thread's waits.
struct LazyConfigLoader::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
};

std::shared_ptr<LazyConfigLoader> LazyConfigLoader::create(const std::string& url, std::shared_ptr<Context> dcc) {
    return create(url, std::move(dcc), Options{});
}

std::shared_ptr<LazyConfigLoader> LazyConfigLoader::create(const std::string& url, std::shared_ptr<Context> dcc,
                                                           Options options) {
    std::shared_ptr<LazyConfigLoader> loader(new LazyConfigLoader(platform::URL(url), std::move(dcc), std::move(options)));
    // Called once a shared_ptr owns the loader: inside the constructor shared_from_this would not
    // work yet.
    loader->scheduleRefresh();
    return loader;
}

LazyConfigLoader::LazyConfigLoader(const platform::URL& url, std::shared_ptr<Context> dcc, Options options)
    : ConfigLoader(url, std::move(dcc), std::move(options)), shared_(std::make_shared<Shared>()) {}

LazyConfigLoader::~LazyConfigLoader() {
    // The flag is set under the mutex so that the thread cannot test it, miss the notification and
    // then sleep the whole delay.
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stopped = true;
    shared_->cv.notify_all();
}

std::shared_ptr<platform::Thread> LazyConfigLoader::getLoaderThread() const {
    platform::Synchronized sync(lock_);
    return loader_;
}

LazyConfigLoader::Document LazyConfigLoader::getConfig() {
    platform::Synchronized sync(lock_);
    auto document = getDocument();
    // loader_ is not cleared when the thread ends, so this test also stops a second thread from
    // being started.
    if (!document && !loader_) {
        const std::string url = getUrl().toExternalForm();
        std::weak_ptr<LazyConfigLoader> self = std::static_pointer_cast<LazyConfigLoader>(shared_from_this());
        auto shared = shared_;
        const int64_t reload = millis(getOptions().reloadDelay);
        const int64_t retry = millis(getOptions().retryDelay);
        // Kept beside the millisecond value because the log line gives the delay in seconds.
        const int64_t retryDelay = getOptions().retryDelay;
        loader_ = platform::Thread::create(
            [self, shared, url, reload, retry, retryDelay] { loaderRun(self, shared, url, reload, retry, retryDelay); },
            "Loader-" + url);
        loader_->setDaemon(true);
        loader_->start();
    }
    return document;
}

void LazyConfigLoader::loaderRun(const std::weak_ptr<LazyConfigLoader>& self, const std::shared_ptr<Shared>& shared,
                                 const std::string& url, int64_t reloadMillis, int64_t retryMillis, int64_t retryDelay) {
    LOG4CXX_DEBUG(logger(), "Starting loader for: " << url);
    try {
        while (true) {
            int64_t wait;
            {
                // The strong reference lives only in this block. Held across the wait, it would
                // keep the loader alive for the whole delay. If it is the last one, the destructor
                // runs here, before the mutex is taken below, and the wait then ends at once.
                auto loader = self.lock();
                if (!loader) return;
                try {
                    auto document = loader->fetchConfig();
                    // Logged once getConfig returns it: the line tells that
                    // the policy is in use.
                    loader->setDocument(document);
                    LOG4CXX_INFO(logger(), "Loaded lookup " << url);
                    wait = reloadMillis;
                } catch (const platform::IOException& e) {
                    // Only I/O failures are retried; other exceptions reach the outer catch and
                    // end the thread.
                    LOG4CXX_ERROR(logger(), "Error loading config url: " << url << ".  Retry in " << retryDelay
                                                                         << " seconds. " << platform::describe(e));
                    wait = retryMillis;
                }
            }
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->cv.wait_for(lock, std::chrono::milliseconds(wait), [&] { return shared->stopped; });
            if (shared->stopped) return;
        }
    } catch (const std::exception& e) {
        LOG4CXX_ERROR(logger(), "Loader for " << url << " ended: " << platform::describe(e));
    }
}

}  // namespace tandrix
