/*
 * Shares one open file chain per key among its users and closes it when it is no longer registered
 * and its last lease has gone. createSharedRaf stacks the layers, wraps them in a RafWrapper and
 * registers that in an LRU map; getSharedRaf leases the registered chain again. Eviction,
 * replacement and removal release the wrapper, which then waits for its users, while shutdown
 * closes at once. The manager's lock_ guards the map, and each wrapper has its own mutex for its
 * counters, taken after the manager's when both are held.
 */
#include "durovoveziz/RafManagerImpl.h"

#include "durovoveziz/PrivilegedWriteOnceCommitRaf.h"
#include "kelvra/verifier/PrivilegedReaderRaf.h"
#include "platform/Exception.h"
#include "platform/Logging.h"
#include "sparsefileutil/SparseFileCreator.h"
#include "store/FileEntryFactory.h"

#include <system_error>
#include <utility>

namespace durovoveziz {

namespace {

const log4cxx::LoggerPtr& logger() {
    static const log4cxx::LoggerPtr l =
        platform::Logging::getLogger("com.ravazivadazizod.durovoveziz.RafManagerImpl");
    return l;
}

void logCloseError(const std::exception& e) {
    LOG4CXX_WARN(logger(), "Error closing underlying Raf. " << platform::describe(e));
}

}  // namespace

RafManagerImpl::YouCantCloseMeRaf::YouCantCloseMeRaf(std::shared_ptr<PrivilegedWriteOnceCommitRaf> raf,
                                                     std::shared_ptr<util::RangeSet> committed,
                                                     std::shared_ptr<const void> key)
    : FilterCommitRaf(std::move(raf), std::move(committed)), key_(std::move(key)) {}

// Used for log lines, so a failure to name the file falls back to toString instead of disturbing
// the close being logged.
std::string RafManagerImpl::YouCantCloseMeRaf::fileName() {
    try {
        const auto file = getFile();
        return file ? file->filename().string() : toString();
    } catch (const std::exception&) {
        return toString();
    }
}

// Does nothing but log, so one user's close cannot cut off the others who share the chain.
void RafManagerImpl::YouCantCloseMeRaf::close() { LOG4CXX_INFO(logger(), "close() - " << fileName()); }

// Closes the layer beneath directly, since this object's own close does not.
void RafManagerImpl::YouCantCloseMeRaf::privilegedClose() {
    LOG4CXX_INFO(logger(), "privilegedClose() - " << fileName());
    inner()->close();
}

void RafManagerImpl::YouCantCloseMeRaf::privilegedSetReadOnly() {
    LOG4CXX_INFO(logger(), "privilegedSetReadOnly - " << fileName());
    inner()->setReadOnly();
}

std::shared_ptr<io::CommitRaf> RafManagerImpl::RafWrapper::lease() {
    {
        std::lock_guard<std::mutex> g(lock_);
        ++users_;
    }
    // The deleter holds self, so the wrapper and its raf_ outlive their removal from the map until
    // the last copy of the lease goes. Two leases make users_ 2; copying one of them leaves it at
    // 2.
    auto self = shared_from_this();
    std::shared_ptr<io::CommitRaf> handle = raf_;
    // The copies of one lease count as one user, who goes with the last copy.
    return std::shared_ptr<io::CommitRaf>(handle.get(), [self](io::CommitRaf*) { self->endUse(); });
}

int32_t RafManagerImpl::RafWrapper::getUsers() const {
    std::lock_guard<std::mutex> g(lock_);
    return users_;
}

void RafManagerImpl::RafWrapper::endUse() {
    bool close = false;
    bool readOnlyFirst = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Zero users alone do not close the file: while it is registered it stays open for the
        // next lease. Once released with 2 users, the first to leave brings the count to 1 and the
        // second closes the chain.
        if (--users_ == 0 && released_ && !finished_) {
            finished_ = true;
            close = true;
            readOnlyFirst = readOnlyFirst_;
        }
    }
    // Called after the mutex is given up, so that file work and logging do not run under it;
    // finished_ already bars a second close.
    if (close) finish(readOnlyFirst);
}

void RafManagerImpl::RafWrapper::release(bool readOnlyFirst) {
    bool close = false;
    {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
        // A request for read-only sticks: a later release that passes false does not withdraw it.
        readOnlyFirst_ = readOnlyFirst_ || readOnlyFirst;
        if (users_ == 0 && !finished_) {
            finished_ = true;
            close = true;
            // Picks up the combined value, so a wish from an earlier release also counts.
            readOnlyFirst = readOnlyFirst_;
        }
    }
    if (close) finish(readOnlyFirst);
}

void RafManagerImpl::RafWrapper::finish(bool readOnlyFirst) {
    // Runs where the last user lets go, possibly in a destructor: nothing
    // may escape.
    try {
        if (readOnlyFirst) raf_->privilegedSetReadOnly();
    } catch (const std::exception& e) {
        logCloseError(e);
    } catch (...) {
    }
    // A separate try block, so that a failure to set the file read-only does not leave it open.
    try {
        raf_->privilegedClose();
    } catch (const std::exception& e) {
        logCloseError(e);
    } catch (...) {
    }
}

// Closes whatever the number of users. Setting finished_ first turns the later endUse of each
// remaining lease into mere counting. Unlike finish, it lets a failure of the close reach the
// caller.
void RafManagerImpl::RafWrapper::closeNow() {
    {
        std::lock_guard<std::mutex> g(lock_);
        released_ = true;
        if (finished_) return;
        finished_ = true;
    }
    raf_->privilegedClose();
}

// Evicts here and returns false, so the map does not remove an entry on top of that. With a
// maximum of 2, a size of 3 evicts one entry and a size of 2 none.
bool RafManagerImpl::RafManagerLRUMap::removeEldestEntry(const value_type&) {
    if (size() > static_cast<size_t>(getMaxSize())) removeLRU();
    return false;
}

void RafManagerImpl::RafManagerLRUMap::removeLRU() {
    if (isEmpty()) return;
    // Key and wrapper are copied because erase destroys the map's own.
    const std::string key = begin()->first;
    const std::shared_ptr<RafWrapper> wrapper = begin()->second;
    erase(begin());
    processRemovedLRU(key, wrapper);
}

void RafManagerImpl::RafManagerLRUMap::processRemovedLRU(const std::string&, const std::shared_ptr<RafWrapper>& wrapper) {
    // The evicted file becomes read-only when its last user leaves, not at once, so a download
    // still holding a lease can go on writing.
    if (wrapper) wrapper->release(true);
}

RafManagerImpl::RafManagerImpl(int32_t maxOpenRafs, std::shared_ptr<store::FileEntryFactory> fileEntryFactory)
    : sharedRafs_(maxOpenRafs), fileEntryFactory_(std::move(fileEntryFactory)) {
    if (maxOpenRafs < 1) throw platform::IllegalArgumentException("maxOpenRafs must be at least 1");
    if (!fileEntryFactory_) throw platform::NullPointerException("fileEntryFactory");
}

RafManagerImpl::~RafManagerImpl() = default;

// Replaces any chain already registered under the key, so callers who want the existing one must
// ask getSharedRaf first, under the same lock. For a length of 100, the file counts as complete
// when bytes 0 to 99 are committed, and its end is then committed at 100.
std::shared_ptr<io::CommitRaf> RafManagerImpl::createSharedRaf(const std::string& key,
                                                               const std::filesystem::path& file,
                                                               std::shared_ptr<util::RangeSet> committed,
                                                               int64_t length) {
    platform::Synchronized sync(lock_);
    // The three layers above the file share this one set, so it has to exist even when nothing is
    // committed yet.
    if (!committed) committed = std::make_shared<util::RangeSet>();
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        const std::filesystem::path parent = file.parent_path();
        if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
            // The outcome is judged by looking for the directory again, so one that someone else
            // made in the meantime is fine.
            std::filesystem::create_directories(parent, ec);
            if (!std::filesystem::is_directory(parent, ec))
                throw platform::IOException("Unable to create directory: " + parent.string());
        }
        LOG4CXX_INFO(logger(), "Creating " << std::filesystem::absolute(file, ec).string() << " as a sparse Raf.");
        if (!sparsefileutil::SparseFileCreator::createSparseFile(file))
            LOG4CXX_WARN(logger(), "Could not mark " << file.string() << " as sparse, resorting to default");
    }

    std::shared_ptr<io::Raf> fileLayer = fileEntryFactory_->createRaf(file, *committed, length);
    if (!fileLayer) throw platform::IOException("No file made for " + file.string());
    std::shared_ptr<YouCantCloseMeRaf> handle;
    // No wrapper owns the file yet, so a failure while stacking the layers must close it here.
    // Nothing has been registered by then.
    try {
        auto reader = std::make_shared<kelvra::verifier::PrivilegedReaderRaf>(fileLayer, committed);
        const std::shared_ptr<const void> readerKey = reader->getKey();
        auto writeOnce = std::make_shared<PrivilegedWriteOnceCommitRaf>(reader, committed, readerKey);
        handle = std::make_shared<YouCantCloseMeRaf>(writeOnce, committed, readerKey);
        // A complete file: its end is committed, so that reads there return
        // instead of waiting for bytes that never come. Only with a known
        // length; an empty file is complete with nothing committed.
        if (length >= 0 && (length == 0 || committed->contains(int64_t{0}, length - 1)))
            handle->commit(util::Range(length, true));
    } catch (...) {
        // A failure of this close is dropped so that the original one reaches the caller.
        try {
            fileLayer->close();
        } catch (...) {
        }
        throw;
    }

    auto wrapper = std::make_shared<RafWrapper>(handle);
    std::optional<std::shared_ptr<RafWrapper>> previous = sharedRafs_.put(key, wrapper);
    // A replaced chain stays open for those who hold it and closes with its
    // last user.
    if (previous && *previous) (*previous)->release(false);
    // Until this lease users_ is 0; holding lock_ keeps other threads from removing and closing
    // the new chain before it is taken.
    return wrapper->lease();
}

std::shared_ptr<io::CommitRaf> RafManagerImpl::getSharedRaf(const std::string& key) {
    platform::Synchronized sync(lock_);
    std::shared_ptr<RafWrapper>* wrapper = sharedRafs_.find(key);
    // An evicted or removed key gives null even while earlier leases keep its old chain open.
    if (wrapper == nullptr || !*wrapper) return nullptr;
    return (*wrapper)->lease();
}

void RafManagerImpl::removeSharedRaf(const std::string& key) {
    platform::Synchronized sync(lock_);
    std::optional<std::shared_ptr<RafWrapper>> wrapper = sharedRafs_.remove(key);
    if (!wrapper || !*wrapper) return;
    std::shared_ptr<RafWrapper> w = *wrapper;
    try {
        // Takes effect at once, also for those who still hold the file, whereas eviction waits for
        // the last user.
        w->getRaf()->privilegedSetReadOnly();
    } catch (...) {
        // Released on failure too, since the map no longer knows the wrapper and nothing else
        // would let it close.
        w->release(false);
        throw;
    }
    w->release(false);
}

void RafManagerImpl::shutdown() {
    platform::Synchronized sync(lock_);
    while (!sharedRafs_.isEmpty()) {
        const std::shared_ptr<RafWrapper> wrapper = sharedRafs_.begin()->second;
        // Erased before closing, so the loop moves on even when a close fails.
        sharedRafs_.erase(sharedRafs_.begin());
        try {
            if (wrapper) wrapper->closeNow();
        } catch (const std::exception& e) {
            logCloseError(e);
        }
    }
}

size_t RafManagerImpl::size() const {
    platform::Synchronized sync(lock_);
    return sharedRafs_.size();
}

}  // namespace durovoveziz
