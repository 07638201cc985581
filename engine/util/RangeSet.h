#pragma once
// A mutable, sorted set of disjoint byte ranges: which bytes of a file are
// wanted, received, written, verified, available at a source...
//
// Storage is one flat array of endpoints (range i at slots 2i and 2i+1),
// searched by bisection; a range beyond the current last one is appended
// without a search, which is what sequential downloads do. Ranges that touch
// are always merged: [0,4] + [5,9] is held as [0,9].
//
// The negInf/posInf flags are set only by adding a Range or RangeSet with an
// unbounded end and cleared only by removing one (or by clear), never by the
// position operations; the stored extreme values are what comparisons use.
//
// Not thread-safe: the owner guards a set shared between threads. The
// modification counter is atomic only so that iterators on another thread
// notice changes (fail-fast), they do not prevent them.

#include "util/Range.h"

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace platform {
class InputStream;
class OutputStream;
}  // namespace platform

namespace util {

class RangeSet {
    // Overloads taking a possibly absent Range or RangeSet accept only real
    // pointer types, so that a literal 0 still selects the position form.
    template <typename P, typename T>
    static constexpr bool pointerTo = std::is_pointer_v<P> && std::is_convertible_v<P, const T*>;

public:
    static constexpr int32_t DEFAULT_CAPACITY = 8;

    class AbstractRangeSetIterator;
    class RangeIterator;
    class RangeSetIterator;
    class ForwardRangeIterator;
    class ReverseRangeIterator;
    class ForwardRangeSetIterator;
    class ReverseRangeSetIterator;
    class const_iterator;

    RangeSet();
    explicit RangeSet(const Range& range);
    // Copies are deep (as clone); a move leaves the source empty.
    RangeSet(const RangeSet& other);
    RangeSet(RangeSet&& other) noexcept;
    RangeSet& operator=(const RangeSet& other);
    RangeSet& operator=(RangeSet&& other) noexcept;
    ~RangeSet() = default;

    void add(int64_t pos) { add(pos, pos); }
    void add(int64_t min, int64_t max);
    void add(const Range& range);
    void add(const RangeSet& set);
    // Absent range or set: nothing.
    template <typename P> requires pointerTo<P, Range> || pointerTo<P, RangeSet>
    void add(P rangeOrSet) {
        if (rangeOrSet != nullptr) add(*rangeOrSet);
    }

    void remove(int64_t pos) { remove(pos, pos); }
    void remove(int64_t min, int64_t max);
    void remove(const Range& range);
    void remove(const RangeSet& set);

    bool contains(int64_t pos) const;
    bool contains(int64_t min, int64_t max) const;
    bool contains(const Range& range) const;
    bool contains(const RangeSet& set) const;
    // Absent set: false.
    template <typename P> requires pointerTo<P, RangeSet>
    bool contains(P set) const {
        return set != nullptr && contains(*set);
    }
    // Whether any position of the range is in this set; a binary search, so
    // it costs little however many ranges the set holds.
    bool intersects(const Range& range) const;

    // The positions not in this set. An unflagged set that starts at
    // INT64_MIN (or ends at INT64_MAX) has nothing below (above) it, so the
    // complement gets no range and no flag at that end.
    RangeSet complement() const;
    RangeSet intersect(const RangeSet& set) const;
    // Named with a trailing underscore because union is a C++ keyword.
    RangeSet union_(const RangeSet& set) const;
    RangeSet union_(const RangeSet* set) const;

    // -1 when either end is unbounded, else the number of positions held.
    // A bounded set can hold up to 2^64 positions, which does not fit: the
    // count saturates at INT64_MAX.
    int64_t size() const;
    int32_t getRangeCount() const { return rangeCount_; }
    bool isEmpty() const { return rangeCount_ == 0; }
    // First / last stored endpoint; platform::NoSuchElementException when empty.
    int64_t getMin() const;
    int64_t getMax() const;
    // First / last range, with the unbounded ends the flags give them.
    Range getFirst() const;
    Range getLast() const;
    bool isMinNegInf() const { return negInf_; }
    bool isMaxPosInf() const { return posInf_; }
    // Ranges per position held; 0.0 when the size is 0 or unbounded.
    double getFragRatio() const;

    void clear();
    // clear, and drop the storage down to room for 4 ranges.
    void clearAndTrim();
    // Makes this set use other's storage itself and copies its count and
    // flags. In-place changes through either set are seen by the other until
    // one of them outgrows the storage, trims or reads a new form: that set
    // then moves to storage of its own and the two are independent.
    void alias(const RangeSet& other);
    // Deep copy with the same capacity (none for an empty set); its
    // modification count starts at 0.
    RangeSet clone() const;

    ForwardRangeIterator iterator();
    ForwardRangeIterator forwardRangeIterator();
    ReverseRangeIterator reverseRangeIterator();
    // platform::UnsupportedOperationException when size() is -1.
    ForwardRangeSetIterator forwardRangeSetIterator() const;
    ReverseRangeSetIterator reverseRangeSetIterator() const;

    // Range-for over the ranges, ascending; fails fast like the iterators.
    const_iterator begin() const;
    const_iterator end() const;

    // Equal flags and equal ranges; capacity and modification count do not matter.
    bool operator==(const RangeSet& other) const;
    // h = 91 * h + low 32 bits of each endpoint, in 32-bit wrap-around; the
    // flags do not take part.
    int32_t hashCode() const;

    // "(-99,200-299,1000-)"; the empty set is "".
    std::string toString() const;
    // Range texts separated by commas; empty entries are skipped and
    // overlapping or touching ranges merge as they are added.
    // platform::ParseException on a bad range text.
    static RangeSet parse(std::string_view text);
    // Absent text: an empty set.
    static RangeSet parse(const std::string* text);

    // Stored form: posInf byte, negInf byte, range count (32-bit big-endian),
    // then every endpoint (64-bit big-endian).
    void writeTo(platform::OutputStream& out) const;
    // Replaces the contents with a stored form; the modification count is
    // reset to 0. platform::EOFException on a short stream and
    // platform::IOException on a corrupt one (the set is then unchanged).
    void readFrom(platform::InputStream& in);

private:
    int64_t* data() const { return ranges_.get(); }
    int32_t modCount() const { return modCount_.load(std::memory_order_acquire); }
    void bumpModCount();
    // Makes room for `needed` ranges, moving to new storage if necessary.
    void ensureRanges(int64_t needed);
    // Removes `count` ranges starting at range `from`.
    void eraseRanges(int64_t from, int64_t count);
    int64_t binarySearch(int64_t v) const;
    int64_t getMinPos(int64_t v) const;
    int64_t getMaxPos(int64_t v) const;
    // Range i with the unbounded ends the flags give the first and last range.
    Range rangeAt(int64_t i) const;
    bool sharesStorageWith(const RangeSet& set) const;

    int32_t rangeCount_ = 0;
    std::shared_ptr<int64_t[]> ranges_;
    size_t slots_ = 0;
    std::atomic<int32_t> modCount_{0};
    bool posInf_ = false;
    bool negInf_ = false;
};

// Base of the four iterators: the fail-fast check against the set's count.
class RangeSet::AbstractRangeSetIterator {
protected:
    explicit AbstractRangeSetIterator(const RangeSet& set)
        : set_(&set), expectedModCount_(set.modCount()) {}
    // platform::ConcurrentModificationException when the set changed behind us.
    void checkModCount() const;

    const RangeSet* set_;
    int32_t expectedModCount_;
};

// Iterator over Range values.
class RangeSet::RangeIterator {
public:
    virtual ~RangeIterator() = default;
    virtual bool hasNext() = 0;
    // platform::NoSuchElementException("Iterator") after the end.
    virtual Range next() = 0;
    // Removes the range last returned from the set; the iterator stays
    // valid. platform::IllegalStateException when no range has been returned
    // since the start or the last remove.
    virtual void remove() = 0;
    // Starts again against the set's current state.
    virtual void reset() = 0;
};

// Iterator over single positions.
class RangeSet::RangeSetIterator {
public:
    virtual ~RangeSetIterator() = default;
    virtual bool hasNext() = 0;
    virtual int64_t next() = 0;
};

class RangeSet::ForwardRangeIterator : public AbstractRangeSetIterator, public RangeIterator {
public:
    explicit ForwardRangeIterator(RangeSet& set);
    bool hasNext() override;
    Range next() override;
    void remove() override;
    void reset() override;

private:
    std::optional<Range> getNext();

    RangeSet* owner_;
    int32_t index_ = 0;
    std::optional<Range> last_;
    std::optional<Range> next_;
};

class RangeSet::ReverseRangeIterator : public AbstractRangeSetIterator, public RangeIterator {
public:
    explicit ReverseRangeIterator(RangeSet& set);
    bool hasNext() override;
    Range next() override;
    void remove() override;
    void reset() override;

private:
    std::optional<Range> getNext();

    RangeSet* owner_;
    int32_t index_ = 0;
    std::optional<Range> last_;
    std::optional<Range> next_;
};

class RangeSet::ForwardRangeSetIterator : public AbstractRangeSetIterator, public RangeSetIterator {
public:
    explicit ForwardRangeSetIterator(const RangeSet& set);
    bool hasNext() override;
    // platform::NoSuchElementException: without text on a set that was
    // empty, "Iterator" past the end.
    int64_t next() override;

private:
    int32_t index_;
    int64_t next_;
    int64_t bound_;
    int64_t last_ = -1;
};

class RangeSet::ReverseRangeSetIterator : public AbstractRangeSetIterator, public RangeSetIterator {
public:
    explicit ReverseRangeSetIterator(const RangeSet& set);
    bool hasNext() override;
    int64_t next() override;

private:
    int32_t index_;
    int64_t next_;
    int64_t bound_;
    int64_t last_ = -1;
    // Set after the lowest position; stepping below it could pass INT64_MIN.
    bool done_ = false;
};

class RangeSet::const_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Range;
    using difference_type = std::ptrdiff_t;
    using reference = Range;
    using pointer = void;

    const_iterator() = default;
    Range operator*() const;
    const_iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(const const_iterator& other) const { return index_ == other.index_; }

private:
    friend class RangeSet;
    const_iterator(const RangeSet* set, int32_t index)
        : set_(set), index_(index), expectedModCount_(set->modCount()) {}
    void checkModCount() const;

    const RangeSet* set_ = nullptr;
    int32_t index_ = 0;
    int32_t expectedModCount_ = 0;
};

}  // namespace util

template <>
struct std::hash<util::RangeSet> {
    size_t operator()(const util::RangeSet& set) const noexcept {
        return static_cast<uint32_t>(set.hashCode());
    }
};
