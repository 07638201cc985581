/*
 * Keeps cached files on disk within a byte budget. A key leads through the index to a unique id,
 * and the id leads to the file entry, whose records sit in a store of their own shared with the
 * value store. The byte count starts from a scan of the directory and then follows the growth and
 * shrinkage reported to the store. Each such change may wake the evictor, which works on this
 * store under the same lock. That shared lock decides the order of steps in construction, closing
 * and destruction.
 */
#include "durovoveziz/DurovoVezizFileStore.h"

#include "durovoveziz/DurovoVezizContext.h"
#include "durovoveziz/PrimitiveSdbmStore.h"
#include "durovoveziz/PrimitiveSdbmStringStore.h"
#include "platform/Exception.h"
#include "store/CachingIndexedPrimitiveStore.h"
#include "store/CachingPrimitiveStore.h"
#include "store/NegativeCachingIndexedPrimitiveStore.h"
#include "store/NegativeCachingPrimitiveStore.h"
#include "store/WriteBehindIndexedPrimitiveStore.h"
#include "store/WriteBehindPrimitiveStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace durovoveziz {

namespace {

// Passes positive budgets and -1 (unbounded) through unchanged; 0 and -2 raise.
int64_t checkedBudget(int64_t maxByteCount) {
    if (maxByteCount == 0 || (maxByteCount < 0 && maxByteCount != -1))
        throw platform::IllegalArgumentException("Invalid value for maxByteCount : " + std::to_string(maxByteCount) +
                                                 " The value must be positive or -1.");
    return maxByteCount;
}

// An overflow needs two operands of the same sign, so the sign of b alone tells which end was
// passed: INT64_MAX + 1 stays INT64_MAX.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// The size test must come first: for a shorter s the unsigned subtraction would wrap and compare
// would throw std::out_of_range.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Recursive. The visited set holds canonical paths, so a directory reached again through a link
// adds 0 and a cycle of links ends. A directory that cannot be resolved also adds 0.
int64_t presentBytesBelow(const fs::path& dir, std::set<std::string>& visited) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(dir, ec);
    if (ec || !visited.insert(canonical.string()).second) return 0;
    std::vector<fs::path> entries;
    // Names are collected first so that the directory handle is closed before the recursion; deep
    // trees then hold one open at a time. A listing error ends the loop and keeps the names read
    // so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    int64_t sum = 0;
    for (const fs::path& p : entries) {
        struct stat st {};
        // Follows links, so that a linked directory is counted once through
        // the visited set.
        if (::stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            const int64_t below = presentBytesBelow(p, visited);
            // Neither term is ever negative, so the subtraction cannot overflow and the sum stops
            // at INT64_MAX.
            sum = below > INT64_MAX - sum ? INT64_MAX : sum + below;
        } else if (S_ISREG(st.st_mode) && endsWith(p.filename().string(), ".dat")) {
            // st_blocks counts units of 512 bytes. The smaller of length and allocation is taken:
            // a sparse file 1000000 long with 8 blocks counts 4096, while a 100-byte file with 8
            // blocks counts 100.
            const int64_t allocated = static_cast<int64_t>(st.st_blocks) * 512;
            const int64_t present = std::max<int64_t>(0, std::min<int64_t>(st.st_size, allocated));
            sum = present > INT64_MAX - sum ? INT64_MAX : sum + present;
        }
    }
    return sum;
}

// Wraps from the inside out: the write-behind layer sits directly on the given store, the negative
// cache on that, and the value cache outermost, where callers meet it first.
template <typename V>
std::shared_ptr<store::PrimitiveStore<V>> decorated(std::shared_ptr<store::PrimitiveStore<V>> bottom) {
    auto writeBehind =
        std::make_shared<store::WriteBehindPrimitiveStore<V>>(std::move(bottom), DurovoVezizFileStore::QUEUE_LIMIT);
    auto negative =
        std::make_shared<store::NegativeCachingPrimitiveStore<V>>(writeBehind, DurovoVezizFileStore::CACHE_SIZE);
    return std::make_shared<store::CachingPrimitiveStore<V>>(negative, DurovoVezizFileStore::CACHE_SIZE);
}

// The same three layers in the same order, built from the indexed variants because the index chain
// must keep the IndexedPrimitiveStore interface.
std::shared_ptr<store::IndexedPrimitiveStore<const std::string>> decoratedIndex(
    std::shared_ptr<store::IndexedPrimitiveStore<const std::string>> bottom) {
    using S = const std::string;
    auto writeBehind = std::make_shared<store::WriteBehindIndexedPrimitiveStore<S>>(std::move(bottom),
                                                                                   DurovoVezizFileStore::QUEUE_LIMIT);
    auto negative =
        std::make_shared<store::NegativeCachingIndexedPrimitiveStore<S>>(writeBehind, DurovoVezizFileStore::CACHE_SIZE);
    return std::make_shared<store::CachingIndexedPrimitiveStore<S>>(negative, DurovoVezizFileStore::CACHE_SIZE);
}

}  // namespace

// Carries the finished chains into the second constructor, so that the base class and the members
// are initialised from the same objects.
struct DurovoVezizFileStore::Chains {
    std::shared_ptr<UniqueIdStore> index;
    std::shared_ptr<DurovoVezizPrimitiveFileEntryStore> values;
    std::shared_ptr<EntryStore> records;
    fs::path baseDir;
};

DurovoVezizFileStore::Chains DurovoVezizFileStore::buildChains(const fs::path& baseDir, const std::string& name,
                                                               const DurovoVezizContext& context) {
    Chains c;
    // Built before the values, which take this same decorated store. With the name "cache" the two
    // disk stores are called "cache-meta" and "cache-index".
    c.records = decorated<const store::ObjectStoreEntry>(std::make_shared<PrimitiveSdbmStore>(baseDir, name + "-meta"));
    c.index = decoratedIndex(std::make_shared<PrimitiveSdbmStringStore>(baseDir, name + "-index"));
    c.values = std::make_shared<DurovoVezizPrimitiveFileEntryStore>(baseDir, c.records, context);
    c.baseDir = baseDir;
    return c;
}

// The comma operator finishes the budget check before buildChains starts, so a bad budget fails
// before any store is made.
DurovoVezizFileStore::DurovoVezizFileStore(const fs::path& baseDir, const std::string& name, int64_t maxByteCount,
                                           const DurovoVezizContext& context,
                                           BoundedObjectStoreEvictor::Sleeper evictorSleeper)
    : DurovoVezizFileStore((checkedBudget(maxByteCount), buildChains(baseDir, name, context)), maxByteCount,
                           std::move(evictorSleeper)) {}

DurovoVezizFileStore::DurovoVezizFileStore(Chains chains, int64_t maxByteCount,
                                           BoundedObjectStoreEvictor::Sleeper evictorSleeper)
    : PrimitiveBackedObjectStore(chains.index, chains.values, chains.records),
      fileEntryStore_(chains.values),
      maxByteCount_(maxByteCount) {
    // Held for the whole setup, and checkEvict() takes it again below, so the lock must be
    // re-entrant.
    platform::Synchronized sync(lock_);
    setAccessBatch(HELD_ACCESSES, HELD_ACCESS_MILLIS);
    setReadCache(READ_CACHE, true);
    // Has to precede the check at the end: a directory already near its budget then wakes the
    // evictor at once, without waiting for a write.
    byteCount_ = presentBytes(chains.baseDir);
    evictor_ = std::make_unique<BoundedObjectStoreEvictor>(
        BoundedObjectStoreEvictor::targetOf<store::FileEntry>(*this, lock_), std::move(evictorSleeper));
    checkEvict();
}

// The evictor refers to this object and its lock, so it goes before the members and the base class
// do.
DurovoVezizFileStore::~DurovoVezizFileStore() { evictor_.reset(); }

int64_t DurovoVezizFileStore::presentBytes(const fs::path& dir) {
    std::set<std::string> visited;
    std::error_code ec;
    // A directory that does not exist yet counts as 0 instead of raising.
    if (!fs::is_directory(dir, ec)) return 0;
    return presentBytesBelow(dir, visited);
}

void DurovoVezizFileStore::checkEvict() {
    platform::Synchronized sync(lock_);
    // Wakes from nine tenths of the budget, to float precision: 104857600 gives about 94371840
    // bytes. The evictor is null until the constructor makes it, hence the last test.
    if (maxByteCount_ != -1 && static_cast<float>(maxByteCount_) * 0.9f <= static_cast<float>(byteCount_) &&
        evictor_)
        evictor_->wake();
}

void DurovoVezizFileStore::close() {
    {
        platform::Synchronized sync(lock_);
        PrimitiveBackedObjectStore::close();
    }
    // Outside the lock on purpose: the evictor uses the same lock, and waiting for it while
    // holding that could block both.
    evictor_->close();
}

DurovoVezizFileStore::EntryPtr DurovoVezizFileStore::createEntry(const std::string&, const Value&) {
    throw platform::IllegalStateException(
        "This should never be called.  Put() should always manually create the Entry and pass it in");
}

const fs::path& DurovoVezizFileStore::getBaseDir() const { return fileEntryStore_->getBaseDir(); }

std::shared_ptr<DurovoVezizPrimitiveFileEntryStore> DurovoVezizFileStore::getValueStore() {
    platform::Synchronized sync(lock_);
    return fileEntryStore_;
}

std::shared_ptr<store::FileEntry> DurovoVezizFileStore::getFileEntry(const std::string& key) { return get(key); }

int64_t DurovoVezizFileStore::getMaxStorageCost() {
    platform::Synchronized sync(lock_);
    return maxByteCount_;
}

int64_t DurovoVezizFileStore::getStorageCost() {
    platform::Synchronized sync(lock_);
    return byteCount_;
}

bool DurovoVezizFileStore::isReadyForRemoval(const std::string& key) {
    platform::Synchronized sync(lock_);
    const std::shared_ptr<const std::string> id = uniqueIdStore_->get(key);
    // A key without an id has no entry to wait for, so it counts as ready. Both look-ups share one
    // hold of the lock.
    return !id || fileEntryStore_->isReadyForRemoval(*id);
}

// Pairs with issue(), which lays an entry over the kept form for an id; change the two together.
DurovoVezizFileStore::Value DurovoVezizFileStore::keptForm(const std::string&, const Value& value) {
    return DurovoVezizPrimitiveFileEntryStore::keptFormOf(value);
}

DurovoVezizFileStore::Value DurovoVezizFileStore::issue(const std::string& id, const Value& kept) {
    return fileEntryStore_->entryOver(id, kept);
}

void DurovoVezizFileStore::storeGrew(int64_t n) {
    platform::Synchronized sync(lock_);
    byteCount_ = saturatingAdd(byteCount_, n);
    checkEvict();
}

void DurovoVezizFileStore::storeShrunk(int64_t n) {
    platform::Synchronized sync(lock_);
    // INT64_MIN has no positive counterpart, so it is replaced by INT64_MAX before adding. A
    // negative n raises the count, and even a smaller count may still be over the threshold, so
    // the check runs here too.
    byteCount_ = saturatingAdd(byteCount_, n == INT64_MIN ? INT64_MAX : -n);
    checkEvict();
}

}  // namespace durovoveziz
