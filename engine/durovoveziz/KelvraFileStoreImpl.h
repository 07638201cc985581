#pragma once
// The cache's file store: downloads in progress as live entries in a memory
// store (the primary), ended downloads as files of the disk store (the
// secondary); lookups ask the primary first.
//
// put registers a download and starts its life cycle (KelvraLifeCycle),
// which moves the download's record into the disk store when the download
// ends, completed, canceled or failed (the flush), and closes the live entry
// once the record is flushed and no reader is left. Downloads whose readers
// have all gone become purge candidates; once the context's keep-alive bound
// of them is reached, the oldest are ended (and so flushed).
//
// close ends every live download and waits up to 10 s, in steps of at most
// 2 s, for their life cycles to close; then it closes both stores, also when
// the wait ran out, so the disk store's queued index and record writes reach
// the disk. A flush that comes later fails and is logged.
//
// Ownership: the store holds its life cycles until they close; a life cycle
// holds its live entry (and so the delegate) and points back to the store
// weakly; the delegate holds only a forwarder that points to the life cycle
// weakly.
//
// Locks (outer first): the purge candidates, a life cycle, this store (the
// composite's monitor), the live entry, the delegate; a life cycle, then the
// list of life cycles. close never holds the list and the store together.
// The flush holds the store's monitor throughout.

#include "durovoveziz/KelvraFileStore.h"
#include "durovoveziz/UniqueDateFileNamePicker.h"
#include "io/AccessListener.h"
#include "kelvra/event/DownloadAdapter.h"
#include "platform/Monitor.h"
#include "store/CompositeFileStore.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

namespace util {
class NameableTimer;
}

namespace durovoveziz {

class DurovoVezizContext;
class DurovoVezizFileStore;
class DurovoVezizPrimitiveFileEntryStore;
class KelvraFileEntry;

class KelvraFileStoreImpl : public store::CompositeFileStore,
                            public KelvraFileStore,
                            public std::enable_shared_from_this<KelvraFileStoreImpl> {
public:
    class KelvraLifeCycle;

    // The waits of the store and its life cycles; tests make them short.
    struct Timing {
        // How long a reader's close waits before its download may become a
        // purge candidate.
        int64_t readerClosedWaitMillis = 2000;
        // How long close waits for the life cycles, and its longest step.
        int64_t shutdownWaitMillis = 10000;
        int64_t shutdownWaitStepMillis = 2000;
    };

    static std::shared_ptr<KelvraFileStoreImpl> create(const std::shared_ptr<DurovoVezizContext>& context,
                                                       const std::shared_ptr<DurovoVezizFileStore>& diskStore);
    static std::shared_ptr<KelvraFileStoreImpl> create(const std::shared_ptr<DurovoVezizContext>& context,
                                                       const std::shared_ptr<DurovoVezizFileStore>& diskStore,
                                                       Timing timing);
    ~KelvraFileStoreImpl() override;

    using store::CompositeFileStore::put;
    using store::CompositeFileStore::remove;

    void put(const std::string& urn, const std::shared_ptr<DownloadDelegate>& delegate,
             const std::string& fileName) override;
    // The composite's look-up (the store's monitor held for the live
    // downloads only); its "CacheQuery" line is written after the monitor
    // is let go (when the caller holds none), so readers never wait on one
    // another's log line.
    Value get(const std::string& key) override;
    std::string pickUniqueFileName(const std::string& name, int64_t timeMillis) override;
    std::filesystem::path getBaseDir() override;
    void close() override;

    // Moves the download's record from the primary into the disk store and
    // returns the disk store's entry; empty when the primary has no record
    // of the urn (or one without keys), and when the download holds no byte
    // of a file of known, positive size: then the record leaves both stores
    // and the data file is deleted. Failures of the stores pass on.
    std::shared_ptr<store::FileEntry> flushLiveEntryToSecondary(const std::shared_ptr<KelvraFileEntry>& liveEntry,
                                                                const std::string& fileName, const std::string& urn);
    // Removes every key of the live record whose value is this entry from
    // both stores; the record, or empty.
    EntryPtr removeFromPrimary(const std::shared_ptr<store::FileEntry>& entry);

    bool isShutdown() const { return shutdown_.load(); }
    std::shared_ptr<DurovoVezizContext> getContext() const { return context_.lock(); }
    const std::shared_ptr<DurovoVezizFileStore>& getDiskStore() const { return diskStore_; }
    // Life cycles not closed yet, and purge candidates (tests, diagnostics).
    size_t getLifeCycleCount() const;
    size_t getPurgableCount() const;
    // Reader-closed steps waiting out their grace time (tests, diagnostics).
    size_t getWaitingReaderChecks() const;

private:
    friend class KelvraLifeCycle;
    struct Token {};

public:
    KelvraFileStoreImpl(Token, const std::shared_ptr<DurovoVezizContext>& context,
                        const std::shared_ptr<DurovoVezizFileStore>& diskStore, Timing timing);

private:
    void removeFromLifeCycles(const KelvraLifeCycle* lifeCycle);
    // Runs task on the shared pool once delayMillis have passed, holding no
    // thread meanwhile: the store's one timer thread, made at the first use,
    // only hands it over.
    void runLater(int64_t delayMillis, std::function<void()> task);
    // The cache logger's category of this store.
    void logThroughContext(const std::string& message, std::exception_ptr error);

    const std::weak_ptr<DurovoVezizContext> context_;
    const std::shared_ptr<DurovoVezizFileStore> diskStore_;
    const std::shared_ptr<DurovoVezizPrimitiveFileEntryStore> fileEntryStore_;
    UniqueDateFileNamePicker namePicker_;
    const Timing timing_;
    std::atomic<bool> shutdown_{false};

    // Purge candidates, oldest first, each once.
    mutable platform::Monitor purgablesLock_;
    std::list<std::shared_ptr<KelvraLifeCycle>> purgables_;

    // The timer of runLater, and how many of its tasks wait.
    mutable std::mutex timerLock_;
    std::shared_ptr<util::NameableTimer> timer_;
    std::shared_ptr<std::atomic<size_t>> waitingReaderChecks_ = std::make_shared<std::atomic<size_t>>(0);

    // Every life cycle that has not closed; close waits on its monitor.
    mutable platform::Monitor lifeCyclesLock_;
    std::list<std::shared_ptr<KelvraLifeCycle>> lifeCycles_;
};

// Follows one download from its registration to its end (see the store).
// The listener operations run on the download's dispatch thread and only
// hand work to the shared thread pool; a reader's close waits out its grace
// time on the store's timer, not on a pooled thread.
class KelvraFileStoreImpl::KelvraLifeCycle : public kelvra::event::DownloadAdapter,
                                            public io::AccessListener,
                                            public std::enable_shared_from_this<KelvraLifeCycle> {
public:
    static constexpr int32_t VIRGIN = 0;
    static constexpr int32_t STARTED = 1;
    static constexpr int32_t FLUSHED = 2;
    static constexpr int32_t CLOSED = 3;

    // Registers it in the store's list and with the delegate, and moves it
    // to STARTED.
    static std::shared_ptr<KelvraLifeCycle> create(const std::shared_ptr<KelvraFileStoreImpl>& store,
                                                   std::shared_ptr<KelvraFileEntry> liveEntry,
                                                   std::string uuidFilename, std::string urn);
    ~KelvraLifeCycle() override;

    // io::AccessListener
    void accessorOpened(const io::AccessEvent& e) override;
    void accessorClosed(const io::AccessEvent& e) override;
    // kelvra::event::DownloadListener
    void downloadCanceled(const kelvra::event::DownloadEvent& e) override;
    void downloadCompleted(const kelvra::event::DownloadEvent& e) override;
    void downloadFailed(const kelvra::event::DownloadEvent& e) override;

    void checkClosable();
    void checkPurgables();
    void closeLifeCycle();
    void closeLiveEntry();
    void finishDownload();
    void flush();
    void flushAndClose();
    void flushAndCloseAsync();
    const std::shared_ptr<KelvraFileEntry>& getKelvraFileEntry() const { return liveEntry_; }
    int32_t getState() const;
    const std::string& getUrn() const { return urn_; }
    bool isClosed() const;
    bool isFlushed() const;
    bool isUnreachable();
    void purge();
    void removeFromLifeCycles();
    void removeFromPrimary();
    // "State changes must be strictly increasing : current state = " ...
    // (platform::IllegalStateException) unless s is above the state.
    void setState(int32_t s);
    // The forced end of the store's close.
    void shutdown();

    // The reader-closed step: a flushed life cycle (or one whose flush
    // failed) may close now; otherwise the purge candidates are checked once
    // the grace time has passed.
    void readerClosed();

private:
    class Forwarder;
    struct Token {};

public:
    KelvraLifeCycle(Token, const std::shared_ptr<KelvraFileStoreImpl>& store, std::shared_ptr<KelvraFileEntry> liveEntry,
                    std::string uuidFilename, std::string urn);

private:
    std::shared_ptr<KelvraFileStoreImpl> storeOrNull() const { return store_.lock(); }
    void runTask(const char* name, void (KelvraLifeCycle::*step)());

    const std::weak_ptr<KelvraFileStoreImpl> store_;
    const std::shared_ptr<KelvraFileEntry> liveEntry_;
    const std::string uuidFilename_;
    const std::string urn_;
    mutable platform::Monitor monitor_;
    int32_t state_ = VIRGIN;
    // The flush failed: nothing is left to flush, so the life cycle may close
    // once its readers have gone.
    bool flushFailed_ = false;
    std::shared_ptr<Forwarder> forwarder_;
};

}  // namespace durovoveziz
