/*
 * Keeps running downloads as live entries in memory and moves each one's record to the disk store
 * when its download ends. Putting a download creates a life cycle that listens to the delegate;
 * end events and closed readers reach it through a forwarder and are worked off on the thread
 * pool. Its state only rises, from started through flushed to closed, and it leaves the store's
 * list on closing. Downloads whose readers have gone wait in a shared queue until newer ones push
 * them out. Closing the store ends the life cycles first, waits for them within a time budget, and
 * only then closes both stores.
 */
#include "durovoveziz/KelvraFileStoreImpl.h"

#include "durovoveziz/DownloadDelegate.h"
#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/DurovoVezizFileStore.h"
#include "durovoveziz/DurovoVezizPrimitiveFileEntryStore.h"
#include "durovoveziz/GlobalStats.h"
#include "durovoveziz/KelvraFileEntry.h"
#include "durovoveziz/RafManager.h"
#include "kelvra/event/DownloadEvent.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "platform/Thread.h"
#include "store/AbstractObjectStore.h"
#include "store/AccessStatisticsImpl.h"
#include "store/MemoryFileStore.h"
#include "store/TrackingFileEntry.h"
#include "util/NameableTimer.h"
#include "util/ThreadPool.h"
#include "util/TimerTask.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.KelvraFileStoreImpl");
    return l;
}

const char* const CATEGORY = "KelvraFileStoreImpl";

}  // namespace

// ---------------------------------------------------------------------------
// The store

std::shared_ptr<KelvraFileStoreImpl> KelvraFileStoreImpl::create(const std::shared_ptr<DurovoVezizContext>& context,
                                                                 const std::shared_ptr<DurovoVezizFileStore>& diskStore) {
    return create(context, diskStore, Timing{});
}

// Both arguments are checked before construction because the constructor reads the value store
// through diskStore at once. The object must be owned by a shared_ptr: put calls shared_from_this
// to hand the store to the new life cycle.
std::shared_ptr<KelvraFileStoreImpl> KelvraFileStoreImpl::create(const std::shared_ptr<DurovoVezizContext>& context,
                                                                 const std::shared_ptr<DurovoVezizFileStore>& diskStore,
                                                                 Timing timing) {
    if (!context) throw platform::NullPointerException("context");
    if (!diskStore) throw platform::NullPointerException("diskStore");
    return std::make_shared<KelvraFileStoreImpl>(Token{}, context, diskStore, timing);
}

// namePicker_ asks fileEntryStore_ for its directory, and fileEntryStore_ comes from the disk
// store. Members are initialised in the order the class declares them, not in the order of this
// list, so fileEntryStore_ has to stay declared ahead of namePicker_.
KelvraFileStoreImpl::KelvraFileStoreImpl(Token, const std::shared_ptr<DurovoVezizContext>& context,
                                         const std::shared_ptr<DurovoVezizFileStore>& diskStore, Timing timing)
    : CompositeFileStore(std::make_shared<store::MemoryFileStore>(), diskStore),
      context_(context),
      diskStore_(diskStore),
      fileEntryStore_(diskStore->getValueStore()),
      namePicker_(fileEntryStore_->getBaseDir(), ".dat"),
      timing_(timing) {
    platform::Synchronized sync(lock_);
    size();
}

KelvraFileStoreImpl::~KelvraFileStoreImpl() = default;

std::filesystem::path KelvraFileStoreImpl::getBaseDir() { return fileEntryStore_->getBaseDir(); }

std::string KelvraFileStoreImpl::pickUniqueFileName(const std::string& name, int64_t timeMillis) {
    return namePicker_.pickUniqueFileName(name, timeMillis);
}

// Runs under the store's lock from the record to the life cycle, so a flush, which takes the same
// lock, cannot start on a half-registered download. A null delegate is refused before anything is
// stored.
void KelvraFileStoreImpl::put(const std::string& urn, const std::shared_ptr<DownloadDelegate>& delegate,
                              const std::string& fileName) {
    if (!delegate) throw platform::NullPointerException("delegate");
    platform::Synchronized sync(lock_);
    auto record = AbstractObjectStore<store::FileEntry>::createDefaultEntry(urn, fileName);
    auto liveEntry = std::make_shared<KelvraFileEntry>(delegate, delegate->getFileSize());
    CompositeFileStore::put(urn, liveEntry, record, false);
    // Comes after the entry is stored: creating the life cycle registers listeners on the
    // delegate, and an end event leads to a flush that looks the entry up under this urn. Without
    // the entry that flush would find nothing to move.
    KelvraLifeCycle::create(shared_from_this(), liveEntry, fileName, urn);
}

KelvraFileStoreImpl::Value KelvraFileStoreImpl::get(const std::string& key) {
    // The composite holds the monitor for the live downloads' look-up.
    const Value value = CompositeFileStore::get(key);
    if (auto context = getContext()) context->logCacheQuery("KelvraFileStore", key, value != nullptr);
    return value;
}

// Writes a disk record for a live download and returns its new file entry. Null means there was
// nothing to move: the urn is no longer in the primary store, its record has no keys, or no byte
// arrived. The caller ignores the result, so these cases count as flushed too; only an exception
// makes a flush fail.
std::shared_ptr<store::FileEntry> KelvraFileStoreImpl::flushLiveEntryToSecondary(
    const std::shared_ptr<KelvraFileEntry>& liveEntry, const std::string& fileName, const std::string& urn) {
    platform::Synchronized sync(lock_);
    // Logs the end of the flush on every way out, early returns and exceptions included. It holds
    // urn by reference, which is fine because urn outlives this scope.
    struct Finally {
        const std::string& urn;
        ~Finally() { LOG4CXX_DEBUG(logger(), "flushToSecondary() in finally -- " << urn); }
    } finally{urn};
    LOG4CXX_DEBUG(logger(), "flushToSecondary() -- " << urn);
    GlobalStats::incLong("Flush Starts");
    LOG4CXX_DEBUG(logger(), "flushToSecondary() in synch block -- " << urn);

    // Drops the shared file handle kept under this name, the one accessorOpened asks the manager
    // for. It happens even when the checks below then find nothing to move.
    if (auto context = getContext())
        if (auto manager = context->getRafManager()) manager->removeSharedRaf(fileName);

    EntryPtr live = primary_->getEntry(urn);
    if (!live) return nullptr;
    const store::ObjectStoreEntry::KeyList keys = live->keys();
    if (!keys || keys->empty()) return nullptr;
    const std::string& firstKey = keys->front();

    const int64_t fileSize = liveEntry->getFileSize();
    const util::RangeSet available = liveEntry->getAvailableBytes();
    // Only a known size above zero leads to a drop. With no bytes and size 0 the file is complete
    // as it is, and with size -1 the length was never learnt; both go on and get a record.
    if (available.isEmpty() && fileSize > 0) {
        // A download that learnt its size and ended without a byte (a body
        // cut off at once, a reader gone before the first byte) leaves
        // nothing worth a record, and its record would do harm: a stored
        // file that lists no bytes but names a size reads as complete, as
        // records written without their ranges do, and would be served as a
        // hit of that many bytes it never had.
        LOG4CXX_DEBUG(logger(), "Nothing downloaded; dropping the entry -- " << urn);
        // Takes the store's lock a second time on this thread, which works because the monitor is
        // reentrant. The entry leaves the primary store before its file is deleted, so a look-up
        // does not find an entry whose file has gone. A failed deletion is logged and does not
        // fail the flush.
        removeFromPrimary(liveEntry);
        std::error_code ec;
        std::filesystem::remove(getBaseDir() / fileName, ec);
        if (ec) LOG4CXX_WARN(logger(), "Could not delete the empty file " << fileName << ": " << ec.message());
        GlobalStats::incLong("Empty Downloads Dropped");
        return nullptr;
    }
    auto record = AbstractObjectStore<store::FileEntry>::createDefaultEntry(firstKey, live->getUniqueId());
    record->setAttributes(std::make_shared<const store::ObjectStoreEntry::Attributes>(store::ObjectStoreEntry::Attributes{
        {store::FileStore::FILE_SIZE_ATTRIBUTE, fileSize},
        {store::FileStore::AVAILABLE_BYTES_ATTRIBUTE, available}}));
    // The statistics are cloned, changed and set back, not edited in place. The values gathered
    // while the download was live are carried over, so the disk record does not start as a new,
    // never used one.
    auto stats = record->getAccessStatistics()->clone();
    if (const auto& seen = live->getAccessStatistics()) {
        stats->setInflationValue(seen->getInflationValue());
        stats->setCreationTime(seen->getCreationTime());
        stats->setLastAccessTime(seen->getLastAccessTime());
        stats->setAccessCount(seen->getAccessCount());
    }
    // The cost is the number of bytes held. An open-ended set has no usable size of its own, so
    // the file size stands in: 5000 for a file of 5000 bytes, and 1 when the size is still -1.
    int64_t storageCost = 0;
    if (available.isMaxPosInf())
        storageCost = fileSize == -1 ? 1 : fileSize;
    else
        storageCost = available.size();
    stats->setStorageCost(storageCost);
    // The time from creation to this flush, in milliseconds: created at 1000 and flushed at 4500
    // gives 3500. The creation time must have been copied from the live record first, or the
    // difference would be measured from the new record's own creation.
    stats->setRetrievalCost(store::AbstractObjectStoreEntry::currentTimeMillis() - stats->getCreationTime());
    record->setAccessStatistics(std::move(stats));

    // The bytes are not copied. The new entry is built over the cache file the download wrote,
    // with the ranges and size read above.
    const std::filesystem::path file = getBaseDir() / fileName;
    auto fileEntry = fileEntryStore_->getFactory()->createFileEntry(file, available, fileSize);
    std::shared_ptr<store::FileEntry> tracking =
        store::TrackingFileEntry::create(std::move(fileEntry), fileEntryStore_->getTracker(), live->getUniqueId());

    // A record the disk store would refuse (too many ranges for one pair of
    // its database) fails here, before the move has changed either store:
    // failing half-way would leave the key in the disk index without a
    // record, and its cost counted for ever.
    diskStore_->getEntryStore()->checkPut(live->getUniqueId(), record);
    putSecondary(firstKey, tracking, record);
    // Starts at 1 because the front key has just been stored with the record. For keys a, b and c
    // the record goes in under a, then b and c are linked to a.
    for (size_t i = 1; i < keys->size(); ++i) link(firstKey, (*keys)[i]);
    GlobalStats::incLong("Flush Completes");
    return tracking;
}

// Finds the record by the identity of its entry, since the callers hold the entry and not its
// keys. The first match is enough: its record lists the keys to remove. Returns null, changing
// nothing, when the entry is not in the primary store. Locks go from the store's to the primary
// store's, and the second is released before the removals.
KelvraFileStoreImpl::EntryPtr KelvraFileStoreImpl::removeFromPrimary(const std::shared_ptr<store::FileEntry>& entry) {
    platform::Synchronized sync(lock_);
    EntryPtr record;
    {
        platform::Synchronized primary(primary_->getMonitor());
        for (const std::string& key : primary_->keySetClone()) {
            if (primary_->peek(key) != entry) continue;
            record = primary_->getEntry(key);
            break;
        }
    }
    if (!record) return nullptr;
    if (const auto keys = record->keys())
        for (const std::string& key : *keys) remove(key, true);
    return record;
}

size_t KelvraFileStoreImpl::getLifeCycleCount() const {
    platform::Synchronized sync(lifeCyclesLock_);
    return lifeCycles_.size();
}

size_t KelvraFileStoreImpl::getPurgableCount() const {
    platform::Synchronized sync(purgablesLock_);
    return purgables_.size();
}

// Counts the tasks still waiting on the timer. One already handed to the thread pool is no longer
// included, even if it has not run yet.
size_t KelvraFileStoreImpl::getWaitingReaderChecks() const { return waitingReaderChecks_->load(); }

// Runs the task on the thread pool after the delay. The timer is made on first use, and its
// pointer is copied out so that timerLock_ is not held while scheduling. Failure to schedule
// reaches the caller; failure to hand over to the pool is only logged, and the task is dropped.
void KelvraFileStoreImpl::runLater(int64_t delayMillis, std::function<void()> task) {
    std::shared_ptr<util::NameableTimer> timer;
    {
        std::lock_guard<std::mutex> g(timerLock_);
        if (!timer_) timer_ = std::make_shared<util::NameableTimer>("KelvraFileStore Reader Timer", true);
        timer = timer_;
    }
    // The count is shared: a task still queued when the store has gone
    // counts down nothing freed.
    auto waiting = waitingReaderChecks_;
    // Counted before scheduling, because a task with delay 0 may fire before schedule returns and
    // would then take the count below zero.
    ++*waiting;
    auto handOver = util::TimerTask::create([waiting, task = std::move(task)]() mutable {
        --*waiting;
        // The pool runs it, so that one slow check never delays the others.
        try {
            util::ThreadPool::getDefault()->run(std::move(task));
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger(), "Delayed task dropped: " << platform::describe(e));
        }
    });
    try {
        timer->schedule(handOver, std::max<int64_t>(0, delayMillis));
    } catch (...) {
        // A task that was not scheduled will not fire and count itself down, so the count is taken
        // back here.
        --*waiting;
        throw;
    }
}

// Compares addresses only, so the pointer needs no ownership. A life cycle that is not in the list
// is ignored.
void KelvraFileStoreImpl::removeFromLifeCycles(const KelvraLifeCycle* lifeCycle) {
    std::shared_ptr<KelvraLifeCycle> gone;  // released after the list's lock
    platform::Synchronized sync(lifeCyclesLock_);
    auto it = std::find_if(lifeCycles_.begin(), lifeCycles_.end(),
                           [&](const std::shared_ptr<KelvraLifeCycle>& l) { return l.get() == lifeCycle; });
    if (it != lifeCycles_.end()) {
        gone = std::move(*it);
        lifeCycles_.erase(it);
    }
    // Wakes close, which waits on this monitor until the list is empty.
    if (lifeCycles_.empty()) lifeCyclesLock_.notifyAll();
}

void KelvraFileStoreImpl::logThroughContext(const std::string& message, std::exception_ptr error) {
    auto context = getContext();
    if (!context) return;
    std::shared_ptr<Logger::Category> category;
    if (auto l = context->getLogger()) category = l->getCategory(CATEGORY);
    context->log(category, message, std::move(error));
}

// Ends the running downloads, waits for their life cycles to unregister, then closes both stores.
// A second call returns at once, even while the first is still waiting. Setting the shutdown flag
// first also changes the life cycles: checkClosable then closes them despite open readers, and
// accessorClosed starts no more tasks.
void KelvraFileStoreImpl::close() {
    {
        platform::Synchronized sync(lock_);
        if (shutdown_.exchange(true)) return;
    }
    // Shutdown is called on a copy, without the list's lock, because a life cycle that ends needs
    // that lock to remove itself.
    std::vector<std::shared_ptr<KelvraLifeCycle>> copy;
    {
        platform::Synchronized sync(lifeCyclesLock_);
        copy.assign(lifeCycles_.begin(), lifeCycles_.end());
    }
    for (const auto& lifeCycle : copy) lifeCycle->shutdown();
    // Gives up the extra references, so that a life cycle leaving the list during the wait can be
    // freed then.
    copy.clear();

    int64_t remaining = timing_.shutdownWaitMillis;
    {
        platform::Synchronized sync(lifeCyclesLock_);
        while (!lifeCycles_.empty()) {
            LOG4CXX_DEBUG(logger(), "Waiting for lifecycles with count = " << lifeCycles_.size());
            if (remaining <= 0) {
                LOG4CXX_DEBUG(logger(), "Giving up");
                // The stores are closed all the same below: their queued
                // writes would otherwise never reach the disk.
                break;
            }
            const auto started = std::chrono::steady_clock::now();
            try {
                // Waiting releases the monitor, which lets life cycles remove themselves. The time
                // really spent is taken off the budget: with 1000 ms in all and steps of 300,
                // undisturbed waits run about 300, 300, 300 and 100 before giving up. An early
                // wake-up costs only what it used.
                lifeCyclesLock_.wait(std::min(remaining, timing_.shutdownWaitStepMillis));
                remaining -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   started)
                                 .count();
            } catch (const platform::InterruptedException&) {
                // An interruption does not end the shutdown; it is logged and the loop checks the
                // list again.
                logThroughContext("Interrupted while shutting down KelvraLifeCyceles", std::current_exception());
            }
        }
    }
    // Taken only after the wait. The flushes being waited for need this lock, so holding it
    // earlier would keep the list from emptying until the budget ran out.
    platform::Synchronized sync(lock_);
    // Both stores are closed even if the first one fails. The first failure is kept and rethrown
    // at the end; a second one is dropped.
    std::exception_ptr failure;
    try {
        primary_->close();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        secondary_->close();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// The life cycle

// What the delegate holds: it points to the life cycle weakly, so that the
// life cycle, which holds the delegate through its live entry, is owned by
// the store alone.
class KelvraFileStoreImpl::KelvraLifeCycle::Forwarder : public kelvra::event::DownloadAdapter,
                                                       public io::AccessListener {
public:
    explicit Forwarder(std::weak_ptr<KelvraLifeCycle> target) : target_(std::move(target)) {}
    // Each call locks the weak pointer, which keeps the life cycle alive while it handles the
    // event. Events that arrive after it has gone are dropped.
    void accessorOpened(const io::AccessEvent& e) override {
        if (auto t = target_.lock()) t->accessorOpened(e);
    }
    void accessorClosed(const io::AccessEvent& e) override {
        if (auto t = target_.lock()) t->accessorClosed(e);
    }
    void downloadCanceled(const kelvra::event::DownloadEvent& e) override {
        if (auto t = target_.lock()) t->downloadCanceled(e);
    }
    void downloadCompleted(const kelvra::event::DownloadEvent& e) override {
        if (auto t = target_.lock()) t->downloadCompleted(e);
    }
    void downloadFailed(const kelvra::event::DownloadEvent& e) override {
        if (auto t = target_.lock()) t->downloadFailed(e);
    }

private:
    const std::weak_ptr<KelvraLifeCycle> target_;
};

// Built in two steps, because the forwarder's weak pointer needs a life cycle already owned by a
// shared_ptr. The life cycle joins the store's list before its listeners are registered, so one
// that an event closes early can be found there and removed.
std::shared_ptr<KelvraFileStoreImpl::KelvraLifeCycle> KelvraFileStoreImpl::KelvraLifeCycle::create(
    const std::shared_ptr<KelvraFileStoreImpl>& store, std::shared_ptr<KelvraFileEntry> liveEntry,
    std::string uuidFilename, std::string urn) {
    GlobalStats::incLong("KelvraLifeCycle instantiations");
    auto lifeCycle = std::make_shared<KelvraLifeCycle>(Token{}, store, std::move(liveEntry), std::move(uuidFilename),
                                                       std::move(urn));
    lifeCycle->forwarder_ = std::make_shared<Forwarder>(lifeCycle);
    {
        platform::Synchronized sync(store->lifeCyclesLock_);
        store->lifeCycles_.push_back(lifeCycle);
    }
    const auto delegate = lifeCycle->liveEntry_->getDownloader();
    delegate->addAccessListener(lifeCycle->forwarder_);
    delegate->addDownloadListener(lifeCycle->forwarder_);
    lifeCycle->setState(STARTED);
    return lifeCycle;
}

KelvraFileStoreImpl::KelvraLifeCycle::KelvraLifeCycle(Token, const std::shared_ptr<KelvraFileStoreImpl>& store,
                                                      std::shared_ptr<KelvraFileEntry> liveEntry,
                                                      std::string uuidFilename, std::string urn)
    : store_(store), liveEntry_(std::move(liveEntry)), uuidFilename_(std::move(uuidFilename)), urn_(std::move(urn)) {}

KelvraFileStoreImpl::KelvraLifeCycle::~KelvraLifeCycle() = default;

// Moves the work off the thread that delivers the event: these steps may close the download
// client, which must not happen on its dispatch thread. The captured self keeps the life cycle
// alive until the step has run, even if the store has let go of it.
void KelvraFileStoreImpl::KelvraLifeCycle::runTask(const char* name, void (KelvraLifeCycle::*step)()) {
    auto self = shared_from_this();
    util::ThreadPool::getDefault()->run([self, name, step] {
        try {
            ((*self).*step)();
        } catch (const std::exception& e) {
            // A refused state change (a second end event) ends the task.
            LOG4CXX_DEBUG(logger(), name << " ended: " << platform::describe(e) << " -- " << self->urn_);
        }
    });
}

void KelvraFileStoreImpl::KelvraLifeCycle::accessorOpened(const io::AccessEvent&) {
    LOG4CXX_DEBUG(logger(), "accessorOpened() -- " << urn_);
    auto store = storeOrNull();
    if (!store) return;
    if (auto context = store->getContext())
        if (auto manager = context->getRafManager()) manager->getSharedRaf(uuidFilename_);
}

// Once the store is shutting down, a closed reader starts nothing here, since close ends every
// listed life cycle itself.
void KelvraFileStoreImpl::KelvraLifeCycle::accessorClosed(const io::AccessEvent&) {
    LOG4CXX_DEBUG(logger(), "accessorClosed() -- " << urn_);
    auto store = storeOrNull();
    if (!store || store->isShutdown()) return;
    runTask("ReaderClosedTask", &KelvraLifeCycle::readerClosed);
}

void KelvraFileStoreImpl::KelvraLifeCycle::downloadCanceled(const kelvra::event::DownloadEvent&) {
    LOG4CXX_DEBUG(logger(), "downloadCanceled -- " << urn_);
    flushAndCloseAsync();
    GlobalStats::incLong("Canceled Downloads");
}

void KelvraFileStoreImpl::KelvraLifeCycle::downloadCompleted(const kelvra::event::DownloadEvent&) {
    LOG4CXX_DEBUG(logger(), "downloadCompleted -- " << urn_);
    flushAndCloseAsync();
    GlobalStats::incLong("Completed Downloads");
}

// A failed download is flushed like a finished one, so the bytes it did get are kept with their
// ranges. If its size is known but it got none, the flush drops it.
void KelvraFileStoreImpl::KelvraLifeCycle::downloadFailed(const kelvra::event::DownloadEvent& e) {
    LOG4CXX_DEBUG(logger(), "downloadFailed() -- " << urn_ << " " << platform::describe(e.getException(), ""));
    GlobalStats::incLong("Failed Downloads");
    runTask("FailedDownloadTask", &KelvraLifeCycle::flushAndClose);
}

void KelvraFileStoreImpl::KelvraLifeCycle::flushAndCloseAsync() {
    runTask("FlushAndCloseTask", &KelvraLifeCycle::flushAndClose);
}

// After a flush, the life cycle can close with its last reader. While the download still runs, the
// check is delayed so that another reader can open in the meantime; checkPurgables looks at the
// open streams afresh when the delay is over.
void KelvraFileStoreImpl::KelvraLifeCycle::readerClosed() {
    if (isFlushed()) {
        checkClosable();
        return;
    }
    {
        // A life cycle whose flush failed has nothing left to flush: it
        // closes with its last reader like a flushed one, instead of staying
        // open until the store gives up on it.
        platform::Synchronized sync(monitor_);
        // A failed flush leaves the state at STARTED, so isFlushed cannot detect it and the
        // separate flag is needed.
        if (flushFailed_ && state_ == STARTED) {
            checkClosable();
            return;
        }
    }
    auto store = storeOrNull();
    if (!store) {
        checkPurgables();
        return;
    }
    // A reader gone under range load is one of thousands a minute: its
    // grace time is a timer entry, not a parked thread.
    auto self = shared_from_this();
    store->runLater(store->timing_.readerClosedWaitMillis, [self] {
        try {
            self->checkPurgables();
        } catch (const std::exception& e) {
            LOG4CXX_DEBUG(logger(), "ReaderClosedTask ended: " << platform::describe(e) << " -- " << self->urn_);
        }
    });
}

int32_t KelvraFileStoreImpl::KelvraLifeCycle::getState() const {
    platform::Synchronized sync(monitor_);
    return state_;
}

bool KelvraFileStoreImpl::KelvraLifeCycle::isClosed() const { return getState() == CLOSED; }
// True only between the flush and the close: a closed life cycle is no longer reported as flushed.
bool KelvraFileStoreImpl::KelvraLifeCycle::isFlushed() const { return getState() == FLUSHED; }
bool KelvraFileStoreImpl::KelvraLifeCycle::isUnreachable() { return !liveEntry_->hasOpenStreams(); }

// Refuses a repeated or backward change with an exception, which is how a second end event stops
// instead of closing again. Steps may be skipped: after a failed flush the state goes from STARTED
// straight to CLOSED.
void KelvraFileStoreImpl::KelvraLifeCycle::setState(int32_t s) {
    platform::Synchronized sync(monitor_);
    if (state_ >= s)
        throw platform::IllegalStateException("State changes must be strictly increasing : current state = " +
                                              std::to_string(state_) + " new State = " + std::to_string(s));
    state_ = s;
    monitor_.notifyAll();
}

// The state changes only once the store's flush has returned; if that throws, it stays as it was.
// Locks are taken in the order life cycle, then store.
void KelvraFileStoreImpl::KelvraLifeCycle::flush() {
    platform::Synchronized sync(monitor_);
    auto store = storeOrNull();
    if (!store) throw platform::IOException("The store has gone -- " + urn_);
    store->flushLiveEntryToSecondary(liveEntry_, uuidFilename_, urn_);
    setState(FLUSHED);
}

// Holds the monitor from the flush to the closing check, so readerClosed sees the state and
// flushFailed_ either before or after the whole step. Only I/O failures are handled here. A
// refused state change passes on to runTask and skips the closing check.
void KelvraFileStoreImpl::KelvraLifeCycle::flushAndClose() {
    platform::Synchronized sync(monitor_);
    try {
        flush();
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(logger(), "Error flushing primary entry to secondary store -- " << urn_ << ": "
                                                                                        << platform::describe(e));
        // Lets readerClosed close this life cycle later if readers are open now. The entry is also
        // taken out of the primary store, so new requests no longer find it there.
        flushFailed_ = true;
        try {
            removeFromPrimary();
        } catch (const platform::IOException& e2) {
            LOG4CXX_ERROR(logger(), "Error removing entry from primary store -- " << urn_ << ": "
                                                                                   << platform::describe(e2));
        }
    }
    checkClosable();
}

// Closes when no reader is open, or regardless of readers when the store is shutting down or gone.
// Otherwise it does nothing and relies on readerClosed: with two readers open, the first to close
// changes nothing and the second brings the close.
void KelvraFileStoreImpl::KelvraLifeCycle::checkClosable() {
    platform::Synchronized sync(monitor_);
    LOG4CXX_DEBUG(logger(), "checkClosable() -- " << urn_);
    auto store = storeOrNull();
    if (!liveEntry_->hasOpenStreams() || !store || store->isShutdown()) {
        LOG4CXX_DEBUG(logger(), "checkClosable() is true -- " << urn_);
        // The live entry closes while the life cycle is still listed, so the store's close keeps
        // waiting until the download client has ended.
        closeLiveEntry();
        closeLifeCycle();
    }
}

// The state is tested and set under the monitor, so only one caller gets past this point and
// unregisters; later calls return early.
void KelvraFileStoreImpl::KelvraLifeCycle::closeLifeCycle() {
    LOG4CXX_DEBUG(logger(), "closeLifeCycle() -- " << urn_);
    {
        platform::Synchronized sync(monitor_);
        if (state_ == CLOSED) {
            LOG4CXX_DEBUG(logger(), "Exiting closeLifeCycle() due to state = " << state_ << " -- " << urn_);
            return;
        }
        setState(CLOSED);
    }
    // Keeps this object alive until it has unregistered itself.
    auto self = shared_from_this();
    removeFromLifeCycles();
    const auto delegate = liveEntry_->getDownloader();
    // Each removal has its own handler, so a failure in the first does not leave the access
    // listener registered.
    try {
        delegate->removeDownloadListener(forwarder_);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "removeDownloadListener: " << platform::describe(e) << " -- " << urn_);
    }
    try {
        delegate->removeAccessListener(forwarder_);
    } catch (const std::exception& e) {
        LOG4CXX_DEBUG(logger(), "removeAccessListener: " << platform::describe(e) << " -- " << urn_);
    }
}

void KelvraFileStoreImpl::KelvraLifeCycle::closeLiveEntry() {
    try {
        liveEntry_->close();
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(logger(), "Unable to close live entry " << urn_ << ": " << platform::describe(e));
    }
}

// Closes the live entry but does not flush it: the record reaches the disk store only through the
// flushAndClose that an end event starts. Unlike closeLiveEntry, an I/O failure here also removes
// the entry from the primary store.
void KelvraFileStoreImpl::KelvraLifeCycle::finishDownload() {
    try {
        liveEntry_->close();
    } catch (const platform::IOException& e) {
        LOG4CXX_ERROR(logger(), "Error in finish download... Removing entry.: " << platform::describe(e));
        try {
            removeFromPrimary();
        } catch (const platform::IOException& e2) {
            LOG4CXX_WARN(logger(), "Unable to remove primary entry.: " << platform::describe(e2));
        }
    }
}

void KelvraFileStoreImpl::KelvraLifeCycle::removeFromLifeCycles() {
    if (auto store = storeOrNull()) store->removeFromLifeCycles(this);
}

void KelvraFileStoreImpl::KelvraLifeCycle::removeFromPrimary() {
    if (auto store = storeOrNull()) store->removeFromPrimary(liveEntry_);
}

// Queues this life cycle if no reader is open, then purges from the oldest while the queue is at
// or above the limit. With a limit of 3, two stay queued, and a third causes the oldest to be
// purged. A limit of 1, also used when the context has gone, purges at once. The queue's lock is
// held throughout and comes before a life cycle's monitor.
void KelvraFileStoreImpl::KelvraLifeCycle::checkPurgables() {
    auto store = storeOrNull();
    if (!store) return;
    platform::Synchronized sync(store->purgablesLock_);
    const bool unreachable = isUnreachable();
    LOG4CXX_DEBUG(logger(), "checkPurgables() with unreachable = " << (unreachable ? "true" : "false")
                                                                   << " for uri -- " << urn_);
    auto& purgables = store->purgables_;
    if (unreachable) {
        LOG4CXX_DEBUG(logger(), "Adding " << urn_ << "  to purgables.");
        auto self = shared_from_this();
        // Several readers of one download may each lead here, so a life cycle already queued is
        // not added twice and keeps its place.
        if (std::find(purgables.begin(), purgables.end(), self) == purgables.end()) purgables.push_back(self);
    }
    const auto keepAlive = [&] {
        auto context = store->getContext();
        return std::max<int32_t>(1, context ? context->getMaxKeepAliveEntries() : 1);
    };
    LOG4CXX_DEBUG(logger(), "purgables.size() = " << purgables.size() << " Keep Alive = " << keepAlive());
    while (!purgables.empty() && static_cast<int64_t>(purgables.size()) >= keepAlive()) {
        // This copy keeps the life cycle alive after it leaves the queue, until its purge has
        // finished.
        std::shared_ptr<KelvraLifeCycle> oldest = purgables.front();
        purgables.pop_front();
        LOG4CXX_DEBUG(logger(), "Calling purge -- " << oldest->urn_);
        oldest->purge();
    }
}

void KelvraFileStoreImpl::KelvraLifeCycle::purge() {
    platform::Synchronized sync(monitor_);
    LOG4CXX_DEBUG(logger(), "Purging : " << urn_);
    // Checked again because a reader may have opened while the life cycle was queued. It has
    // already left the queue by then; the closing of that reader can queue it again.
    if (liveEntry_->hasOpenStreams()) {
        LOG4CXX_DEBUG(logger(), "Aborting purge due to open streams -- " << urn_);
        return;
    }
    try {
        GlobalStats::incLong("Purges");
        LOG4CXX_DEBUG(logger(), "Calling finish()");
        finishDownload();
        LOG4CXX_DEBUG(logger(), "Finished.");
    } catch (const platform::IllegalStateException&) {
        LOG4CXX_DEBUG(logger(), "finishDownload() aborted due to illegal state.");
    }
}

// Unlike purge, it ends the download even with readers open. Exceptions are logged and not passed
// on, so that close can go on to the next life cycle.
void KelvraFileStoreImpl::KelvraLifeCycle::shutdown() {
    try {
        GlobalStats::incLong("Forced shutdown purges");
        finishDownload();
    } catch (const std::exception&) {
        if (auto store = storeOrNull()) store->logThroughContext("Error in shutdown.", std::current_exception());
    }
}

}  // namespace durovoveziz
