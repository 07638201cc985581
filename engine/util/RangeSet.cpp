#include "util/RangeSet.h"

#include "platform/Exception.h"
#include "platform/InputStream.h"
#include "platform/OutputStream.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <ranges>
#include <utility>
#include <vector>

namespace util {

// Compile-time checks that the range-for iterator, whose operator* builds a Range by value, meets
// the standard concepts.
static_assert(std::input_iterator<RangeSet::const_iterator>);
static_assert(std::ranges::input_range<const RangeSet>);

namespace {

constexpr size_t MIN_GROWTH_SLOTS = 16;
// A stored set needs 2 slots per range; beyond this the slot count would not
// fit the 32-bit counts the stored form is made of, so only a corrupt file
// claims more.
constexpr int32_t MAX_STORED_RANGES = INT32_MAX / 2;
// Endpoints converted per step of the stored form; reading in steps also
// keeps a corrupt count from allocating far more than the stream holds.
constexpr size_t CHUNK_SLOTS = 8192;
// clearAndTrim keeps room for 4 ranges.
constexpr size_t TRIMMED_SLOTS = 8;

// The slots are left uninitialised, so a caller must fill them before rangeCount_ covers them.
// Zero slots give null, which lets an empty set own no storage.
std::shared_ptr<int64_t[]> allocateSlots(size_t slots) {
    if (slots == 0) return nullptr;
    return std::make_shared_for_overwrite<int64_t[]>(slots);
}

// Most significant byte first: 258 ends in the bytes 1, 2. Working unsigned keeps the bit pattern
// of negative values.
void putInt64(uint8_t* p, int64_t v) {
    uint64_t u = static_cast<uint64_t>(v);
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(u);
        u >>= 8;
    }
}

// The inverse of putInt64(); collecting the bits unsigned avoids shifting into a sign bit.
int64_t getInt64(const uint8_t* p) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
    return static_cast<int64_t>(u);
}

void readFully(platform::InputStream& in, uint8_t* buf, size_t len) {
    size_t done = 0;
    while (done < len) {
        // One read may deliver fewer bytes than asked for, so the offset advances by what came. A
        // negative count is taken as the end of the stream, an error here because the caller needs
        // the full length.
        int32_t got = in.read(buf, static_cast<int32_t>(done), static_cast<int32_t>(len - done));
        if (got < 0) throw platform::EOFException();
        done += static_cast<size_t>(got);
    }
}

}  // namespace

// ---- construction and assignment ----

// No storage until the first range: most sets made on a request's way (the
// asked ranges, the ranges to schedule) hold one range or none, and many
// are only assigned over. The first range takes room for DEFAULT_CAPACITY.
RangeSet::RangeSet() = default;

RangeSet::RangeSet(const Range& range) : RangeSet() { add(range); }

// Copies the endpoints into storage of the same capacity. An empty source gives a set without
// storage, however much room the source holds.
RangeSet::RangeSet(const RangeSet& other)
    : rangeCount_(other.rangeCount_),
      ranges_(other.rangeCount_ > 0 ? allocateSlots(other.slots_) : nullptr),
      slots_(other.rangeCount_ > 0 ? other.slots_ : 0),
      posInf_(other.posInf_),
      negInf_(other.negInf_) {
    if (rangeCount_ > 0) std::memcpy(data(), other.data(), 2 * rangeCount_ * sizeof(int64_t));
}

// Takes over the array and leaves the source empty; its counter is bumped so that iterators over
// it fail at their next check.
RangeSet::RangeSet(RangeSet&& other) noexcept
    : rangeCount_(std::exchange(other.rangeCount_, 0)),
      ranges_(std::move(other.ranges_)),
      slots_(std::exchange(other.slots_, 0)),
      posInf_(std::exchange(other.posInf_, false)),
      negInf_(std::exchange(other.negInf_, false)) {
    other.bumpModCount();
}

RangeSet& RangeSet::operator=(const RangeSet& other) {
    if (this != &other) {
        // The copy is complete before this set is touched, so a failed allocation leaves it as it
        // was.
        RangeSet copy(other);
        *this = std::move(copy);
    }
    return *this;
}

RangeSet& RangeSet::operator=(RangeSet&& other) noexcept {
    if (this != &other) {
        rangeCount_ = std::exchange(other.rangeCount_, 0);
        ranges_ = std::move(other.ranges_);
        slots_ = std::exchange(other.slots_, 0);
        posInf_ = std::exchange(other.posInf_, false);
        negInf_ = std::exchange(other.negInf_, false);
        // Both sets changed their contents, so iterators over either one must notice.
        bumpModCount();
        other.bumpModCount();
    }
    return *this;
}

// ---- storage ----

void RangeSet::bumpModCount() {
    // Wraps instead of overflowing; only inequality matters to the iterators.
    uint32_t next = static_cast<uint32_t>(modCount_.load(std::memory_order_relaxed)) + 1u;
    modCount_.store(static_cast<int32_t>(next), std::memory_order_release);
}

// Counts in ranges, while slots_ counts endpoints, two per range. The array may be replaced, so a
// pointer taken from data() must be fetched again after this call.
void RangeSet::ensureRanges(int64_t needed) {
    if (static_cast<size_t>(2 * needed) <= slots_) return;
    if (needed > INT32_MAX) throw platform::IllegalStateException("RangeSet cannot hold more ranges");
    // Fresh storage rather than growing in place, so that a set this one
    // was aliased with keeps its own view.
    size_t slots = std::max(MIN_GROWTH_SLOTS, 2 * slots_);
    // Doubling is usually enough: a ninth range needs 18 slots, and 16 become 32.
    slots = std::max(slots, static_cast<size_t>(2 * needed));
    auto fresh = allocateSlots(slots);
    if (rangeCount_ > 0) std::memcpy(fresh.get(), data(), 2 * rangeCount_ * sizeof(int64_t));
    ranges_ = std::move(fresh);
    slots_ = slots;
}

// Moves the ranges behind the dropped ones down and keeps the capacity. A count of zero does
// nothing, which add() and remove() rely on when they only adjusted endpoints.
void RangeSet::eraseRanges(int64_t from, int64_t count) {
    if (count <= 0) return;
    int64_t* d = data();
    int64_t tail = rangeCount_ - (from + count);
    if (tail > 0) std::memmove(d + 2 * from, d + 2 * (from + count), 2 * tail * sizeof(int64_t));
    rangeCount_ -= static_cast<int32_t>(count);
}

// Returns the slot of v, or -(insertion slot) - 1 when v is no endpoint. For {0-9, 20-29} the
// slots hold 0, 9, 20, 29, so 5 gives -2 and 15 gives -3. A range of one position has the same
// value in both slots and either may be found; halving the slot gives the same range. An empty set
// gives -1 without reading a slot.
int64_t RangeSet::binarySearch(int64_t v) const {
    const int64_t* d = data();
    int64_t lo = 0;
    int64_t hi = 2 * static_cast<int64_t>(rangeCount_) - 1;
    while (lo <= hi) {
        int64_t mid = (lo + hi) / 2;
        int64_t e = d[mid];
        if (v == e) return mid;
        if (v < e)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -lo - 1;
}

// Slot of v or else of the next larger endpoint; 2 * rangeCount_ when all endpoints are smaller.
int64_t RangeSet::getMinPos(int64_t v) const {
    int64_t i = binarySearch(v);
    return i >= 0 ? i : -i - 1;
}

// Slot of v or else of the next smaller endpoint; -1 when all endpoints are larger.
int64_t RangeSet::getMaxPos(int64_t v) const {
    int64_t i = binarySearch(v);
    return i >= 0 ? i : -i - 2;
}

Range RangeSet::rangeAt(int64_t i) const {
    const int64_t* d = data();
    // A single range open at both ends must be caught first, since either test below would return
    // it with only one open end.
    if (rangeCount_ == 1 && negInf_ && posInf_) return Range(true, true);
    if (i == 0 && negInf_) return Range(true, d[1]);
    if (i == rangeCount_ - 1 && posInf_) return Range(d[2 * i], true);
    return Range(d[2 * i], d[2 * i + 1]);
}

// ---- add ----

void RangeSet::add(int64_t min, int64_t max) {
    if (min > max) throw platform::IllegalArgumentException("min cannot be greater than max");
    // The counter moves even when the positions turn out to be present already, so an add that
    // changes nothing still ends running iterations.
    bumpModCount();
    int64_t n = rangeCount_;
    if (n == 0) {
        ensureRanges(1);
        data()[0] = min;
        data()[1] = max;
        rangeCount_ = 1;
        return;
    }
    // Everything in [low, high] joins the new range, which merges the
    // ranges that merely touch it; nothing lies beyond the extreme values.
    int64_t low = min == INT64_MIN ? min : min - 1;
    int64_t high = max == INT64_MAX ? max : max + 1;

    // Beyond the last range with a gap between: append without a search, so building a set in
    // ascending order stays cheap.
    if (data()[2 * n - 1] < low) {
        ensureRanges(n + 1);
        data()[2 * n] = min;
        data()[2 * n + 1] = max;
        ++rangeCount_;
        return;
    }

    // With {0-9, 20-29}, adding 10-19 makes low 9 and high 20, so p is 1 and q is 2, and ranges 0
    // and 1 fuse into 0-29. Adding 12-15 gives p 2 and q 1: a gap, and the new pair goes in at
    // slot 2.
    int64_t p = getMinPos(low);
    int64_t q = getMaxPos(high);
    if (p > q) {
        // No endpoint in [low, high]: inside range p/2 (odd p) or in the gap before it.
        if (p % 2 == 1) return;
        ensureRanges(n + 1);
        int64_t* d = data();
        std::memmove(d + p + 2, d + p, (2 * n - p) * sizeof(int64_t));
        d[p] = min;
        d[p + 1] = max;
        ++rangeCount_;
        return;
    }
    int64_t first = p / 2;
    int64_t last = q / 2;
    int64_t* d = data();
    // The first touched range absorbs the others. Its new end comes from the last touched one,
    // which must be read before eraseRanges() overwrites it.
    d[2 * first] = std::min(min, d[2 * first]);
    d[2 * first + 1] = std::max(max, d[2 * last + 1]);
    eraseRanges(first + 1, last - first);
}

void RangeSet::add(const Range& range) {
    // The flag goes together with the extreme endpoint that the Range carries, so the searches
    // need no special case for open ends.
    if (range.isMinNegInf()) negInf_ = true;
    if (range.isMaxPosInf()) posInf_ = true;
    add(range.getMin(), range.getMax());
}

bool RangeSet::sharesStorageWith(const RangeSet& set) const {
    // The null test keeps two sets without storage from counting as sharing.
    return &set == this || (ranges_ != nullptr && set.ranges_ == ranges_);
}

void RangeSet::add(const RangeSet& set) {
    // Changing this set while reading a set that is this one, or aliases
    // its storage, would read shifted endpoints: work from a copy.
    if (sharesStorageWith(set)) {
        // The copy has storage of its own, so the nested call takes the ordinary path.
        RangeSet snapshot(set);
        add(snapshot);
        return;
    }
    negInf_ = negInf_ || set.negInf_;
    posInf_ = posInf_ || set.posInf_;
    for (int64_t i = 0; i < set.rangeCount_; ++i) {
        Range r = set.rangeAt(i);
        // The plain endpoints are enough here, as the flags were merged above.
        add(r.getMin(), r.getMax());
    }
}

// ---- remove ----

void RangeSet::remove(int64_t min, int64_t max) {
    if (min > max) throw platform::IllegalArgumentException("min cannot be greater than max");
    bumpModCount();
    int64_t n = rangeCount_;
    if (n == 0) return;
    int64_t* d = data();
    if (d[0] > max || d[2 * n - 1] < min) return;

    // Removing 5-24 from {0-9, 20-29} gives p 1 and q 2. Range 0 is cut to 0-4 and range 1 to
    // 25-29; each cut takes one off count, which ends at 0, so nothing is erased. Ranges that lie
    // wholly inside [min, max] stay counted and go.
    int64_t p = getMinPos(min);
    int64_t q = getMaxPos(max);
    if (q >= p) {
        int64_t first = p / 2;
        int64_t last = q / 2;
        int64_t from = first;
        int64_t count = last - first + 1;
        // The comparisons guarantee min > INT64_MIN and max < INT64_MAX here.
        if (d[2 * first] < min) {
            d[2 * first + 1] = min - 1;
            ++from;
            --count;
        }
        if (d[2 * last + 1] > max) {
            d[2 * last] = max + 1;
            --count;
        }
        eraseRanges(from, count);
        return;
    }
    if (p % 2 == 0) return;  // in a gap
    // [min, max] lies strictly inside range p/2 = [a, b], so a < min and
    // max < b: split it into [a, min - 1] and [max + 1, b].
    ensureRanges(n + 1);
    // ensureRanges() may have replaced the array, so the old pointer must not be used any more.
    d = data();
    // Taking 3-5 out of 0-9 turns the slots 0, 9 into 0, 2, 6, 9: the old end moves up two places
    // and the two new endpoints fill the space.
    std::memmove(d + p + 2, d + p, (2 * n - p) * sizeof(int64_t));
    d[p] = min - 1;
    d[p + 1] = max + 1;
    ++rangeCount_;
}

void RangeSet::remove(const Range& range) {
    // Taking away an open end also closes the set on that side.
    if (range.isMinNegInf()) negInf_ = false;
    if (range.isMaxPosInf()) posInf_ = false;
    remove(range.getMin(), range.getMax());
}

void RangeSet::remove(const RangeSet& set) {
    if (sharesStorageWith(set)) {
        RangeSet snapshot(set);
        remove(snapshot);
        return;
    }
    if (set.negInf_) negInf_ = false;
    if (set.posInf_) posInf_ = false;
    bumpModCount();
    if (rangeCount_ == 0 || set.rangeCount_ == 0) return;
    // Only the ranges of set that reach into this set's span can take
    // anything away: found by binary search, so that a few bytes taken
    // from a set of many ranges cost little.
    const int64_t low = data()[0];
    // Both limits are fixed before the loop, because the removals below change this set's
    // endpoints.
    const int64_t high = data()[2 * rangeCount_ - 1];
    // Removing {0-4, 50-54, 100-104} from {40-60} gives first 1 and last slot 3, so only 50-54 is
    // visited. When set ends below low, first equals its range count and the loop does not run.
    const int64_t first = set.getMinPos(low) / 2;
    const int64_t last = set.getMaxPos(high);
    // Every range of set starts above this set's last position.
    if (last < 0) return;
    for (int64_t i = first; i <= last / 2 && i < set.rangeCount_; ++i) {
        const int64_t* d = set.data();
        remove(d[2 * i], d[2 * i + 1]);
    }
}

// ---- queries ----

bool RangeSet::contains(int64_t pos) const {
    int64_t i = binarySearch(pos);
    // A position that is no endpoint lies in a range when its insertion slot is odd, between a
    // start and its end: with {0-9}, 5 goes to slot 1 and 15 to slot 2.
    return i >= 0 || (-i - 1) % 2 == 1;
}

bool RangeSet::contains(int64_t min, int64_t max) const {
    // Finds the range that holds min and compares max with its end. Ranges never touch, so an
    // interval running past that end would cross a gap. The method expects min <= max and does not
    // check it.
    int64_t i = binarySearch(min);
    int64_t range;
    if (i >= 0)
        range = i / 2;
    else if ((-i - 1) % 2 == 1)
        range = (-i - 1) / 2;
    else
        return false;
    return max <= data()[2 * range + 1];
}

bool RangeSet::intersects(const Range& range) const {
    // The first range that ends at or after the range's start is the only
    // one that can hold a position of it: those before end below it, and
    // those after start above this one.
    // Read from the stored bounds (range i is d[2i]..d[2i+1], the first
    // open below with negInf_, the last open above with posInf_): this is
    // asked for every open request on every split pass.
    const int64_t n = rangeCount_;
    if (n == 0) return false;
    if (range.isMinNegInf()) {
        // Every range ends at or after an unbounded start: the first one.
        return range.isMaxPosInf() || negInf_ || data()[0] <= range.getMax();
    }
    const int64_t* d = data();
    const int64_t from = range.getMin();
    int64_t lo = 0;
    int64_t hi = n;
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        const bool openAbove = posInf_ && mid == n - 1;
        if (!openAbove && d[2 * mid + 1] < from)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == n) return false;
    return range.isMaxPosInf() || (negInf_ && lo == 0) || d[2 * lo] <= range.getMax();
}

bool RangeSet::contains(const Range& range) const {
    // A set that reaches the extreme value without the flag does not count as unbounded, so the
    // flags are compared before the endpoints.
    if (range.isMinNegInf() && !negInf_) return false;
    if (range.isMaxPosInf() && !posInf_) return false;
    if (rangeCount_ == 0) return false;
    return contains(range.getMin(), range.getMax());
}

bool RangeSet::contains(const RangeSet& set) const {
    if (set.negInf_ && !negInf_) return false;
    if (set.posInf_ && !posInf_) return false;
    if (set.rangeCount_ == 0) return true;
    if (rangeCount_ == 0) return false;
    // Each range of set must fit inside a single range of this one.
    for (int64_t i = 0; i < set.rangeCount_; ++i) {
        Range r = set.rangeAt(i);
        if (!contains(r.getMin(), r.getMax())) return false;
    }
    return true;
}

int64_t RangeSet::size() const {
    if (negInf_ || posInf_) return -1;
    const int64_t* d = data();
    uint64_t total = 0;
    for (int64_t i = 0; i < rangeCount_; ++i) {
        uint64_t span = static_cast<uint64_t>(d[2 * i + 1]) - static_cast<uint64_t>(d[2 * i]);
        // This range alone holds 2^63 positions or more, so the total is capped at once.
        if (span >= static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
        // Both terms are below 2^63, so the sum cannot wrap before the check.
        total += span + 1;
        if (total > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
    }
    return static_cast<int64_t>(total);
}

int64_t RangeSet::getMin() const {
    if (rangeCount_ == 0) throw platform::NoSuchElementException();
    return data()[0];
}

int64_t RangeSet::getMax() const {
    if (rangeCount_ == 0) throw platform::NoSuchElementException();
    return data()[2 * rangeCount_ - 1];
}

Range RangeSet::getFirst() const {
    if (rangeCount_ == 0) throw platform::NoSuchElementException();
    return rangeAt(0);
}

Range RangeSet::getLast() const {
    if (rangeCount_ == 0) throw platform::NoSuchElementException();
    return rangeAt(rangeCount_ - 1);
}

double RangeSet::getFragRatio() const {
    // Ranges per position: {0-9, 20-29} gives 2 / 20 = 0.1. Empty and unbounded sets both give
    // 0.0, because size() is 0 or -1 for them.
    int64_t s = size();
    if (s <= 0) return 0.0;
    return static_cast<double>(rangeCount_) / static_cast<double>(s);
}

// ---- set operations ----

RangeSet RangeSet::complement() const {
    RangeSet result;
    if (rangeCount_ == 0) {
        result.add(Range(true, true));
        return result;
    }
    const int64_t* d = data();
    int64_t n = rangeCount_;
    // The flag is set along with the extreme endpoint to keep the two in step. A set that starts
    // at INT64_MIN has nothing below it, and d[0] - 1 would overflow. The complement of {0-9,
    // 20-29} is everything up to -1, 10-19, and everything from 30.
    if (!negInf_ && d[0] != INT64_MIN) {
        result.negInf_ = true;
        result.add(INT64_MIN, d[0] - 1);
    }
    // Gaps are at least one position wide, so max + 1 <= min - 1 never wraps.
    for (int64_t i = 0; i + 1 < n; ++i) result.add(d[2 * i + 1] + 1, d[2 * i + 2] - 1);
    if (!posInf_ && d[2 * n - 1] != INT64_MAX) {
        result.posInf_ = true;
        result.add(d[2 * n - 1] + 1, INT64_MAX);
    }
    return result;
}

RangeSet RangeSet::intersect(const RangeSet& set) const {
    RangeSet result = clone();
    // Taking away all that lies outside set leaves the common part: {0-9, 20-29} with {5-25} loses
    // everything up to 4 and from 26, leaving 5-9 and 20-25.
    result.remove(set.complement());
    return result;
}

RangeSet RangeSet::union_(const RangeSet& set) const {
    RangeSet result = clone();
    result.add(set);
    return result;
}

RangeSet RangeSet::union_(const RangeSet* set) const {
    RangeSet result = clone();
    // A null set counts as empty.
    if (set != nullptr) result.add(*set);
    return result;
}

void RangeSet::clear() {
    // The array is kept, so refilling the set needs no allocation until it outgrows its slots.
    rangeCount_ = 0;
    posInf_ = false;
    negInf_ = false;
    bumpModCount();
}

void RangeSet::clearAndTrim() {
    clear();
    // A new small array replaces the old one; a set that shared the old one still owns it.
    ranges_ = allocateSlots(TRIMMED_SLOTS);
    slots_ = TRIMMED_SLOTS;
}

void RangeSet::alias(const RangeSet& other) {
    if (this == &other) return;
    // Joins in owning the endpoint array instead of copying it, while the count and flags are this
    // set's own copies.
    ranges_ = other.ranges_;
    slots_ = other.slots_;
    rangeCount_ = other.rangeCount_;
    posInf_ = other.posInf_;
    negInf_ = other.negInf_;
}

RangeSet RangeSet::clone() const { return RangeSet(*this); }

// ---- equality, hashing, text ----

bool RangeSet::operator==(const RangeSet& other) const {
    if (negInf_ != other.negInf_ || posInf_ != other.posInf_ || rangeCount_ != other.rangeCount_)
        return false;
    // Sorted, merged ranges give a set of positions just one form, so comparing endpoints is
    // enough; spare capacity plays no part.
    return rangeCount_ == 0 ||
           std::equal(data(), data() + 2 * rangeCount_, other.data());
}

int32_t RangeSet::hashCode() const {
    const int64_t* d = data();
    // The flags stay out of the hash, which still gives equal sets equal values. {1-2} hashes to
    // 91 * 1 + 2 = 93.
    uint32_t h = 0;
    for (int64_t i = 0; i < 2 * static_cast<int64_t>(rangeCount_); ++i)
        h = 91u * h + static_cast<uint32_t>(static_cast<uint64_t>(d[i]));
    return static_cast<int32_t>(h);
}

std::string RangeSet::toString() const {
    std::string text;
    for (int64_t i = 0; i < rangeCount_; ++i) {
        if (i > 0) text += ',';
        rangeAt(i).toString(text);
    }
    return text;
}

RangeSet RangeSet::parse(std::string_view text) {
    RangeSet result;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        // Empty pieces are skipped. Pieces may come in any order or overlap, since add() sorts and
        // merges: "5-9,0-4" gives 0-9.
        if (comma > start) result.add(Range::parse(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return result;
}

RangeSet RangeSet::parse(const std::string* text) {
    return text == nullptr ? RangeSet() : parse(std::string_view(*text));
}

// ---- stored form ----

void RangeSet::writeTo(platform::OutputStream& out) const {
    // Layout: one byte for posInf_, one for negInf_, the number of ranges in four bytes, then two
    // eight-byte endpoints per range, with the most significant byte first throughout. readFrom()
    // depends on this order.
    uint8_t head[6];
    head[0] = posInf_ ? 1 : 0;
    head[1] = negInf_ ? 1 : 0;
    uint32_t count = static_cast<uint32_t>(rangeCount_);
    for (int i = 0; i < 4; ++i) head[2 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
    out.write(head, 0, 6);

    std::vector<uint8_t> chunk;
    const int64_t* d = data();
    size_t total = 2 * static_cast<size_t>(rangeCount_);
    for (size_t done = 0; done < total;) {
        size_t step = std::min(total - done, CHUNK_SLOTS);
        chunk.resize(8 * step);
        for (size_t i = 0; i < step; ++i) putInt64(chunk.data() + 8 * i, d[done + i]);
        out.write(chunk.data(), 0, static_cast<int32_t>(chunk.size()));
        done += step;
    }
}

void RangeSet::readFrom(platform::InputStream& in) {
    // The members are assigned only after everything has been read and checked, so a short or
    // corrupt stream leaves the set as it was.
    uint8_t head[6];
    readFully(in, head, sizeof head);
    bool posInf = head[0] != 0;
    bool negInf = head[1] != 0;
    int32_t count = static_cast<int32_t>(static_cast<uint32_t>(head[2]) << 24 |
                                         static_cast<uint32_t>(head[3]) << 16 |
                                         static_cast<uint32_t>(head[4]) << 8 | head[5]);
    if (count < 0)
        throw platform::IOException("Corrupt RangeSet: negative range count " + std::to_string(count));
    if (count > MAX_STORED_RANGES)
        throw platform::IOException("Corrupt RangeSet: range count " + std::to_string(count) +
                                    " is too large");

    size_t total = 2 * static_cast<size_t>(count);
    std::vector<int64_t> endpoints;
    std::vector<uint8_t> chunk;
    for (size_t done = 0; done < total;) {
        size_t step = std::min(total - done, CHUNK_SLOTS);
        chunk.resize(8 * step);
        readFully(in, chunk.data(), chunk.size());
        for (size_t i = 0; i < step; ++i) endpoints.push_back(getInt64(chunk.data() + 8 * i));
        done += step;
    }
    // The values are taken as stored, but every operation relies on sorted,
    // disjoint, non-touching ranges; a file that breaks that is corrupt.
    for (size_t i = 0; i < total; i += 2) {
        // After 0-9 the next range may start at 11 but not at 10, because touching ranges would
        // have been merged. The order is tested before the unsigned subtraction, which can then
        // hold even a gap too wide for int64_t.
        bool ordered = endpoints[i] <= endpoints[i + 1];
        if (ordered && i + 2 < total)
            ordered = endpoints[i + 1] < endpoints[i + 2] &&
                      static_cast<uint64_t>(endpoints[i + 2]) - static_cast<uint64_t>(endpoints[i + 1]) > 1;
        if (!ordered)
            throw platform::IOException("Corrupt RangeSet: range " + std::to_string(i / 2) +
                                        " is out of order");
    }

    size_t slots = std::max<size_t>(2, total);
    auto storage = allocateSlots(slots);
    if (total > 0) std::memcpy(storage.get(), endpoints.data(), total * sizeof(int64_t));
    ranges_ = std::move(storage);
    slots_ = slots;
    rangeCount_ = count;
    posInf_ = posInf;
    negInf_ = negInf;
    modCount_.store(0, std::memory_order_release);
}

// ---- iterators ----

RangeSet::ForwardRangeIterator RangeSet::iterator() { return ForwardRangeIterator(*this); }
RangeSet::ForwardRangeIterator RangeSet::forwardRangeIterator() { return ForwardRangeIterator(*this); }
RangeSet::ReverseRangeIterator RangeSet::reverseRangeIterator() { return ReverseRangeIterator(*this); }

RangeSet::ForwardRangeSetIterator RangeSet::forwardRangeSetIterator() const {
    return ForwardRangeSetIterator(*this);
}

RangeSet::ReverseRangeSetIterator RangeSet::reverseRangeSetIterator() const {
    return ReverseRangeSetIterator(*this);
}

RangeSet::const_iterator RangeSet::begin() const { return const_iterator(this, 0); }
RangeSet::const_iterator RangeSet::end() const { return const_iterator(this, rangeCount_); }

void RangeSet::AbstractRangeSetIterator::checkModCount() const {
    // Indexes kept by an iterator mean nothing once ranges have shifted, so it stops with an
    // exception instead of skipping or repeating some.
    if (expectedModCount_ != set_->modCount()) throw platform::ConcurrentModificationException();
}

namespace {
void refuseInfinite(const RangeSet& set) {
    // A size of -1 marks an open end. A huge bounded set still passes, as its size is capped at
    // INT64_MAX.
    if (set.size() == -1)
        throw platform::UnsupportedOperationException(
            "RangeSet iterators are not supported on infinite range sets");
}
}  // namespace

// Forward over ranges.

RangeSet::ForwardRangeIterator::ForwardRangeIterator(RangeSet& set)
    : AbstractRangeSetIterator(set), owner_(&set) {
    reset();
}

void RangeSet::ForwardRangeIterator::reset() {
    // Accepts the set's present state and reads one range ahead: next_ holds what next() will
    // return, and index_ points behind it.
    expectedModCount_ = owner_->modCount();
    index_ = 0;
    last_.reset();
    next_ = getNext();
}

std::optional<Range> RangeSet::ForwardRangeIterator::getNext() {
    checkModCount();
    if (index_ >= owner_->rangeCount_) return std::nullopt;
    return owner_->rangeAt(index_++);
}

bool RangeSet::ForwardRangeIterator::hasNext() {
    checkModCount();
    return next_.has_value();
}

Range RangeSet::ForwardRangeIterator::next() {
    if (!next_) throw platform::NoSuchElementException("Iterator");
    Range result = *next_;
    // Reading ahead also checks the counter, so after a foreign change this throws before a range
    // is returned.
    next_ = getNext();
    last_ = result;
    return result;
}

void RangeSet::ForwardRangeIterator::remove() {
    checkModCount();
    if (!last_) throw platform::IllegalStateException();
    // Once next() has returned 0-9 from {0-9, 20-29, 40-49}, next_ is 20-29 and index_ is 2. The
    // removal moves 40-49 to place 1, so index_ must follow it.
    owner_->remove(*last_);
    // The ranges behind the removed one moved down one place.
    --index_;
    // A second remove would step back again and return a range twice.
    last_.reset();
    // This iterator accepts its own change; others over the same set fail at their next check.
    expectedModCount_ = owner_->modCount();
}

// Reverse over ranges.

RangeSet::ReverseRangeIterator::ReverseRangeIterator(RangeSet& set)
    : AbstractRangeSetIterator(set), owner_(&set) {
    reset();
}

void RangeSet::ReverseRangeIterator::reset() {
    expectedModCount_ = owner_->modCount();
    // An empty set starts at -1, which getNext() treats as the end.
    index_ = owner_->rangeCount_ - 1;
    last_.reset();
    next_ = getNext();
}

std::optional<Range> RangeSet::ReverseRangeIterator::getNext() {
    checkModCount();
    if (index_ < 0 || index_ >= owner_->rangeCount_) return std::nullopt;
    return owner_->rangeAt(index_--);
}

bool RangeSet::ReverseRangeIterator::hasNext() {
    checkModCount();
    return next_.has_value();
}

Range RangeSet::ReverseRangeIterator::next() {
    if (!next_) throw platform::NoSuchElementException("Iterator");
    Range result = *next_;
    next_ = getNext();
    last_ = result;
    return result;
}

void RangeSet::ReverseRangeIterator::remove() {
    checkModCount();
    if (!last_) throw platform::IllegalStateException();
    // The ranges below the removed one stay where they are.
    owner_->remove(*last_);
    last_.reset();
    expectedModCount_ = owner_->modCount();
}

// Forward over positions.

RangeSet::ForwardRangeSetIterator::ForwardRangeSetIterator(const RangeSet& set)
    : AbstractRangeSetIterator(set) {
    refuseInfinite(set);
    if (set.rangeCount_ == 0) {
        index_ = -1;
        next_ = -1;
        bound_ = -1;
    } else {
        // next_ is the position to hand out and bound_ the last one of the current range.
        index_ = 0;
        next_ = set.data()[0];
        bound_ = set.data()[1];
    }
}

bool RangeSet::ForwardRangeSetIterator::hasNext() {
    checkModCount();
    return index_ != -1 && index_ < set_->rangeCount_;
}

int64_t RangeSet::ForwardRangeSetIterator::next() {
    if (index_ == -1) throw platform::NoSuchElementException();
    if (index_ >= set_->rangeCount_) throw platform::NoSuchElementException("Iterator");
    checkModCount();
    int64_t v = next_;
    last_ = v;
    // The range is used up, so go to the start of the next: in {0-9, 20-29}, 9 is followed by 20.
    // After the last range index_ equals rangeCount_, which hasNext() reads as the end.
    if (v == bound_) {
        ++index_;
        if (index_ < set_->rangeCount_) {
            next_ = set_->data()[2 * index_];
            bound_ = set_->data()[2 * index_ + 1];
        }
    } else {
        next_ = v + 1;  // v < bound_, so no overflow
    }
    return v;
}

// Reverse over positions.

RangeSet::ReverseRangeSetIterator::ReverseRangeSetIterator(const RangeSet& set)
    : AbstractRangeSetIterator(set) {
    refuseInfinite(set);
    if (set.rangeCount_ == 0) {
        index_ = -1;
        next_ = -1;
        bound_ = -1;
    } else {
        index_ = set.rangeCount_ - 1;
        // Positions are walked downwards, so next_ begins at the range's end and bound_ is its
        // start.
        next_ = set.data()[2 * index_ + 1];
        bound_ = set.data()[2 * index_];
    }
}

bool RangeSet::ReverseRangeSetIterator::hasNext() {
    checkModCount();
    // index_ is 0 both while the lowest range is being walked and after it, so done_ tells the two
    // apart.
    return index_ > 0 || (index_ == 0 && !done_);
}

int64_t RangeSet::ReverseRangeSetIterator::next() {
    if (index_ == -1) throw platform::NoSuchElementException();
    if (done_) throw platform::NoSuchElementException("Iterator");
    checkModCount();
    int64_t v = next_;
    last_ = v;
    if (v == bound_) {
        if (index_ > 0) {
            --index_;
            next_ = set_->data()[2 * index_ + 1];
            bound_ = set_->data()[2 * index_];
        } else {
            done_ = true;
        }
    } else {
        next_ = v - 1;  // v > bound_, so no overflow
    }
    return v;
}

// Range-for.

void RangeSet::const_iterator::checkModCount() const {
    if (expectedModCount_ != set_->modCount()) throw platform::ConcurrentModificationException();
}

Range RangeSet::const_iterator::operator*() const {
    checkModCount();
    if (index_ >= set_->rangeCount_) throw platform::NoSuchElementException("Iterator");
    return set_->rangeAt(index_);
}

RangeSet::const_iterator& RangeSet::const_iterator::operator++() {
    // Adding or removing inside a range-for loop makes this step throw instead of walking shifted
    // ranges.
    checkModCount();
    ++index_;
    return *this;
}

}  // namespace util
