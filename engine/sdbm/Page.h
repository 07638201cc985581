#pragma once
// One page of the page database, P bytes laid out as the .pag file holds it:
//
//   bytes 0-1            count: offset words in use (twice the pair count)
//   words 1..count       for pair i, word 2i+1 = first byte of its key and
//                        word 2i+2 = first byte of its value
//   ... free ...
//   pair bytes           packed downward from the end of the page, each key
//                        directly above its value
//
// Words are signed 16-bit little-endian. The key of pair i ends where the
// value of pair i-1 starts (at P for pair 0); its value ends where its key
// starts. Pairs stay in insertion order; a removal closes the gap.
//
// Pages read from a file are checked with isValid before anything else looks
// at them, so every offset the other operations follow lies inside the page.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sdbm {

class Page {
public:
    using Bytes = std::vector<uint8_t>;

    // Walks the keys or the values of a page in pair order, over its own copy
    // of the page.
    class Enumerator {
    public:
        Enumerator(const Page& page, bool keys);
        bool hasMoreElements() const { return next_.has_value(); }
        // platform::NoSuchElementException "Enumerator" when nothing is left.
        Bytes nextElement();

    private:
        void fetch();
        std::shared_ptr<const Page> page_;
        bool keys_;
        int32_t index_ = 0;
        std::optional<Bytes> next_;
    };

    // An all-zero (empty) page.
    explicit Page(int32_t pageSize);
    // A page over the given bytes; its size is theirs.
    explicit Page(Bytes bytes);

    // Whether len bytes of a from aStart equal those of b from bStart.
    static bool byteArraysEqual(const uint8_t* a, int32_t aStart, const uint8_t* b, int32_t bStart, int32_t len);
    static void clearByteArray(Bytes& bytes);

    Enumerator elements() const { return Enumerator(*this, false); }
    Enumerator keys() const { return Enumerator(*this, true); }
    bool operator==(const Page& other) const { return pag_ == other.pag_; }

    // Copies of the value / key of pair i; platform::IndexOutOfBoundsException
    // carrying i when there is no such pair.
    Bytes getElementAt(int32_t i) const;
    Bytes getKeyAt(int32_t i) const;
    // Offset word i.
    int16_t getIno(int32_t i) const;
    void setIno(int32_t i, int16_t v);
    // Whether a pair of need key and value bytes fits (with its two words).
    bool hasRoom(int32_t need) const;
    // The word that starts the key equal to key (2i + 1), or -1.
    int32_t indexOfValue(std::span<const uint8_t> key) const;
    bool isValid() const;
    // The validity test and the key search over the raw bytes of a page, for
    // lookups that read pages where they lie. find gives the pair's value as
    // [valueStart, valueEnd), or false, also for a page that fails the test.
    static bool isValid(const uint8_t* page, int32_t pageSize);
    static bool find(const uint8_t* page, int32_t pageSize, std::span<const uint8_t> key, int32_t& valueStart,
                     int32_t& valueEnd);

    // The hash of every key (Hash::hash, read unsigned) in pair order; empty
    // for a page that fails the validity test. Kept up to date by put,
    // remove and split; worked out again after setIno.
    const std::vector<uint32_t>& keyHashes() const;
    // The same over the raw bytes of a page, into out.
    static void keyHashes(const uint8_t* page, int32_t pageSize, std::vector<uint32_t>& out);
    // Takes the key hashes from someone who knows them for these very bytes
    // (the database, for a page it wrote), sparing the work of keyHashes.
    void adoptKeyHashes(std::vector<uint32_t> hashes) const;
    // The search of find steered by the key hashes of the page: only the
    // pairs whose key hash is the key's are compared. keyStarts, when given,
    // says where each key starts (word 2i + 1), so that the key and its value
    // are fetched together with the offset words. consistent turns false
    // (and the answer is not found) when the pairs that the hashes point at
    // are not where the page's offset words could put them: the hashes do
    // not belong to these bytes, and only find can answer.
    static bool findHashed(const uint8_t* page, int32_t pageSize, std::span<const uint32_t> hashes,
                           std::span<const uint16_t> keyStarts, uint32_t hash, std::span<const uint8_t> key, int32_t& valueStart, int32_t& valueEnd,
                           bool& consistent);
    // Replaces any pair of that key, then inserts the pair at the end.
    // platform::IllegalStateException "Not enough room for : key=...,val=..."
    // when it does not fit (the old pair is gone then).
    void put(std::span<const uint8_t> key, std::span<const uint8_t> value);
    // The removed value, or none.
    std::optional<Bytes> remove(std::span<const uint8_t> key);
    int32_t size() const { return count() / 2; }
    // Moves the pairs whose key hash has splitBit set into other (emptied
    // first); the others stay here, both in their old order.
    void split(Page& other, int32_t splitBit);

    // Free bytes between the offset words and the pairs.
    int32_t freeBytes() const;
    int32_t getPageSize() const { return static_cast<int32_t>(pag_.size()); }
    int32_t getBno() const { return bno_; }
    void setBno(int32_t bno) { bno_ = bno; }
    const Bytes& bytes() const { return pag_; }

private:
    int32_t count() const { return getIno(0); }
    // The lowest byte in use by pairs.
    int32_t lowest() const;
    // The end of the key of pair i.
    int32_t keyEnd(int32_t i) const;
    // The pair whose key equals key, or -1.
    int32_t find(std::span<const uint8_t> key) const;
    void checkIndex(int32_t i) const;

    Bytes pag_;
    int32_t bno_ = 0;
    // The key hashes of pag_, when known.
    mutable std::vector<uint32_t> hashes_;
    mutable bool hashesKnown_ = false;
};

}  // namespace sdbm
