#pragma once
// A ConfigLoader that never makes its caller wait for the network: the
// first getConfig starts the loader thread "Loader-" + the URL and returns
// none; the thread fetches the document, logs "Loaded lookup " + url and
// fetches it again after the reload delay (a day), or after the retry
// delay (300 s) when a fetch failed, logging
// "Error loading config url: " + url + ".  Retry in 300 seconds.".
// getConfig returns the latest document from then on. The base's refresh
// task runs as well.
//
// The thread ends with the loader (its wait ends when the loader goes), or
// on a failure that is not an I/O failure; a loader starts one thread at
// most.

#include "tandrix/ConfigLoader.h"

#include <memory>
#include <string>

namespace platform {
class Thread;
}

namespace tandrix {

class LazyConfigLoader : public ConfigLoader {
public:
    static std::shared_ptr<LazyConfigLoader> create(const std::string& url, std::shared_ptr<Context> dcc);
    static std::shared_ptr<LazyConfigLoader> create(const std::string& url, std::shared_ptr<Context> dcc,
                                                    Options options);
    ~LazyConfigLoader() override;

    // Never blocks on the network; none until the first fetch succeeded.
    Document getConfig() override;
    // The loader thread, or none before the first getConfig.
    std::shared_ptr<platform::Thread> getLoaderThread() const;

private:
    struct Shared;
    LazyConfigLoader(const platform::URL& url, std::shared_ptr<Context> dcc, Options options);
    static void loaderRun(const std::weak_ptr<LazyConfigLoader>& self, const std::shared_ptr<Shared>& shared,
                          const std::string& url, int64_t reloadMillis, int64_t retryMillis, int64_t retryDelay);

    std::shared_ptr<Shared> shared_;
    std::shared_ptr<platform::Thread> loader_;
};

}  // namespace tandrix
