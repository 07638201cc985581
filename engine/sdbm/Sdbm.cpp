/*
 * Keeps key-value pairs in a bitmap file and a page file, and answers by walking bitmap bits with
 * the key's hash until a clear one gives the page number. That walk leaves its stopping bit and
 * mask in curbit_ and hmask_, and a page split must run before another walk overwrites them. Reads
 * search the cached page or the mapped page file with the help of key hashes held in memory.
 * Changes are made in the cached page, written through the file layer, and then copied into those
 * hashes. Compaction fills a temporary database, closes this one, swaps the files and opens again,
 * all under the one re-entrant lock.
 */
#include "sdbm/Sdbm.h"

#include "io/FileRaf.h"
#include "io/Raf.h"
#include "platform/Exception.h"
#include "sdbm/Hash.h"
#include "sdbm/SdbmException.h"
#include "util/FileUtil.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

namespace fs = std::filesystem;

namespace sdbm {

namespace {

// Each level of the walk uses one hash bit. With 31 bits the page mask is 2^31 - 1, the largest
// page number that an int32_t can hold.
constexpr int32_t MAX_DEPTH = 31;

std::string text(std::span<const uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// The span borrows the string's storage, so it holds only while s lives unchanged. The callers
// here pass it straight into a call and do not keep it.
std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::optional<std::string> textOf(const std::optional<Page::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return text(*bytes);
}

[[noreturn]] void tooDeep() { throw SdbmException("Page walk deeper than 31 levels"); }

// Used while cleaning up after failures: the error code is dropped so that it cannot replace the
// exception under way, and a file that does not exist is no error.
void removeQuietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
}

}  // namespace

// ---- enumerators

bool Sdbm::PageEnumerator::hasMoreElements() {
    platform::Synchronized sync(db_->lock_);
    try {
        // A last page cut short still counts. With 1024-byte pages and a file of 1500 bytes, page
        // 1 starts at 1024 and is offered, page 2 is not. The product is taken in 64 bits because
        // page number times page size can exceed 32.
        return static_cast<int64_t>(blkptr_) * db_->pageBlockSize_ < db_->pagRaf_->length();
    } catch (const platform::IOException&) {
        return false;
    }
}

std::shared_ptr<Page> Sdbm::PageEnumerator::nextElement() {
    platform::Synchronized sync(db_->lock_);
    if (!hasMoreElements()) throw platform::NoSuchElementException("PageEnumerator");
    std::shared_ptr<Page> result;
    if (db_->page_ && db_->page_->getBno() == blkptr_) {
        // The caller shares the cached object itself, not a copy, so a later put or remove on this
        // page shows in it.
        result = db_->page_;
    } else {
        // Starts as zeros because readLots leaves the bytes past the end of the file as they were.
        Page::Bytes buffer(static_cast<size_t>(db_->pageBlockSize_), 0);
        try {
            readLots(*db_->pagRaf_, static_cast<int64_t>(blkptr_) * db_->pageBlockSize_, buffer.data(),
                     db_->pageBlockSize_);
        } catch (const platform::IOException& e) {
            throw platform::NoSuchElementException(e.what());
        }
        result = std::make_shared<Page>(std::move(buffer));
        if (!result->isValid()) throw platform::NoSuchElementException("PageEnumerator");
        result->setBno(blkptr_);
    }
    // Moves on only after success: a page that fails to read or to validate stays the next one,
    // and another call meets it again.
    ++blkptr_;
    return result;
}

// Keeps one element fetched ahead, so hasMoreElements needs no file access. The element is a copy:
// a pair removed after it was fetched is still returned once.
Sdbm::Enumerator::Enumerator(Sdbm& db, bool keys) : db_(&db), keys_(keys), pages_(db) {
    platform::Synchronized sync(db_->lock_);
    fetch();
}

bool Sdbm::Enumerator::hasMoreElements() {
    platform::Synchronized sync(db_->lock_);
    return next_.has_value();
}

std::string Sdbm::Enumerator::nextElement() {
    platform::Synchronized sync(db_->lock_);
    if (!next_) throw platform::NoSuchElementException("Enumerator");
    std::string result = std::move(*next_);
    fetch();
    return result;
}

// Loops rather than stepping once because a page may have no pairs, in which case the next page is
// taken. When the pages run out, next_ stays empty, which marks the end.
void Sdbm::Enumerator::fetch() {
    next_.reset();
    while ((current_ && current_->hasMoreElements()) || pages_.hasMoreElements()) {
        if (current_ && current_->hasMoreElements()) {
            next_ = text(current_->nextElement());
            return;
        }
        auto page = pages_.nextElement();
        current_.emplace(*page, keys_);
    }
}

// ---- open and close

Sdbm::Sdbm(const fs::path& directory, const std::string& name, const std::string& mode, int32_t dirBlockSize,
           int32_t pageBlockSize, int32_t pairMax)
    : dirBlockSize_(dirBlockSize), pageBlockSize_(pageBlockSize), pairMax_(pairMax), mode_(mode) {
    // The mode and the sizes are checked before a file is touched, so a refused call creates
    // nothing.
    if (mode != "r" && mode != "rw") throw platform::IllegalArgumentException("Bad mode: " + mode);
    // Offsets are signed 16-bit and below P; an empty page must take a pair
    // of pairMax bytes with its two words and the count.
    if (dirBlockSize <= 0 || pageBlockSize > 32768 || pairMax < 1 ||
        static_cast<int64_t>(pairMax) + 6 > pageBlockSize)
        throw platform::IllegalArgumentException("Unusable database sizes: dir=" + std::to_string(dirBlockSize) +
                                                 ", page=" + std::to_string(pageBlockSize) +
                                                 ", pair=" + std::to_string(pairMax));
    dirFile_ = directory / (name + ".dir");
    pagFile_ = directory / (name + ".pag");
    open();
}

Sdbm::~Sdbm() { unmapPages(); }

// Runs from the constructor and again at the end of clean, so it resets the cached block, page,
// counts and hashes instead of relying on the member initialisers.
void Sdbm::open() {
    dirRaf_ = std::make_shared<io::FileRaf>(dirFile_, mode_);
    pagRaf_ = std::make_shared<io::FileRaf>(pagFile_, mode_);
    try {
        dirbuf_.assign(static_cast<size_t>(dirBlockSize_), 0);
        const int64_t dirLength = dirRaf_->length();
        // For an empty directory file the zeroed buffer already is block 0, so it is marked as
        // loaded. Otherwise -1 forces a read before the buffer is used.
        dirbno_ = dirLength == 0 ? 0 : -1;
        dirFirstByte_ = 0;
        hashIndex_.clear();
        // One bit per page tree node: a directory file of 4096 bytes gives 32768 bits. A length
        // whose product would overflow is capped instead.
        maxbno_ = dirLength > std::numeric_limits<int64_t>::max() / 8 ? std::numeric_limits<int64_t>::max()
                                                                       : 8 * dirLength;
        page_.reset();
        elementCount_ = 0;
        unmapPages();
        // A second, read-only descriptor serves the mapping alone. If it cannot be opened it stays
        // -1, nothing is mapped, and pages are read through pagRaf_.
        mapFd_ = ::open(pagFile_.c_str(), O_RDONLY | O_CLOEXEC);
        mapPages();
        dirMapFd_ = ::open(dirFile_.c_str(), O_RDONLY | O_CLOEXEC);
        mapDir();
        // Every page is looked at here anyway: its key hashes come at the
        // price of hashing its keys, not of a second read in the first lookup
        // that meets it. Pages wholly inside the view are taken where they
        // lie; the rest (a last page cut short, or every page when the file
        // could not be mapped) are read.
        const auto pageSize = static_cast<uint64_t>(pageBlockSize_);
        // Counts whole pages only: a view of 2500 bytes with 1024-byte pages gives 2, and the
        // enumerator below reads the cut third one. The cap keeps page numbers within int32_t.
        const uint64_t inView = std::min<uint64_t>(mapLength_ / pageSize, std::numeric_limits<int32_t>::max());
        std::vector<uint32_t> hashes;
        for (uint64_t bno = 0; bno < inView; ++bno) {
            const uint8_t* bytes = map_ + bno * pageSize;
            if (!Page::isValid(bytes, pageBlockSize_)) throw platform::NoSuchElementException("PageEnumerator");
            Page::keyHashes(bytes, pageBlockSize_, hashes);
            elementCount_ += static_cast<int64_t>(hashes.size());
            PageHashes& known = pageHashes(static_cast<int32_t>(bno));
            known.assign(hashes, bytes);
            known.known = true;
        }
        // Comes after the loop so that readPage finds the hashes of page 0 already known and need
        // not have them computed again.
        if (inView > 0) page_ = readPage(0);
        PageEnumerator pages(*this);
        pages.blkptr_ = static_cast<int32_t>(inView);
        while (pages.hasMoreElements()) {
            auto page = pages.nextElement();
            if (!page_) page_ = page;
            elementCount_ += page->size();
            PageHashes& known = pageHashes(page->getBno());
            known.assign(page->keyHashes(), page->bytes().data());
            known.known = true;
        }
    } catch (...) {
        // When the constructor is the caller, a throw means that the destructor will not run, so
        // the views and descriptors have to be released here.
        closeFiles();
        throw;
    }
}

namespace {

// Maps length bytes of the file read-only in place of what view showed.
void remap(int fd, int64_t length, const uint8_t*& view, size_t& viewLength) {
    // The old view goes before the new one is tried, so on every failure below the view is null
    // with length 0, which readers take as not mapped. Any span into the old view is invalid from
    // here on.
    if (view != nullptr) ::munmap(const_cast<uint8_t*>(view), viewLength);
    view = nullptr;
    viewLength = 0;
    if (fd < 0 || length <= 0 || static_cast<uint64_t>(length) > SIZE_MAX) return;
    void* mapped = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) return;
    view = static_cast<const uint8_t*>(mapped);
    viewLength = static_cast<size_t>(length);
}

// The descriptor of -1 makes remap only drop the view. Setting fd to -1 afterwards lets a second
// call, as from close and then the destructor, do nothing.
void unmap(int& fd, const uint8_t*& view, size_t& viewLength) {
    remap(-1, 0, view, viewLength);
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

void Sdbm::mapPages() {
    const int64_t length = pagRaf_->length();
    // A file shorter than one page has no whole page to look up in place, so it is left unmapped.
    remap(mapFd_, length < pageBlockSize_ ? 0 : length, map_, mapLength_);
}

void Sdbm::mapDir() { remap(dirMapFd_, dirRaf_->length(), dirMap_, dirMapLength_); }

void Sdbm::unmapPages() {
    unmap(mapFd_, map_, mapLength_);
    unmap(dirMapFd_, dirMap_, dirMapLength_);
}

// The page file is closed even when closing the directory file throws. The hashes go too, since
// the files may be different ones at the next open.
void Sdbm::closeFiles() {
    unmapPages();
    hashIndex_.clear();
    try {
        if (dirRaf_) dirRaf_->close();
    } catch (...) {
        if (pagRaf_) pagRaf_->close();
        throw;
    }
    if (pagRaf_) pagRaf_->close();
}

void Sdbm::close() {
    platform::Synchronized sync(lock_);
    closeFiles();
}

std::string Sdbm::toString() const {
    fs::path base = dirFile_;
    // Drops the .dir ending: a directory file /data/users.dir is shown as Sdbm[/data/users].
    base.replace_extension();
    return "Sdbm[" + base.string() + "]";
}

// ---- pages and the bitmap

void Sdbm::readLots(io::Raf& file, int64_t pos, uint8_t* buffer, int32_t length) {
    int32_t done = 0;
    while (done < length) {
        // One read may return fewer bytes than asked, hence the loop. A result of zero or less
        // ends it without an error and leaves the rest of the buffer untouched, so callers clear
        // the buffer first.
        const int32_t n = file.seekAndRead(pos + done, buffer, done, length - done);
        if (n <= 0) break;
        done += n;
    }
}

void Sdbm::readDirBlock(int64_t block) {
    // Zeroed first also for the walk: a directory file that ends inside a
    // block must not show bits of the block read before it.
    std::fill(dirbuf_.begin(), dirbuf_.end(), 0);
    // Marks the buffer as holding no block while it is being filled. If the read throws, the
    // half-filled buffer is not mistaken for a block later.
    dirbno_ = -1;
    readLots(*dirRaf_, block * dirBlockSize_, dirbuf_.data(), dirBlockSize_);
    dirbno_ = block;
    dirFirstByte_ = block * dirBlockSize_;
}

bool Sdbm::getdbit(int64_t bit) {
    // Every lookup walks up to 31 bits, mostly in the block at hand: no
    // division on that path.
    const int64_t byte = bit >> 3;
    // With 4096-byte blocks, bit 40000 is in byte 5000. If block 0 is loaded, at is 5000 and out
    // of range, so block 1 is read and at becomes 904.
    int64_t at = byte - dirFirstByte_;
    if (dirbno_ < 0 || at < 0 || at >= dirBlockSize_) {
        readDirBlock(byte / dirBlockSize_);
        at = byte - dirFirstByte_;
    }
    return (dirbuf_[static_cast<size_t>(at)] & (1 << (bit & 7))) != 0;
}

void Sdbm::PageHashes::assign(std::span<const uint32_t> hashes, const uint8_t* page) {
    count = static_cast<uint32_t>(hashes.size());
    uint32_t* toHashes = hashes_;
    uint16_t* toStarts = starts_;
    // Whether more is set decides which arrays hashes() and keyStarts() return. It must therefore
    // be cleared again when a page that once spilled has 28 pairs or fewer.
    if (hashes.size() > INLINE) {
        more = std::make_unique<Spill>();
        more->hashes = std::make_unique<uint32_t[]>(hashes.size());
        more->starts = std::make_unique<uint16_t[]>(hashes.size());
        toHashes = more->hashes.get();
        toStarts = more->starts.get();
    } else {
        more.reset();
    }
    std::copy(hashes.begin(), hashes.end(), toHashes);
    // Word 2i + 1, little-endian: where the key of pair i starts.
    for (size_t i = 0; i < hashes.size(); ++i)
        toStarts[i] = static_cast<uint16_t>(page[4 * i + 2] | (page[4 * i + 3] << 8));
}

// Page 10000 is slot 1808 of chunk 2. The outer vector holds pointers to the chunks, so a returned
// reference stays valid when the vector grows, until hashIndex_ is cleared. Entries of a new chunk
// start with known false.
Sdbm::PageHashes& Sdbm::pageHashes(int32_t bno) {
    const auto chunk = static_cast<size_t>(bno / HASH_CHUNK);
    if (chunk < hashIndex_.size() && hashIndex_[chunk]) return hashIndex_[chunk][static_cast<size_t>(bno % HASH_CHUNK)];
    if (chunk >= hashIndex_.size()) hashIndex_.resize(chunk + 1);
    hashIndex_[chunk] = std::make_unique<PageHashes[]>(HASH_CHUNK);
    return hashIndex_[chunk][static_cast<size_t>(bno % HASH_CHUNK)];
}

void Sdbm::setdbit(int64_t bit) {
    const int64_t block = bit / 8 / dirBlockSize_;
    // The whole block is written back below, so its other bits must be loaded before this one is
    // set.
    if (block != dirbno_) readDirBlock(block);
    dirbuf_[static_cast<size_t>((bit / 8) % dirBlockSize_)] |= static_cast<uint8_t>(1 << (bit % 8));
    // The limit rises to the end of the block, whose remaining bits are zeros from readDirBlock.
    // With 4096-byte blocks the first split sets bit 0 and raises the limit from 0 to 32768.
    if (bit >= maxbno_) maxbno_ = 8LL * dirBlockSize_ * (block + 1);
    dirRaf_->seekAndWrite(block * dirBlockSize_, dirbuf_.data(), 0, dirBlockSize_);
    // A write inside the mapped length shows in the shared view by itself. Only a block that
    // reaches past it needs a new mapping.
    if (static_cast<uint64_t>((block + 1) * dirBlockSize_) > dirMapLength_) mapDir();
}

std::shared_ptr<Page> Sdbm::getPage(int32_t hash) {
    // The walk is made even when the cached page turns out to be the one wanted, because makeRoom
    // depends on the curbit_ and hmask_ it sets.
    const int32_t bno = pageNumber(hash);
    if (page_ && page_->getBno() == bno) return page_;
    return readPage(bno);
}

// Node d has children 2d + 1 and 2d + 2, chosen by the next hash bit from the lowest up. For hash
// 6 with bits 0 and 1 set and bit 4 clear, d goes 0, 1, 4 and k ends at 2. The mask is then 3 and
// the page 6 & 3 = 2.
int32_t Sdbm::pageNumber(int32_t hash) {
    const auto h = static_cast<uint32_t>(hash);
    int64_t d = 0;
    int32_t k = 0;
    while (d < maxbno_) {
        // The bit test of getdbit, from the mapped file, or in line for the
        // block at hand.
        const int64_t byte = d >> 3;
        const int64_t at = byte - dirFirstByte_;
        const bool set = static_cast<uint64_t>(byte) < dirMapLength_
                             ? (dirMap_[static_cast<size_t>(byte)] & (1 << (d & 7))) != 0
                         : dirbno_ >= 0 && at >= 0 && at < dirBlockSize_
                             ? (dirbuf_[static_cast<size_t>(at)] & (1 << (d & 7))) != 0
                             : getdbit(d);
        if (!set) break;
        // Tested only after a set bit: a walk may end on a clear bit at depth 31, but may not go
        // below it.
        if (k >= MAX_DEPTH) tooDeep();
        d = ((h >> k) & 1u) != 0 ? 2 * d + 2 : 2 * d + 1;
        ++k;
    }
    curbit_ = d;
    hmask_ = (int64_t{1} << k) - 1;
    return static_cast<int32_t>(h & static_cast<uint32_t>(hmask_));
}

std::optional<std::span<const uint8_t>> Sdbm::lookup(std::span<const uint8_t> key) {
    checkKey(key);
    const int32_t hash = Hash::hash(key);
    const int32_t bno = pageNumber(hash);
    // The first byte after the page, in 64 bits: page 3 of 1024 bytes ends at 4096, and it can be
    // read in place when the view is at least that long.
    const auto end = static_cast<uint64_t>(bno + int64_t{1}) * static_cast<uint64_t>(pageBlockSize_);
    int32_t from = 0;
    int32_t to = 0;
    bool consistent = false;
    if (!(page_ && page_->getBno() == bno)) {
        // The file may have grown since it was mapped.
        if (end > mapLength_ && mapFd_ >= 0 && static_cast<int64_t>(end) <= pagRaf_->length()) mapPages();
        if (end <= mapLength_) {
            const uint8_t* page = map_ + (end - static_cast<uint64_t>(pageBlockSize_));
            const auto chunk = static_cast<size_t>(bno / HASH_CHUNK);
            PageHashes& known = chunk < hashIndex_.size() && hashIndex_[chunk]
                                    ? hashIndex_[chunk][static_cast<size_t>(bno % HASH_CHUNK)]
                                    : pageHashes(bno);
            // An entry is unknown when the page was not there at open, when its last write failed,
            // or when a lookup found it at odds with the page.
            if (!known.known) {
                // A page that fails the test has no pairs, as when it is read.
                std::vector<uint32_t> hashes;
                Page::keyHashes(page, pageBlockSize_, hashes);
                known.assign(hashes, page);
                known.known = true;
            }
            bool found = Page::findHashed(page, pageBlockSize_, known.hashes(), known.keyStarts(),
                                          static_cast<uint32_t>(hash), key, from, to, consistent);
            if (!consistent) {
                // The page itself decides this lookup through the plain search, and the entry is
                // rebuilt from the page the next time it is needed.
                known.known = false;
                found = Page::find(page, pageBlockSize_, key, from, to);
            }
            if (!found) return std::nullopt;
            return std::span<const uint8_t>(page + from, static_cast<size_t>(to - from));
        }
        // Reached when the view does not cover the page, for lack of a mapping or because the file
        // ends before it. The page read becomes the cached one.
        page_ = readPage(bno);
    }
    const uint8_t* page = page_->bytes().data();
    bool found = Page::findHashed(page, pageBlockSize_, page_->keyHashes(), {}, static_cast<uint32_t>(hash), key,
                                  from, to, consistent);
    if (!consistent) found = Page::find(page, pageBlockSize_, key, from, to);
    if (!found) return std::nullopt;
    return std::span<const uint8_t>(page + from, static_cast<size_t>(to - from));
}

std::shared_ptr<Page> Sdbm::readPage(int32_t bno) {
    Page::Bytes buffer(static_cast<size_t>(pageBlockSize_), 0);
    readLots(*pagRaf_, static_cast<int64_t>(bno) * pageBlockSize_, buffer.data(), pageBlockSize_);
    auto page = std::make_shared<Page>(std::move(buffer));
    // A page that fails the test is never interpreted; the next write of
    // this page replaces it.
    if (!page->isValid()) {
        page = std::make_shared<Page>(pageBlockSize_);
    } else {
        const PageHashes& known = pageHashes(bno);
        // The stored hashes are handed over only if their number matches the pairs in the page
        // just read, since they are matched to pairs by position.
        if (known.known && known.count == static_cast<uint32_t>(page->size()))
            page->adoptKeyHashes({known.hashes().begin(), known.hashes().end()});
    }
    page->setBno(bno);
    return page;
}

void Sdbm::writePage(const Page& page) {
    PageHashes& known = pageHashes(page.getBno());
    // Until the write is through, nobody knows what the file holds there.
    known.known = false;
    pagRaf_->seekAndWrite(static_cast<int64_t>(page.getBno()) * pageBlockSize_, page.bytes().data(), 0,
                          pageBlockSize_);
    // Not reached when the write throws. The entry then stays unknown, and a lookup in the view
    // hashes the page afresh.
    known.assign(page.keyHashes(), page.bytes().data());
    known.known = true;
}

// Expects page_, curbit_ and hmask_ from one walk for this hash. Going on with hash 6, page 2,
// mask 3 and bit 4: the split bit is 4 and the new page is 2 | 4 = 6. The hash has that bit, so
// page 2 is written and page 6 becomes the cached page. Bit 4 is set, and if room is still short
// the walk state moves to bit 10 and mask 7.
void Sdbm::makeRoom(int32_t need, int32_t hash) {
    const auto h = static_cast<uint32_t>(hash);
    for (int32_t attempt = 0; attempt < SPLTMAX; ++attempt) {
        // At mask 2^31 - 1 the split bit would be 2^31, which fits neither the int32_t passed to
        // split nor a page number.
        if (hmask_ >= (int64_t{1} << MAX_DEPTH) - 1) tooDeep();
        const int64_t splitBit = hmask_ + 1;
        auto fresh = std::make_shared<Page>(pageBlockSize_);
        page_->split(*fresh, static_cast<int32_t>(splitBit));
        fresh->setBno(static_cast<int32_t>((h & static_cast<uint32_t>(hmask_)) | static_cast<uint32_t>(splitBit)));
        const bool movesUp = (h & static_cast<uint32_t>(splitBit)) != 0;
        if (movesUp) {
            writePage(*page_);
            page_ = fresh;
        } else {
            writePage(*fresh);
        }
        setdbit(curbit_);
        // Returns with page_ changed but not yet written: putBytes adds its pair and then writes
        // the page once.
        if (page_->hasRoom(need)) return;
        curbit_ = movesUp ? 2 * curbit_ + 2 : 2 * curbit_ + 1;
        hmask_ |= splitBit;
        // The bitmap already shows this split, so the half kept in memory must be in the file
        // before the loop goes on or gives up. Without this write a refused put would lose its
        // pairs when the cached page is dropped.
        writePage(*page_);
    }
    throw SdbmException("AIEEEE! Cannot insert after SPLTMAX attempts");
}

// ---- key and value operations

void Sdbm::checkKey(std::span<const uint8_t> key) const {
    if (key.empty()) throw platform::IllegalArgumentException("key too small: " + std::to_string(key.size()));
}

void Sdbm::checkPair(std::span<const uint8_t> key, std::span<const uint8_t> value) const {
    checkKey(key);
    // The sum may equal the limit: with pairMax 1000, a key of 10 bytes takes a value of 990 but
    // not of 991. An empty value is accepted.
    if (static_cast<int64_t>(key.size()) + static_cast<int64_t>(value.size()) > pairMax_)
        throw SdbmException("Pair is too big for this database key=" + text(key) + ", value=" + text(value));
}

std::optional<Page::Bytes> Sdbm::putBytes(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    platform::Synchronized sync(lock_);
    checkPair(key, value);
    const int32_t hash = Hash::hash(key);
    const int64_t countBefore = elementCount_;
    try {
        page_ = getPage(hash);
        // The old pair is taken out before room is tested, so the bytes it frees count for the new
        // one. So far this changes only the page in memory.
        std::optional<Page::Bytes> removed = page_->remove(key);
        if (removed) --elementCount_;
        const auto need = static_cast<int32_t>(key.size() + value.size());
        if (!page_->hasRoom(need)) {
            try {
                makeRoom(need, hash);
            } catch (const SdbmException&) {
                // Splits only take pairs out of the key's page, so the old
                // pair, which fitted before them, fits again: a refused put
                // keeps it.
                if (removed) {
                    page_->put(key, *removed);
                    ++elementCount_;
                    writePage(*page_);
                }
                throw;
            }
        }
        page_->put(key, value);
        ++elementCount_;
        writePage(*page_);
        return removed;
    } catch (...) {
        // A refused put passes here as well. Its old pair is back in the file by then, so the
        // count from before is right for it too.
        dropAfterFailure(countBefore);
        throw;
    }
}

void Sdbm::dropAfterFailure(int64_t countBefore) {
    // A write that failed leaves the file behind the cached page: forget the
    // page, so that what is read next is what the file holds.
    page_.reset();
    elementCount_ = countBefore;
}

std::optional<Page::Bytes> Sdbm::getBytes(std::span<const uint8_t> key) {
    platform::Synchronized sync(lock_);
    // The span points into the cached page or the view, and a later operation can change or
    // replace either. The bytes are therefore copied while the lock is held.
    const auto value = lookup(key);
    if (!value) return std::nullopt;
    return Page::Bytes(value->begin(), value->end());
}

bool Sdbm::containsKeyBytes(std::span<const uint8_t> key) {
    platform::Synchronized sync(lock_);
    return lookup(key).has_value();
}

std::optional<Page::Bytes> Sdbm::removeBytes(std::span<const uint8_t> key) {
    platform::Synchronized sync(lock_);
    checkKey(key);
    const int64_t countBefore = elementCount_;
    try {
        page_ = getPage(Hash::hash(key));
        // Removal does not join pages or clear bitmap bits: an emptied page keeps its place until
        // clean rebuilds the files.
        std::optional<Page::Bytes> removed = page_->remove(key);
        if (removed) --elementCount_;
        writePage(*page_);
        return removed;
    } catch (...) {
        dropAfterFailure(countBefore);
        throw;
    }
}

std::optional<std::string> Sdbm::put(const std::string& key, const std::string& value) {
    return textOf(putBytes(bytesOf(key), bytesOf(value)));
}

std::optional<std::string> Sdbm::get(const std::string& key) {
    // The text straight from the page, without a byte copy between.
    platform::Synchronized sync(lock_);
    const auto value = lookup(bytesOf(key));
    if (!value) return std::nullopt;
    return text(*value);
}

bool Sdbm::containsKey(const std::string& key) { return containsKeyBytes(bytesOf(key)); }

std::optional<std::string> Sdbm::remove(const std::string& key) { return textOf(removeBytes(bytesOf(key))); }

int32_t Sdbm::size() {
    platform::Synchronized sync(lock_);
    return static_cast<int32_t>(std::clamp<int64_t>(elementCount_, 0, std::numeric_limits<int32_t>::max()));
}

Sdbm::PageEnumerator Sdbm::pages() { return PageEnumerator(*this); }

Sdbm::Enumerator Sdbm::keys() { return Enumerator(*this, true); }

std::mt19937& Sdbm::random() {
    if (!rand_) {
        const auto now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        // The generator uses 32 bits of seed, so the upper half of the clock value is folded into
        // the lower. It is made on first use, with the caller holding the lock.
        rand_.emplace(static_cast<std::mt19937::result_type>(now ^ (now >> 32) ^ std::random_device{}()));
    }
    return *rand_;
}

std::set<std::string> Sdbm::randomKeySetClone(int32_t n) {
    if (n < 0) throw platform::IllegalArgumentException("n must be >= 0: " + std::to_string(n));
    platform::Synchronized sync(lock_);
    auto& rng = random();
    std::set<std::string> result;
    int64_t attempts = 0;
    bool cleaned = false;
    std::uniform_int_distribution<uint32_t> anyHash;
    // A key drawn twice leaves the set as it was, so drawing goes on until the set holds n keys or
    // as many as the database counts.
    while (static_cast<int64_t>(result.size()) < elementCount_ && static_cast<int64_t>(result.size()) < n) {
        const int64_t wanted = std::min<int64_t>(elementCount_, n);
        std::shared_ptr<Page> page;
        do {
            // The draws are counted over the whole call, so this is met at most once for a steady
            // count. With n = 10 and 100 pairs, the database is compacted after 20 draws, and the
            // bound below ends the drawing after more than 66196.
            if (attempts != 0 && attempts == 2 * std::min<int64_t>(elementCount_, n)) {
                clean();
                cleaned = true;
            }
            // After compaction every pair is reachable by its own hash, so
            // draws find them; this bound only ends a run of bad luck over a
            // very deep, sparse database, taking the rest in file order.
            if (cleaned && attempts > 2 * wanted + 64 * (wanted + 1024)) {
                Enumerator all(*this, true);
                while (all.hasMoreElements() && static_cast<int64_t>(result.size()) < n)
                    result.insert(all.nextElement());
                return result;
            }
            // A random hash reaches a page at depth 2 in one draw of 4, but one at depth 5 in one
            // of 32. Empty pages are drawn again.
            page = getPage(static_cast<int32_t>(anyHash(rng)));
            ++attempts;
        } while (page->size() == 0);
        std::uniform_int_distribution<int32_t> pick(0, page->size() - 1);
        result.insert(text(page->getKeyAt(pick(rng))));
    }
    return result;
}

// ---- compaction

void Sdbm::clean() {
    platform::Synchronized sync(lock_);
    if (mode_ != "rw") throw platform::IOException("This file is opened Read only");
    auto& rng = random();
    std::uniform_int_distribution<int32_t> pick(0, std::numeric_limits<int32_t>::max() - 1);
    // The temporary files go in the same directory, and so on the same file system, as renames and
    // hard links need. Making the path absolute gives a parent even for a bare file name.
    const fs::path dir = fs::absolute(dirFile_).parent_path();
    std::string name;
    fs::path tmpDir;
    fs::path tmpPag;
    // A left-over database of the same name would be merged in: take a name
    // that is free.
    do {
        name = "sdbmtmp" + std::to_string(pick(rng));
        tmpDir = dir / (name + ".dir");
        tmpPag = dir / (name + ".pag");
    } while (fs::exists(tmpDir) || fs::exists(tmpPag));

    try {
        Sdbm tmp(dir, name, "rw", dirBlockSize_, pageBlockSize_, pairMax_);
        PageEnumerator pages(*this);
        while (pages.hasMoreElements()) {
            const auto page = pages.nextElement();
            // putBytes hashes each key anew, so a pair lands on the page where a walk will find
            // it, and the new files have only the splits that these pairs need.
            for (int32_t i = 0; i < page->size(); ++i) tmp.putBytes(page->getKeyAt(i), page->getElementAt(i));
        }
        // Closed explicitly so that a failure to close is caught below and stops the exchange
        // before the database's own files are touched.
        tmp.close();
    } catch (...) {
        removeQuietly(tmpDir);
        removeQuietly(tmpPag);
        throw;
    }

    // A failure is held back instead of thrown at once, because the temporary files must be
    // removed and the database opened again first.
    std::exception_ptr failure;
    bool together = true;
    try {
        closeFiles();
        together = replaceFiles(tmpDir, tmpPag, failure);
    } catch (...) {
        // If closing throws, nothing has been replaced and together is still true, so the old
        // files are opened again below.
        failure = std::current_exception();
    }
    removeQuietly(tmpDir);
    removeQuietly(tmpPag);
    if (!together) {
        // With the files closed, a page left in the cache could still answer lookups, so it is
        // dropped.
        page_.reset();
        std::rethrow_exception(failure);
    }
    // Old or new, the two files on disk belong together: open them again.
    open();
    if (failure) std::rethrow_exception(failure);
}

void Sdbm::renameFile(const fs::path& from, const fs::path& to) { util::FileUtil::renameDurably(from, to); }

// True with no failure means that both new files are in place, true with a failure that both old
// ones are. False means that a new bitmap lies over old pages.
bool Sdbm::replaceFiles(const fs::path& tmpDir, const fs::path& tmpPag, std::exception_ptr& failure) {
    // The old files stay reachable under a second name until both new ones
    // are in place, so that a failure in between can put them back.
    const fs::path oldDir = tmpDir.string() + ".old";
    const fs::path oldPag = tmpPag.string() + ".old";
    auto keep = [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        // Where hard links are not possible the file is copied instead, and the copy is synced
        // because it may be the only way back.
        if (ec) {
            fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
            if (ec) throw platform::IOException("Unable to keep " + from.string() + ": " + ec.message());
            util::FileUtil::syncFile(to);
        }
    };
    try {
        keep(dirFile_, oldDir);
        keep(pagFile_, oldPag);
        renameFile(tmpDir, dirFile_);
    } catch (...) {
        // Nothing was replaced.
        removeQuietly(oldDir);
        removeQuietly(oldPag);
        failure = std::current_exception();
        return true;
    }
    try {
        renameFile(tmpPag, pagFile_);
    } catch (...) {
        failure = std::current_exception();
        try {
            // The page file was not replaced, so moving the old bitmap back is enough to make the
            // pair match again.
            renameFile(oldDir, dirFile_);
        } catch (...) {
            // The new bitmap lies over the old pages: keep the old bitmap
            // where it is for whoever puts it back, and leave the database
            // closed.
            failure = std::make_exception_ptr(platform::IOException(
                "Compaction failed half-way; the old " + dirFile_.string() + " is kept as " + oldDir.string() +
                " and must be put back before the database is opened again: " +
                platform::describe(std::current_exception())));
            removeQuietly(oldPag);
            return false;
        }
        removeQuietly(oldPag);
        return true;
    }
    // The new files have taken over both names, so the second names are the last hold on the old
    // data and can go.
    removeQuietly(oldDir);
    removeQuietly(oldPag);
    return true;
}

}  // namespace sdbm
