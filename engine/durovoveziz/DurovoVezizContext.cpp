/*
 * Holds the state that one cache configuration shares between threads: its components, settings,
 * properties and attributes, plus a table of reader/writer locks keyed by URI. Plain settings are
 * copied under one lock, while components and the property table are published through atomic
 * pointers that readers load without it. Each URI lock lives in a record that is created on first
 * demand, counted by its holders and waiters, and retired when that count reaches zero. A
 * successful acquire must therefore be paired with the release of the same kind. The logging
 * methods forward to whichever logger is set and do nothing without one.
 */
#include "durovoveziz/DurovoVezizContext.h"

#include "durovoveziz/Lock.h"
#include "durovoveziz/strategy/StrategySelectorBuilder.h"
#include "platform/Deadline.h"
#include "platform/Exception.h"
#include "platform/Logging.h"

#include <utility>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.DurovoVezizContext");
    return l;
}

// Properties stamps: process-wide, so that a stamp never names the
// properties of two contexts (one gone, the next made at its address).
uint64_t nextPropertiesStamp() {
    static std::atomic<uint64_t> next{1};
    // Relaxed order is enough, since the stamp only has to be unique and the increment is atomic
    // by itself.
    return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Tells only whether a writer holds the lock: with readers inside, locked_ stays false.
bool Lock::isLocked() const {
    platform::Synchronized sync(monitor_);
    return locked_;
}

void Lock::setLocked(bool locked) {
    platform::Synchronized sync(monitor_);
    locked_ = locked;
}

DurovoVezizContext::ContextTimer::ContextTimer(const std::string& name, bool isDaemon)
    : util::NameableTimer(name, isDaemon) {}

// Logs where the call came from and does not pass it on to NameableTimer, so the timer shared by
// the whole context is not stopped here. A failure while logging is swallowed, so cancelling never
// throws.
void DurovoVezizContext::ContextTimer::cancel(util::SourceLocation where) {
    try {
        LOG4CXX_WARN(logger(), "DCCTimer cancel attempt at " << where.function_name() << " (" << where.file_name()
                                                              << ":" << where.line() << ")");
    } catch (...) {
    }
}

DurovoVezizContext::DurovoVezizContext()
    : timer_(std::make_shared<ContextTimer>("DurovoVezizTimer", true)), propsStamp_(nextPropertiesStamp()) {}

DurovoVezizContext::~DurovoVezizContext() = default;

// For plain values: the getter returns a copy made under lock_, so a caller never sees a
// half-written value, but two getters called in a row may straddle a setter.
#define DUROVOVEZIZ_ACCESSORS(Type, getter, setter, field) \
    Type DurovoVezizContext::getter() const {              \
        platform::Synchronized sync(lock_);                \
        return field;                                      \
    }                                                      \
    void DurovoVezizContext::setter(Type value) {          \
        platform::Synchronized sync(lock_);                \
        field = std::move(value);                          \
    }

// A component's getter runs on every cache request, several times: it reads
// the published pointer without the context's lock.
#define DUROVOVEZIZ_COMPONENT_ACCESSORS(Type, getter, setter, field) \
    std::shared_ptr<Type> DurovoVezizContext::getter() const {       \
        return field.load();                                         \
    }                                                                \
    void DurovoVezizContext::setter(std::shared_ptr<Type> value) {   \
        platform::Synchronized sync(lock_);                          \
        field.store(std::move(value));                               \
    }

// The returned shared_ptr keeps a component alive after a setter has replaced it. Two calls may
// return different components, so code that needs one consistent object should load it once and
// keep it.
DUROVOVEZIZ_COMPONENT_ACCESSORS(CacheRulesFactory, getCacheRulesFactory, setCacheRulesFactory,
                      cacheRulesFactory_)
DUROVOVEZIZ_ACCESSORS(int64_t, getFileCacheMaxSize, setFileCacheMaxSize, fileCacheMaxSize_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(store::FileEntryFactory, getFileEntryFactory, setFileEntryFactory,
                      fileEntryFactory_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(store::FileStore, getFileStore, setFileStore, fileStore_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(Logger, getLogger, setLogger, logger_)
DUROVOVEZIZ_ACCESSORS(int32_t, getMaxKeepAliveEntries, setMaxKeepAliveEntries, maxKeepAliveEntries_)
DUROVOVEZIZ_ACCESSORS(int32_t, getMaxOpenRafs, setMaxOpenRafs, maxOpenRafs_)
DUROVOVEZIZ_ACCESSORS(int32_t, getMetadataCacheMaxEntries, setMetadataCacheMaxEntries, metadataCacheMaxEntries_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(store::ObjectStore<const net::EndToEndHeaders>, getMetadataStore, setMetadataStore, metadataStore_)
DUROVOVEZIZ_ACCESSORS(int32_t, getNumConnections, setNumConnections, numConnections_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(RafManager, getRafManager, setRafManager, rafManager_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(SourceManager, getSourceManager, setSourceManager, sourceManager_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(KelvraClientFactory, getKelvraClientFactory, setKelvraClientFactory,
                      kelvraClientFactory_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(DurovoVezizUrlCustomizer, getUrlCustomizer, setUrlCustomizer, urlCustomizer_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(HeaderVerifierFactory, getHeaderVerifierFactory, setHeaderVerifierFactory,
                      headerVerifierFactory_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(ContentVerifierFactory, getContentVerifierFactory,
                      setContentVerifierFactory, contentVerifierFactory_)
DUROVOVEZIZ_COMPONENT_ACCESSORS(Logger::Category, getCacheCategory, setCacheCategory, cacheCategory_)

#undef DUROVOVEZIZ_ACCESSORS
#undef DUROVOVEZIZ_COMPONENT_ACCESSORS

#define DUROVOVEZIZ_PATH_ACCESSORS(getter, setter, field)                 \
    std::filesystem::path DurovoVezizContext::getter() const {            \
        platform::Synchronized sync(lock_);                               \
        return field;                                                     \
    }                                                                     \
    void DurovoVezizContext::setter(const std::filesystem::path& value) { \
        platform::Synchronized sync(lock_);                               \
        field = value;                                                    \
    }

DUROVOVEZIZ_PATH_ACCESSORS(getBaseDir, setBaseDir, baseDir_)
DUROVOVEZIZ_PATH_ACCESSORS(getFileStoreBaseDir, setFileStoreBaseDir, fileStoreBaseDir_)
DUROVOVEZIZ_PATH_ACCESSORS(getMetaDataStoreBaseDir, setMetaDataStoreBaseDir, metadataStoreBaseDir_)

#undef DUROVOVEZIZ_PATH_ACCESSORS

std::optional<std::string> DurovoVezizContext::getProperty(const std::string& key) const {
    // The local pointer pins this table: a concurrent setProperty publishes another one and leaves
    // this one untouched, so the iterator stays valid. The pointer is used without a null test, so
    // props_ must hold a table even when there are no properties.
    const std::shared_ptr<const PropertyTable> table = props_.load();
    auto it = table->find(key);
    if (it == table->end()) return std::nullopt;
    return it->second;
}

// Copy on write: the change is made in a private copy, which then replaces the published table.
// The lock keeps writers in line; without it two of them could copy the same table and the later
// store would lose the earlier change. Returns the former value, or nullopt for a new key.
std::optional<std::string> DurovoVezizContext::setProperty(const std::string& key, const std::string& value) {
    platform::Synchronized sync(lock_);
    auto table = std::make_shared<PropertyTable>(*props_.load());
    std::optional<std::string> previous;
    auto it = table->find(key);
    if (it != table->end()) previous = std::exchange(it->second, value);
    else table->emplace(key, value);
    props_.store(std::move(table));
    // Stamped after the table is stored: a thread that reads the new stamp with acquire order also
    // finds the new table. The other way round, old values could be taken for those of the new
    // stamp. The stamp changes even if the value is the same.
    propsStamp_.store(nextPropertiesStamp(), std::memory_order_release);
    return previous;
}

void DurovoVezizContext::setStrategySelectorBuilder(std::shared_ptr<strategy::StrategySelectorBuilder> builder) {
    platform::Synchronized sync(lock_);
    strategySelectorBuilder_.store(std::move(builder));
}

// The builder is loaded once, so the tested pointer is the one used, and it runs without lock_
// held.
std::shared_ptr<strategy::StrategySelector> DurovoVezizContext::getStrategySelector() {
    std::shared_ptr<strategy::StrategySelectorBuilder> builder = strategySelectorBuilder_.load();
    if (!builder) throw platform::IllegalStateException("No strategy selector builder is set");
    return builder->getStrategySelector();
}

std::any DurovoVezizContext::getAttribute(const std::string& name) const {
    platform::Synchronized sync(attributesLock_);
    auto it = attributes_.find(name);
    if (it == attributes_.end()) return {};
    return it->second;
}

std::any DurovoVezizContext::setAttribute(const std::string& name, std::any value) {
    platform::Synchronized sync(attributesLock_);
    // A missing name gets an empty slot first, so the first set returns an empty any. The old
    // value is handed to the caller, and so is destroyed only after the lock is released.
    std::any& slot = attributes_[name];
    return std::exchange(slot, std::move(value));
}

// False means that the timeout ran out; a timeout of zero or less waits without limit. The lock
// records no owner, so a thread that already holds it would wait for itself.
bool DurovoVezizContext::acquireLock(const std::string& uri, int64_t timeoutMillis) {
    return acquire(uri, timeoutMillis, false, false) != LockHold::NONE;
}

bool DurovoVezizContext::acquireSharedLock(const std::string& uri, int64_t timeoutMillis) {
    return acquire(uri, timeoutMillis, true, false) != LockHold::NONE;
}

// Shared if no writer holds or awaits the lock, otherwise the caller queues as a writer. The
// result tells which release is due: releaseSharedLock for SHARED, releaseLock for EXCLUSIVE.
DurovoVezizContext::LockHold DurovoVezizContext::acquireReadLock(const std::string& uri, int64_t timeoutMillis) {
    return acquire(uri, timeoutMillis, true, true);
}

DurovoVezizContext::LockHold DurovoVezizContext::acquire(const std::string& uri, int64_t timeoutMillis, bool shared,
                                                         bool writerWhenBusy) {
    LOG4CXX_DEBUG(logger(), "requesting " << (shared ? "shared " : "") << "lock for '" << uri << "'");
    std::shared_ptr<Lock> record;
    {
        platform::Synchronized sync(uriLocksLock_);
        auto it = uriLocks_.find(uri);
        if (it == uriLocks_.end()) {
            if (!spareLockSlots_.empty()) {
                UriLocks::node_type slot = std::move(spareLockSlots_.back());
                spareLockSlots_.pop_back();
                // An extracted map node allows its key to be changed, so node and record serve a
                // new URI without a fresh allocation.
                slot.key() = uri;
                // A thread that left the record may still be letting go of
                // its pointer to it: then it is not reused.
                if (slot.mapped().use_count() != 1) slot.mapped() = std::make_shared<Lock>();
                it = uriLocks_.insert(std::move(slot)).position;
            } else {
                it = uriLocks_.emplace(uri, std::make_shared<Lock>()).first;
            }
        }
        record = it->second;
        // Counted under the table's lock and before any waiting, so the record cannot be retired
        // between lookup and use.
        ++record->users_;
    }
    bool taken = false;
    try {
        platform::Synchronized sync(record->monitor_);
        Lock& r = *record;
        // Must come before the lambda below, which copies shared, and before the choice of
        // counter: from here on the caller is a writer in every respect.
        if (shared && writerWhenBusy && (r.locked_ || r.writersWaiting_ > 0)) shared = false;
        // A reader waits for the writer and for writers already waiting; a
        // writer for everybody.
        auto busy = [&r, shared] { return r.locked_ || (shared ? r.writersWaiting_ > 0 : r.readers_ > 0); };
        // Wake-ups go to one waiter at a time while a writer can take the
        // lock (all would compete for it and all but one sleep again); a
        // reader that gets such a wake-up hands it on, since the writers
        // wait in the same queue. Only readers are woken all at once.
        auto passOn = [&r] {
            // With readers still inside no wake-up is needed, because the last of them sends it on
            // release.
            if (!r.locked_ && r.readers_ == 0 && r.writersWaiting_ > 0) r.monitor_.notify();
        };
        int32_t& waiting = shared ? r.readersWaiting_ : r.writersWaiting_;
        ++waiting;
        try {
            const bool timed = timeoutMillis > 0;
            const auto deadline = timed ? platform::Deadline::after(timeoutMillis) : platform::Deadline::Clock::time_point{};
            // A wake-up is no grant: another thread may have got in first, so the condition is
            // tested again. It is tested before the deadline, so a lock that is free by then is
            // still taken.
            while (busy()) {
                if (timed) {
                    if (std::chrono::steady_clock::now() >= deadline) break;
                    r.monitor_.waitUntil(deadline);
                } else {
                    r.monitor_.wait();
                }
                // Example: a release with one writer waiting sends one wake-up and a reader gets
                // it. The reader is still busy because writersWaiting_ is 1, so it notifies again;
                // otherwise the writer would sleep on beside a free lock.
                if (shared && busy()) passOn();
            }
        } catch (...) {
            // A writer left in the count would keep readers out for good.
            --waiting;
            // A writer that leaves lets in the readers it kept waiting.
            if (!shared && r.writersWaiting_ == 0 && !r.locked_) r.monitor_.notifyAll();
            else passOn();
            throw;
        }
        --waiting;
        if (!busy()) {
            if (shared) ++r.readers_;
            else r.locked_ = true;
            taken = true;
        } else if (!shared && r.writersWaiting_ == 0 && !r.locked_) {
            // Example: one reader is inside, a writer waits and a second reader queues behind it.
            // When the writer times out, writersWaiting_ falls to 0 and the second reader may join
            // the first, but nobody else would wake it.
            r.monitor_.notifyAll();
        } else {
            // The thread giving up may have used up a single wake-up meant for a writer.
            passOn();
        }
    } catch (...) {
        leaveLock(uri, record);
        throw;
    }
    // Done after the monitor is let go, since leaveLock takes the table's lock. On success the use
    // stays counted until the release.
    if (!taken) leaveLock(uri, record);
    if (!taken) return LockHold::NONE;
    return shared ? LockHold::SHARED : LockHold::EXCLUSIVE;
}

void DurovoVezizContext::releaseLock(const std::string& uri) {
    LOG4CXX_DEBUG(logger(), "releasing lock for '" << uri << "'");
    release(uri, false);
}

void DurovoVezizContext::releaseSharedLock(const std::string& uri) {
    LOG4CXX_DEBUG(logger(), "releasing shared lock for '" << uri << "'");
    release(uri, true);
}

// Example: one writer holds and one waits, so users_ is 2. The release leaves 1 and the record
// stays for the waiter, whose own release brings 0 and retires it. Releasing a URI that is not
// held in the given mode returns early and leaves the count alone.
void DurovoVezizContext::release(const std::string& uri, bool shared) {
    // The table, then the record's monitor: no path takes them the other way
    // round (a waiter holds only the record's monitor, and enters the table
    // only after letting it go).
    platform::Synchronized table(uriLocksLock_);
    auto it = uriLocks_.find(uri);
    if (it == uriLocks_.end()) return;
    Lock& r = *it->second;
    {
        // This block must end before the record is retired, as that may destroy the record
        // together with its monitor.
        platform::Synchronized sync(r.monitor_);
        if (shared) {
            if (r.readers_ == 0) return;
            // Only a writer can go on when the last reader leaves.
            if (--r.readers_ == 0 && r.writersWaiting_ > 0) r.monitor_.notify();
        } else {
            if (!r.locked_) return;
            r.locked_ = false;
            // The next writer, or else every reader.
            if (r.writersWaiting_ > 0) r.monitor_.notify();
            else r.monitor_.notifyAll();
        }
    }
    // The holder's use ends with its release.
    if (--r.users_ == 0) retireLock(it);
}

// Gives back the use of a thread that did not get the lock. The caller must not hold the record's
// monitor.
void DurovoVezizContext::leaveLock(const std::string& uri, const std::shared_ptr<Lock>& record) {
    platform::Synchronized sync(uriLocksLock_);
    if (--record->users_ > 0) return;
    auto it = uriLocks_.find(uri);
    // The identity test keeps a different record under the same URI from being retired.
    if (it != uriLocks_.end() && it->second == record) retireLock(it);
}

// Needs uriLocksLock_ held and users_ at zero. The record goes to the spares as it is, without a
// reset, because its last user has already cleared the flag and counts. Beyond the limit it is
// dropped, which bounds the memory kept after a burst.
void DurovoVezizContext::retireLock(UriLocks::iterator it) {
    if (spareLockSlots_.size() >= SPARE_LOCK_SLOTS) {
        uriLocks_.erase(it);
        return;
    }
    spareLockSlots_.push_back(uriLocks_.extract(it));
}

size_t DurovoVezizContext::getUriLockCount() const {
    platform::Synchronized sync(uriLocksLock_);
    return uriLocks_.size();
}

// Counts readers and writers alike, since they share one queue. The number may be outdated on
// return, and 0 also stands for a lock that is held without contention.
int32_t DurovoVezizContext::getUriLockWaiters(const std::string& uri) const {
    std::shared_ptr<Lock> record;
    {
        platform::Synchronized sync(uriLocksLock_);
        auto it = uriLocks_.find(uri);
        if (it == uriLocks_.end()) return 0;
        record = it->second;
    }
    return record->monitor_.getWaitQueueLength();
}

void DurovoVezizContext::log(const std::shared_ptr<Logger::Category>& category, const std::string& message,
                             std::exception_ptr error) {
    // Loaded once into a local, so a concurrent setLogger cannot take the logger away between test
    // and call.
    if (auto l = getLogger()) l->log(category, message, std::move(error));
}

void DurovoVezizContext::log(const std::shared_ptr<Logger::Category>& category, const std::string& message) {
    if (auto l = getLogger()) l->log(category, message);
}

void DurovoVezizContext::log(const std::string& message, std::exception_ptr error) {
    if (auto l = getLogger()) l->log(message, std::move(error));
}

void DurovoVezizContext::log(const std::string& message) {
    if (auto l = getLogger()) l->log(message);
}

void DurovoVezizContext::logCacheQuery(std::string_view name, const std::string&, bool hit) {
    std::shared_ptr<Logger> l = logger_.load();
    if (!l) return;
    std::shared_ptr<Logger::Category> category = cacheCategory_.load();
    if (!category) category = l->getCategory(CACHE_QUERY_CATEGORY);
    // Tested before the message is built, so a disabled category costs no string work.
    if (!l->isEnabled(category)) return;
    std::string message;
    // Room for the longer ending: " miss" has 5 characters, " hit" has 4.
    message.reserve(name.size() + 5);
    message.append(name).append(hit ? " hit" : " miss");
    l->log(category, message);
}

}  // namespace durovoveziz
