#pragma once
// The configuration and component registry of the cache: its settings
// (budgets, open-file limit, connections per download, keep-alive count,
// directories), the components the cache connection and the live download
// store work with, a timer, a logger, the per-URI request locks and a table
// of named attributes through which other subsystems hand objects to each
// other. Made by make_shared (components get it through setContext).
//
// Defaults after construction: the file cache budget 104857600 bytes (-1
// unbounded), 25 keep-alive entries, 10000 metadata entries, 50 open files,
// 8 connections per download, the daemon timer "DurovoVezizTimer"; every
// component none.
//
// Request locks:
//   acquireLock(uri[, millis])  waits until the uri's lock is free and takes
//                               it; interruptible (platform::
//                               InterruptedException); with a time limit
//                               (millis > 0) gives up after it and returns
//                               false
//   releaseLock(uri)            frees it and wakes its waiters; a uri that is
//                               not locked is left alone
//   acquireSharedLock(uri[, millis]), releaseSharedLock(uri)
//                               the same for a reader: readers of one uri
//                               hold it together, never with a writer; a
//                               writer waiting for the uri keeps new readers
//                               waiting
//   acquireReadLock(uri, millis) a reader's hold, or the writer's when a
//                               writer holds or waits for the uri (a reader
//                               would wait behind it anyway, and a request
//                               for a uri that is being written most likely
//                               writes too); says which it took
// A uri's record lives only while some thread holds or waits for it, so the
// table does not grow with every URI ever asked for.
//
// getStrategySelector() asks the builder on every call (platform::
// IllegalStateException without one); logCacheQuery(name, key, hit) logs
// name + " hit" or name + " miss" in the "CacheQuery" category.
//
// Every accessor is thread-safe. Setters and compound steps take the
// context's lock; the components and the property table are also published
// apart from it, so their getters, which every cache request calls several
// times, read the latest value without that lock and without waiting for
// one another.

#include "durovoveziz/Logger.h"
#include "platform/Monitor.h"
#include "util/NameableTimer.h"
#include "util/SourceLocation.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace net {
class EndToEndHeaders;
}

namespace store {
class FileEntryFactory;
class FileStore;
template <typename V>
class ObjectStore;
}  // namespace store

namespace durovoveziz {

namespace strategy {
class StrategySelector;
class StrategySelectorBuilder;
}  // namespace strategy

class CacheRulesFactory;
class ContentVerifierFactory;
class DurovoVezizUrlCustomizer;
class HeaderVerifierFactory;
class KelvraClientFactory;
class Lock;
class RafManager;
class SourceManager;

class DurovoVezizContext : public std::enable_shared_from_this<DurovoVezizContext> {
public:
    // The cache's timer: it runs for the life of its context. A user's cancel
    // only logs "DCCTimer cancel attempt at " + where it was called from.
    class ContextTimer : public util::NameableTimer {
    public:
        ContextTimer(const std::string& name, bool isDaemon);
        void cancel(util::SourceLocation where = util::SourceLocation::current()) override;
    };

    static constexpr const char* CACHE_QUERY_CATEGORY = "CacheQuery";

    DurovoVezizContext();
    virtual ~DurovoVezizContext();
    DurovoVezizContext(const DurovoVezizContext&) = delete;
    DurovoVezizContext& operator=(const DurovoVezizContext&) = delete;

    std::filesystem::path getBaseDir() const;
    void setBaseDir(const std::filesystem::path& dir);
    std::shared_ptr<CacheRulesFactory> getCacheRulesFactory() const;
    void setCacheRulesFactory(std::shared_ptr<CacheRulesFactory> factory);
    int64_t getFileCacheMaxSize() const;
    void setFileCacheMaxSize(int64_t size);
    std::shared_ptr<store::FileEntryFactory> getFileEntryFactory() const;
    void setFileEntryFactory(std::shared_ptr<store::FileEntryFactory> factory);
    std::shared_ptr<store::FileStore> getFileStore() const;
    void setFileStore(std::shared_ptr<store::FileStore> store);
    std::filesystem::path getFileStoreBaseDir() const;
    void setFileStoreBaseDir(const std::filesystem::path& dir);
    std::shared_ptr<Logger> getLogger() const;
    void setLogger(std::shared_ptr<Logger> logger);
    int32_t getMaxKeepAliveEntries() const;
    void setMaxKeepAliveEntries(int32_t count);
    int32_t getMaxOpenRafs() const;
    void setMaxOpenRafs(int32_t count);
    std::filesystem::path getMetaDataStoreBaseDir() const;
    void setMetaDataStoreBaseDir(const std::filesystem::path& dir);
    int32_t getMetadataCacheMaxEntries() const;
    void setMetadataCacheMaxEntries(int32_t count);
    std::shared_ptr<store::ObjectStore<const net::EndToEndHeaders>> getMetadataStore() const;
    void setMetadataStore(std::shared_ptr<store::ObjectStore<const net::EndToEndHeaders>> store);
    int32_t getNumConnections() const;
    void setNumConnections(int32_t count);
    std::optional<std::string> getProperty(const std::string& key) const;
    // The previous value, or none.
    std::optional<std::string> setProperty(const std::string& key, const std::string& value);
    // Names the properties as they are now: a number that no other state of
    // the properties of any context has had in this process. A caller that
    // reads the stamp first and the properties next may keep what it parsed
    // from them until the stamp changes.
    uint64_t getPropertiesStamp() const { return propsStamp_.load(std::memory_order_acquire); }
    std::shared_ptr<RafManager> getRafManager() const;
    void setRafManager(std::shared_ptr<RafManager> manager);
    std::shared_ptr<SourceManager> getSourceManager() const;
    void setSourceManager(std::shared_ptr<SourceManager> manager);
    const std::shared_ptr<ContextTimer>& getTimer() const { return timer_; }
    std::shared_ptr<KelvraClientFactory> getKelvraClientFactory() const;
    void setKelvraClientFactory(std::shared_ptr<KelvraClientFactory> factory);
    std::shared_ptr<DurovoVezizUrlCustomizer> getUrlCustomizer() const;
    void setUrlCustomizer(std::shared_ptr<DurovoVezizUrlCustomizer> customizer);
    std::shared_ptr<HeaderVerifierFactory> getHeaderVerifierFactory() const;
    void setHeaderVerifierFactory(std::shared_ptr<HeaderVerifierFactory> factory);
    std::shared_ptr<ContentVerifierFactory> getContentVerifierFactory() const;
    void setContentVerifierFactory(std::shared_ptr<ContentVerifierFactory> factory);
    std::shared_ptr<Logger::Category> getCacheCategory() const;
    void setCacheCategory(std::shared_ptr<Logger::Category> category);
    void setStrategySelectorBuilder(std::shared_ptr<strategy::StrategySelectorBuilder> builder);
    std::shared_ptr<strategy::StrategySelector> getStrategySelector();

    // Attributes hold any value, typically a shared_ptr; an empty std::any
    // is none. Both return the previous value (or none).
    std::any getAttribute(const std::string& name) const;
    std::any setAttribute(const std::string& name, std::any value);

    bool acquireLock(const std::string& uri, int64_t timeoutMillis = 0);
    void releaseLock(const std::string& uri);
    bool acquireSharedLock(const std::string& uri, int64_t timeoutMillis = 0);
    enum class LockHold { NONE, SHARED, EXCLUSIVE };
    LockHold acquireReadLock(const std::string& uri, int64_t timeoutMillis);
    void releaseSharedLock(const std::string& uri);
    // Records in the lock table (tests and diagnostics).
    size_t getUriLockCount() const;
    // Threads waiting for the uri's lock right now (tests and diagnostics).
    int32_t getUriLockWaiters(const std::string& uri) const;

    void log(const std::shared_ptr<Logger::Category>& category, const std::string& message,
             std::exception_ptr error);
    void log(const std::shared_ptr<Logger::Category>& category, const std::string& message);
    void log(const std::string& message, std::exception_ptr error);
    void log(const std::string& message);
    // Builds the line only when the logger would write it: every cache
    // read passes here.
    void logCacheQuery(std::string_view name, const std::string& key, bool hit);

    // Fills every component not set with its default and builds the stores
    // under the base directory (the data directory when none is set):
    // metadata/ (budget in entries) and cache/ (budget in bytes). A second
    // call builds nothing new. A store that cannot be built fails the call;
    // what was set stays set.
    void init();
    // Closes the file store (ending its live downloads, waiting for them at
    // most 10 s), the metadata store and the open-file manager, each when
    // set. The timer keeps running.
    void shutdown();

    // The context's own lock: every change of a setting or component takes it.
    platform::Monitor& getLock() const { return lock_; }

private:
    // shared: a reader's hold; writerWhenBusy: the writer's instead when a
    // writer holds or waits.
    LockHold acquire(const std::string& uri, int64_t timeoutMillis, bool shared, bool writerWhenBusy);
    using UriLocks = std::map<std::string, std::shared_ptr<Lock>>;
    // Drops a user of the uri's record, and the record once nobody is left.
    void leaveLock(const std::string& uri, const std::shared_ptr<Lock>& record);
    // Caller holds uriLocksLock_. Takes the idle record out of the table.
    void retireLock(UriLocks::iterator it);
    // The release of releaseLock (shared false) or releaseSharedLock: one
    // look-up and one hold of the table for the record and its users.
    void release(const std::string& uri, bool shared);

    mutable platform::Monitor lock_;
    std::shared_ptr<ContextTimer> timer_;

    mutable platform::Monitor uriLocksLock_;
    UriLocks uriLocks_;
    // Table slots of records gone idle, kept for the next URI to lock: a
    // request then makes no node, key or record of its own. Bounded.
    static constexpr size_t SPARE_LOCK_SLOTS = 8;
    std::vector<UriLocks::node_type> spareLockSlots_;

    mutable platform::Monitor attributesLock_;
    std::map<std::string, std::any> attributes_;

    // A component as its getters hand it out: written under lock_, read
    // with or without it by any number of threads at once. Readers share a
    // reader-writer lock, so they never wait for one another, only for a
    // setter (std::atomic<std::shared_ptr> is a spin lock that every reader
    // takes in turn: with many request threads on a loaded machine a reader
    // preempted while it holds it stalls the others).
    template <typename T>
    class Published {
    public:
        Published() = default;
        explicit Published(std::shared_ptr<T> value) : value_(std::move(value)) {}
        std::shared_ptr<T> load() const {
            std::shared_lock lock(mutex_);
            return value_;
        }
        // The value replaced goes after the lock is let go: its destructor
        // may do anything.
        void store(std::shared_ptr<T> value) {
            std::unique_lock lock(mutex_);
            value_.swap(value);
        }

    private:
        mutable std::shared_mutex mutex_;
        std::shared_ptr<T> value_;
    };
    using PropertyTable = std::map<std::string, std::string>;

    Published<Logger> logger_;
    Published<KelvraClientFactory> kelvraClientFactory_;
    Published<CacheRulesFactory> cacheRulesFactory_;
    Published<DurovoVezizUrlCustomizer> urlCustomizer_;
    Published<store::ObjectStore<const net::EndToEndHeaders>> metadataStore_;
    Published<store::FileStore> fileStore_;
    Published<store::FileEntryFactory> fileEntryFactory_;
    Published<HeaderVerifierFactory> headerVerifierFactory_;
    Published<ContentVerifierFactory> contentVerifierFactory_;
    Published<Logger::Category> cacheCategory_;
    Published<SourceManager> sourceManager_;
    Published<strategy::StrategySelectorBuilder> strategySelectorBuilder_;
    int64_t fileCacheMaxSize_ = 104857600;
    Published<RafManager> rafManager_;
    int32_t maxKeepAliveEntries_ = 25;
    std::filesystem::path baseDir_;
    // Replaced whole by setProperty (under lock_); never changed in place.
    Published<const PropertyTable> props_{std::make_shared<const PropertyTable>()};
    // Taken anew after every change of props_.
    std::atomic<uint64_t> propsStamp_;
    int32_t metadataCacheMaxEntries_ = 10000;
    std::filesystem::path fileStoreBaseDir_;
    std::filesystem::path metadataStoreBaseDir_;
    int32_t maxOpenRafs_ = 50;
    int32_t numConnections_ = 8;
};

}  // namespace durovoveziz
