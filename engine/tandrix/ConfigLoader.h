#pragma once
// One remote policy document (mirror, gateway or download-strategy policy):
// fetched, parsed into an XML document tree and kept, and refreshed at a
// fixed rate (once a day) by a task on the loaders' shared timer.
//
// getConfig fetches on first use, under the loader's lock, and passes that
// fetch's failure on; later calls return the kept document. A failed
// refresh keeps the old document.
//
// Documents come from the network, so they are read in the safe form of
// thex::XmlEventParser: nothing is fetched while parsing (no document type,
// no external entity), entities are not substituted, and a document longer
// than MAX_DOCUMENT_BYTES is refused. The system property SAX_DRIVER_PROPERTY
// picks the event parser from a fixed table of built-in ones (only
// "XmlEventParser" today); any other name logs a warning and the default
// parser reads the document.
//
// With a cache context the document comes through that context's cache
// connection (so policy documents are cached like any download), unless a
// cache fetcher is installed in its place (setCacheFetcher, tests);
// without one it is fetched directly.
//
// Delays are in seconds; Options::secondMillis lets tests run them in
// milliseconds.

#include "platform/InputStream.h"
#include "platform/Monitor.h"
#include "platform/URL.h"
#include "thex/XmlElement.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace util {
class NameableTimer;
class TimerTask;
}  // namespace util

namespace tandrix {

class ConfigLoader : public std::enable_shared_from_this<ConfigLoader> {
public:
    using Document = std::shared_ptr<thex::XmlElement>;
    using Context = durovoveziz::DurovoVezizContext;
    // Opens a document's body in place of the context's cache connection.
    using CacheFetcher = std::function<std::shared_ptr<platform::InputStream>(const platform::URL&,
                                                                              const std::shared_ptr<Context>&)>;

    static constexpr int64_t DEFAULT_RELOAD_DELAY = 86400;
    static constexpr int64_t DEFAULT_RETRY_DELAY = 300;
    static constexpr int64_t MAX_DOCUMENT_BYTES = 4 * 1024 * 1024;
    static constexpr const char* SAX_DRIVER_PROPERTY = "tandrix.configloader.saxDriver";

    struct Options {
        int64_t reloadDelay = DEFAULT_RELOAD_DELAY;
        int64_t retryDelay = DEFAULT_RETRY_DELAY;
        int64_t secondMillis = 1000;
        // The timer of the refresh task; none: the loaders' shared timer.
        std::shared_ptr<::util::NameableTimer> timer;
    };

    // Schedules the refresh task (first after reloadDelay, then every
    // reloadDelay).
    static std::shared_ptr<ConfigLoader> create(const platform::URL& url, std::shared_ptr<Context> dcc);
    static std::shared_ptr<ConfigLoader> create(const platform::URL& url, std::shared_ptr<Context> dcc,
                                                Options options);
    // Cancels the refresh task.
    virtual ~ConfigLoader();
    ConfigLoader(const ConfigLoader&) = delete;
    ConfigLoader& operator=(const ConfigLoader&) = delete;

    // The document, fetched on first use; platform::IOException when that
    // fetch fails.
    virtual Document getConfig();
    // Fetches and parses the document now. platform::IOException: the
    // fetch's own, "Error parsing: " + url (cause: the parse failure),
    // "Failed to load " + url.
    Document fetchConfig();
    // The document held now, or none.
    Document getDocument() const;
    const platform::URL& getUrl() const { return url_; }
    const Options& getOptions() const { return options_; }

    // The event parser's name, read once from SAX_DRIVER_PROPERTY.
    static const std::string& getSaxDriver();
    static void setCacheFetcher(CacheFetcher fetcher);

protected:
    ConfigLoader(const platform::URL& url, std::shared_ptr<Context> dcc, Options options);
    // Schedules the refresh task; called by create once the loader is shared.
    void scheduleRefresh();
    void setDocument(Document document);
    // Milliseconds of a delay in seconds.
    int64_t millis(int64_t seconds) const;

    mutable platform::Monitor lock_;

private:
    class RefreshTask;

    platform::URL url_;
    std::shared_ptr<Context> dcc_;
    Options options_;
    Document document_;
    std::shared_ptr<::util::TimerTask> refresh_;
};

}  // namespace tandrix
