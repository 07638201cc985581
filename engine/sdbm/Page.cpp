/*
 * Keeps key and value pairs in one block of bytes, with offset words growing up from the front and
 * pair bytes growing down from the end. Members of a page object follow its offsets as they stand,
 * while the static searches over raw bytes check each offset before using it. Changes to the
 * offset words go through setIno, which marks the cached key hashes stale; put and remove then
 * mend the cache by one entry, and split rebuilds both pages through put. Pair i owns words 2i+1
 * and 2i+2, and most of the index arithmetic follows from that.
 */
#include "sdbm/Page.h"

#include "platform/Exception.h"
#include "sdbm/Hash.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sdbm {

// The page is copied once, so later changes to the original do not show. Copies of an enumerator
// share that page but keep their own position. The first element is fetched at once, which lets
// hasMoreElements just test next_.
Page::Enumerator::Enumerator(const Page& page, bool keys) : page_(std::make_shared<const Page>(page)), keys_(keys) {
    fetch();
}

Page::Bytes Page::Enumerator::nextElement() {
    if (!next_) throw platform::NoSuchElementException("Enumerator");
    Bytes result = std::move(*next_);
    fetch();
    return result;
}

// index_ is already one past the pair held in next_.
void Page::Enumerator::fetch() {
    if (index_ < page_->size()) {
        next_ = keys_ ? page_->getKeyAt(index_) : page_->getElementAt(index_);
        ++index_;
    } else {
        next_.reset();
    }
}

// A zeroed page has a count of 0, so its empty hash list is already correct. A negative size is
// taken as 0.
Page::Page(int32_t pageSize) : pag_(static_cast<size_t>(std::max(pageSize, 0)), 0), hashesKnown_(true) {}

Page::Page(Bytes bytes) : pag_(std::move(bytes)) {}

// A length of zero or less counts as equal without calling memcmp, whose pointers must not be null
// even for no bytes, as an empty span's may be.
bool Page::byteArraysEqual(const uint8_t* a, int32_t aStart, const uint8_t* b, int32_t bStart, int32_t len) {
    return len <= 0 || std::memcmp(a + aStart, b + bStart, static_cast<size_t>(len)) == 0;
}

void Page::clearByteArray(Bytes& bytes) { std::fill(bytes.begin(), bytes.end(), 0); }

// Both bytes of the word must lie in the page: with 8192 bytes, words 0 to 4095 exist and 4096
// throws.
int16_t Page::getIno(int32_t i) const {
    if (i < 0 || static_cast<size_t>(i) * 2 + 1 >= pag_.size())
        throw platform::IndexOutOfBoundsException(std::to_string(i));
    return static_cast<int16_t>(static_cast<uint16_t>(pag_[2 * i] | (pag_[2 * i + 1] << 8)));
}

void Page::setIno(int32_t i, int16_t v) {
    if (i < 0 || static_cast<size_t>(i) * 2 + 1 >= pag_.size())
        throw platform::IndexOutOfBoundsException(std::to_string(i));
    const auto u = static_cast<uint16_t>(v);
    pag_[2 * i] = static_cast<uint8_t>(u & 0xFF);
    pag_[2 * i + 1] = static_cast<uint8_t>(u >> 8);
    // Any changed word can move the bounds of a key, so callers that know the new hashes must save
    // the flag before and restore it after.
    hashesKnown_ = false;
}

// With a count of 4, word 4 is the value start of pair 1, the last and so the lowest pair.
int32_t Page::lowest() const {
    const int32_t c = count();
    return c > 0 ? getIno(c) : getPageSize();
}

// Word 2i is the value start of pair i-1, which lies directly above this key.
int32_t Page::keyEnd(int32_t i) const { return i == 0 ? getPageSize() : getIno(2 * i); }

// With two pairs the count is 4, so words 0 to 4 take 10 bytes; if the lowest pair byte is 8000,
// 7990 bytes are free.
int32_t Page::freeBytes() const { return lowest() - 2 * (count() + 1); }

// The extra 4 bytes are the pair's two offset words. The sum is 64-bit so that a huge need cannot
// overflow.
bool Page::hasRoom(int32_t need) const {
    return static_cast<int64_t>(freeBytes()) >= static_cast<int64_t>(need) + 4;
}

namespace {

// Reads like getIno but without a bounds check, so the caller must first know that the word lies
// in the page.
int32_t wordAt(const uint8_t* page, int32_t i) {
    return static_cast<int16_t>(static_cast<uint16_t>(page[2 * i] | (page[2 * i + 1] << 8)));
}

}  // namespace

bool Page::isValid() const { return isValid(pag_.data(), getPageSize()); }

bool Page::isValid(const uint8_t* page, int32_t p) {
    if (p < 2) return false;
    const int32_t c = wordAt(page, 0);
    if (c < 0 || c > p / 2) return false;
    // Beyond the classic test: the count must be even (it counts two words a
    // pair), the offset words must fit in the page, and no pair may start
    // inside the offset area. Without these, a scribbled page sends every
    // later read or move outside the page.
    if (c % 2 != 0 || 2 * (c + 1) > p) return false;
    const int32_t offsetEnd = 2 * (c + 1);
    // bound is the lowest byte of the pairs seen so far, which is where the next key must end. In
    // a page of 8192 bytes, a 3-byte key at 8189 and a 5-byte value at 8184 pass and lower it to
    // 8184.
    int32_t bound = p;
    for (int32_t i = 0; i < c / 2; ++i) {
        const int32_t key = wordAt(page, 2 * i + 1);
        const int32_t value = wordAt(page, 2 * i + 2);
        if (key > bound || value > bound || value > key) return false;
        // The value is the lower of the two, so this keeps the key out of the offset words as
        // well.
        if (value < offsetEnd) return false;
        bound = value;
    }
    return true;
}

bool Page::find(const uint8_t* page, int32_t p, std::span<const uint8_t> key, int32_t& valueStart,
                int32_t& valueEnd) {
    // The validity test and the search in one pass: every pair's offsets are
    // checked before its bytes are looked at, and a page that turns out
    // invalid further on holds nothing, as when it is read.
    if (p < 2) return false;
    const int32_t c = wordAt(page, 0);
    if (c < 0 || c > p / 2 || c % 2 != 0 || 2 * (c + 1) > p) return false;
    const int32_t offsetEnd = 2 * (c + 1);
    const auto length = static_cast<int64_t>(key.size());
    bool found = false;
    int32_t bound = p;
    for (int32_t i = 0; i < c / 2; ++i) {
        const int32_t start = wordAt(page, 2 * i + 1);
        const int32_t value = wordAt(page, 2 * i + 2);
        if (start > bound || value > bound || value > start || value < offsetEnd) return false;
        // The lengths are compared in 64 bits first, so the narrowing cast is reached only with a
        // length that fits in the page.
        if (!found && bound - start == length &&
            byteArraysEqual(page, start, key.data(), 0, static_cast<int32_t>(length))) {
            valueStart = value;
            valueEnd = start;
            // The loop goes on after a match because a bad offset further down must still give
            // false. The output positions therefore mean something only when the result is true.
            found = true;
        }
        bound = value;
    }
    return found;
}

void Page::keyHashes(const uint8_t* page, int32_t p, std::vector<uint32_t>& out) {
    // Cleared before the test, so an invalid page leaves no hashes of an earlier page behind.
    out.clear();
    if (!isValid(page, p)) return;
    const int32_t pairs = wordAt(page, 0) / 2;
    out.reserve(static_cast<size_t>(pairs));
    int32_t end = p;
    for (int32_t i = 0; i < pairs; ++i) {
        const int32_t start = wordAt(page, 2 * i + 1);
        out.push_back(static_cast<uint32_t>(
            Hash::hash(std::span<const uint8_t>(page + start, static_cast<size_t>(end - start)))));
        // The next key ends where this value starts.
        end = wordAt(page, 2 * i + 2);
    }
}

// Computes the hashes at most once between changes. The reference leads to the cache itself, so
// its contents change with the page.
const std::vector<uint32_t>& Page::keyHashes() const {
    if (!hashesKnown_) {
        keyHashes(pag_.data(), getPageSize(), hashes_);
        hashesKnown_ = true;
    }
    return hashes_;
}

// Nothing is checked here: the list must hold one hash per pair in pair order, because remove
// erases from it by pair index.
void Page::adoptKeyHashes(std::vector<uint32_t> hashes) const {
    hashes_ = std::move(hashes);
    hashesKnown_ = true;
}

bool Page::findHashed(const uint8_t* page, int32_t p, std::span<const uint32_t> hashes,
                      std::span<const uint16_t> keyStarts, uint32_t hash, std::span<const uint8_t> key,
                      int32_t& valueStart, int32_t& valueEnd, bool& consistent) {
    // A key whose hash no pair has is not there: the page itself need not be
    // looked at. Every offset followed is checked against the page first, so
    // bytes that changed under the hashes are noticed instead of read out of
    // bounds.
    consistent = true;
    const auto first = std::find(hashes.begin(), hashes.end(), hash);
    if (first == hashes.end()) return false;
    const auto firstIndex = static_cast<size_t>(first - hashes.begin());
    if (firstIndex < keyStarts.size() && keyStarts[firstIndex] < p) {
        // Only a hint for the memory system: nothing is read from there
        // before the offset words have been checked.
        const int32_t at = keyStarts[firstIndex];
        // Covers the 256 bytes below the key, where its value lies, and the key itself in 64-byte
        // steps, clamped to the page. A 20-byte key at 8000 gives 7744, 7808, 7872, 7936 and 8000.
        for (int32_t line = std::max(at - 256, 0); line < std::min<int64_t>(at + static_cast<int64_t>(key.size()), p);
             line += 64)
            __builtin_prefetch(page + line);
    }
    // From here an early return reports that the hashes do not fit the page; only a match or a
    // completed scan sets this back to true.
    consistent = false;
    if (p < 2) return false;
    const int32_t c = wordAt(page, 0);
    if (c < 0 || c % 2 != 0 || static_cast<size_t>(c / 2) != hashes.size() || 2 * (c + 1) > p) return false;
    const int32_t offsetEnd = 2 * (c + 1);
    const auto length = static_cast<int64_t>(key.size());
    const auto pairs = static_cast<int32_t>(hashes.size());
    for (int32_t i = 0; i < pairs; ++i) {
        // Different keys can share a hash, so the scan goes on past a pair whose bytes turn out to
        // differ.
        if (hashes[static_cast<size_t>(i)] != hash) continue;
        const int32_t end = i == 0 ? p : wordAt(page, 2 * i);
        const int32_t start = wordAt(page, 2 * i + 1);
        const int32_t value = wordAt(page, 2 * i + 2);
        if (end > p || start > end || value > start || value < offsetEnd) return false;
        if (static_cast<size_t>(i) < keyStarts.size() && keyStarts[static_cast<size_t>(i)] != start) return false;
        // The value lies just below the key: fetch it while the key is
        // compared.
        for (int32_t at = value; at < start; at += 64) __builtin_prefetch(page + at);
        if (end - start == length && byteArraysEqual(page, start, key.data(), 0, static_cast<int32_t>(length))) {
            valueStart = value;
            valueEnd = start;
            consistent = true;
            return true;
        }
    }
    consistent = true;
    return false;
}

void Page::checkIndex(int32_t i) const {
    if (i < 0 || i >= size()) throw platform::IndexOutOfBoundsException(std::to_string(i));
}

Page::Bytes Page::getKeyAt(int32_t i) const {
    checkIndex(i);
    const int32_t start = getIno(2 * i + 1);
    return Bytes(pag_.begin() + start, pag_.begin() + keyEnd(i));
}

Page::Bytes Page::getElementAt(int32_t i) const {
    checkIndex(i);
    const int32_t start = getIno(2 * i + 2);
    return Bytes(pag_.begin() + start, pag_.begin() + getIno(2 * i + 1));
}

// Returns a pair index, while indexOfValue returns a word number: pair 3 is word 7.
int32_t Page::find(std::span<const uint8_t> key) const {
    const int32_t pairs = size();
    const auto length = static_cast<int64_t>(key.size());
    for (int32_t i = 0; i < pairs; ++i) {
        const int32_t start = getIno(2 * i + 1);
        if (keyEnd(i) - start == length &&
            byteArraysEqual(pag_.data(), start, key.data(), 0, static_cast<int32_t>(length)))
            return i;
    }
    return -1;
}

int32_t Page::indexOfValue(std::span<const uint8_t> key) const {
    const int32_t i = find(key);
    return i < 0 ? -1 : 2 * i + 1;
}

void Page::put(std::span<const uint8_t> key, std::span<const uint8_t> value) {
    // Removed first, so that the space of the old pair counts as free for the new one.
    remove(key);
    // Saved after remove, which preserves the flag, and before the setIno calls below, which clear
    // it.
    const bool known = hashesKnown_;
    const int64_t need = static_cast<int64_t>(key.size()) + static_cast<int64_t>(value.size());
    if (freeBytes() < need + 4)
        throw platform::IllegalStateException(
            "Not enough room for : key=" + std::string(key.begin(), key.end()) +
            ",val=" + std::string(value.begin(), value.end()));
    const int32_t c = count();
    // Example: in an empty page of 8192 bytes a 3-byte key goes to 8189 and a 5-byte value to
    // 8184; words 1 and 2 record these and the count becomes 2.
    const int32_t keyStart = lowest() - static_cast<int32_t>(key.size());
    if (!key.empty()) std::memcpy(pag_.data() + keyStart, key.data(), key.size());
    setIno(c + 1, static_cast<int16_t>(keyStart));
    const int32_t valueStart = keyStart - static_cast<int32_t>(value.size());
    if (!value.empty()) std::memcpy(pag_.data() + valueStart, value.data(), value.size());
    setIno(c + 2, static_cast<int16_t>(valueStart));
    setIno(0, static_cast<int16_t>(c + 2));
    if (known) {
        hashes_.push_back(static_cast<uint32_t>(Hash::hash(key)));
        hashesKnown_ = true;
    }
}

std::optional<Page::Bytes> Page::remove(std::span<const uint8_t> key) {
    const int32_t c = count();
    if (c == 0) return std::nullopt;
    const int32_t i = find(key);
    if (i < 0) return std::nullopt;
    // Copied before the move below can overwrite it.
    Bytes removed = getElementAt(i);
    const bool known = hashesKnown_;
    // The last pair has nothing beneath it, so lowering the count is enough; its old bytes stay in
    // what is now free space.
    if (2 * i + 2 < c) {
        const int32_t valueStart = getIno(2 * i + 2);
        const int32_t gap = keyEnd(i) - valueStart;
        const int32_t low = lowest();
        // Shifts all later pairs up by the size of the removed one; the ranges can overlap, hence
        // memmove.
        std::memmove(pag_.data() + low + gap, pag_.data() + low, static_cast<size_t>(valueStart - low));
        // Each later pair's words move down two places and grow by the gap. With pairs at
        // 8189/8184 and 8180/8170 in 8192 bytes, removing the first gives a gap of 8 and leaves
        // 8188/8178.
        for (int32_t j = 2 * i + 1; j <= c - 2; ++j) setIno(j, static_cast<int16_t>(getIno(j + 2) + gap));
    }
    setIno(0, static_cast<int16_t>(c - 2));
    if (known) {
        // The hash list runs parallel to the pairs, so the same index goes.
        hashes_.erase(hashes_.begin() + i);
        hashesKnown_ = true;
    }
    return removed;
}

void Page::split(Page& other, int32_t splitBit) {
    // Both pages are rebuilt from scratch, so the pairs must be read from a copy.
    const Page copy(pag_);
    clearByteArray(pag_);
    hashes_.clear();
    hashesKnown_ = true;
    // other takes on this page's size, whatever its own was; neither page number is touched.
    other.pag_.assign(pag_.size(), 0);
    other.hashes_.clear();
    other.hashesKnown_ = true;
    const int32_t pairs = copy.size();
    for (int32_t i = 0; i < pairs; ++i) {
        const Bytes key = copy.getKeyAt(i);
        const Bytes value = copy.getElementAt(i);
        // With splitBit 4, a key hash of 6 goes to other and a hash of 9 stays. Each side gets a
        // subset of pairs that fitted one page of this size, so put has room for them.
        if ((Hash::hash(key) & splitBit) != 0)
            other.put(key, value);
        else
            put(key, value);
    }
}

}  // namespace sdbm
