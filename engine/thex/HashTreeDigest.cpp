/*
 * Hashes a byte stream into a tree root in one pass, with one inner digest serving leaves and
 * parents alike. engineUpdate cuts the stream into segments and hands each full leaf to push,
 * which merges it with the left siblings waiting in hashes_; engineDigest closes a short last
 * leaf, carries the leftovers up and resets. Because the inner digest is shared, nodes may be
 * combined only while no leaf is open.
 */
#include "thex/HashTreeDigest.h"

#include <algorithm>
#include <cstring>

namespace thex {

namespace {
// The first byte differs so that a segment which happens to hold two child digests is not the same
// digest input as their parent.
constexpr uint8_t SEGMENT_PREFIX = 0x00;
constexpr uint8_t SIBLING_PREFIX = 0x01;
}  // namespace

HashTreeDigest::HashTreeDigest(std::unique_ptr<MessageDigest> digest, int64_t segmentSize)
    : digest_(std::move(digest)), segmentSize_(segmentSize) {
    if (!digest_) throw platform::NullPointerException("digest");
    if (segmentSize < digest_->engineGetDigestLength()) {
        throw platform::IllegalArgumentException("Segment size can not be smaller than the digest length");
    }
    length_ = static_cast<size_t>(digest_->engineGetDigestLength());
    // The upper bound keeps every write of length_ bytes inside the fixed Node array; shorter
    // digests use only its front.
    if (length_ == 0 || length_ > MAX_DIGEST) throw platform::IllegalArgumentException("Unsupported digest length");
}

void HashTreeDigest::engineUpdate(const uint8_t* bytes, int32_t offset, int32_t length) {
    if (length < 0 || offset < 0) throw platform::IndexOutOfBoundsException("Bad digest input slice");
    if (length > 0 && bytes == nullptr) throw platform::NullPointerException("bytes");
    int64_t remaining = length;
    const uint8_t* p = length > 0 ? bytes + offset : nullptr;
    while (remaining >= 1) {
        if (updated_ == 0) digest_->engineUpdate(SEGMENT_PREFIX);
        // The prefix is fed before this test, so the tail after the loop needs none. With
        // 1024-byte segments, 1000 bytes pending and 100 arriving, 24 close the leaf, the prefix
        // opens the next one and 76 stay pending.
        if (updated_ + remaining < segmentSize_) break;
        const int64_t n = segmentSize_ - updated_;
        digest_->engineUpdate(p, 0, static_cast<int32_t>(n));
        p += n;
        remaining -= n;
        totalUpdated_ += n;
        updated_ = 0;
        Node leaf;
        digest_->engineDigest(leaf.data(), 0, static_cast<int32_t>(length_));
        push(0, leaf);
    }
    if (remaining >= 1) {
        digest_->engineUpdate(p, 0, static_cast<int32_t>(remaining));
        updated_ += remaining;
        totalUpdated_ += remaining;
    }
}

// node is both right child and result, so its bytes must be fed before engineDigest overwrites
// them.
void HashTreeDigest::combine(const Node& left, Node& node) {
    digest_->engineUpdate(SIBLING_PREFIX);
    digest_->engineUpdate(left.data(), 0, static_cast<int32_t>(length_));
    digest_->engineUpdate(node.data(), 0, static_cast<int32_t>(length_));
    digest_->engineDigest(node.data(), 0, static_cast<int32_t>(length_));
}

void HashTreeDigest::addHash(int32_t level, std::span<const uint8_t> node) {
    if (updated_ != 0) throw platform::IllegalStateException(" Digest must be empty before calling addHash");
    if (node.size() != length_) throw platform::IllegalArgumentException("Node of the wrong length");
    Node n{};
    std::copy(node.begin(), node.end(), n.begin());
    push(static_cast<size_t>(std::max(level, 0)), n);
}

// Works like a binary counter: an occupied slot holds the left sibling, which is merged, cleared
// and carried on. After three leaves slot 0 holds the third and slot 1 the parent of the first
// two.
void HashTreeDigest::push(size_t level, Node node) {
    for (size_t l = level;; ++l) {
        if (l >= hashes_.size()) {
            hashes_.resize(l + 1);
            hashes_[l] = node;
            return;
        }
        if (!hashes_[l]) {
            hashes_[l] = node;
            return;
        }
        combine(*hashes_[l], node);
        hashes_[l].reset();
    }
}

std::vector<uint8_t> HashTreeDigest::engineDigest() {
    if (updated_ != 0 || totalUpdated_ == 0) {
        // With no content at all this is the leaf of one empty segment.
        if (totalUpdated_ == 0) digest_->engineUpdate(SEGMENT_PREFIX);
        updated_ = 0;
        Node leaf;
        digest_->engineDigest(leaf.data(), 0, static_cast<int32_t>(length_));
        push(0, leaf);
    }
    // Carry the lone nodes up, from the lowest level.
    for (size_t i = 0; hashes_.size() >= 2 && i + 1 < hashes_.size(); ++i) {
        if (!hashes_[i]) continue;
        // Slot i need not be cleared, as the scan only moves up. With three leaves the third
        // merges with the pair in slot 1 and lands in a new slot 2; with five, the fifth first
        // moves unchanged into the empty slot 1.
        Node p = *hashes_[i];
        for (size_t j = i + 1;; ++j) {
            if (j >= hashes_.size()) {
                hashes_.push_back(p);
                break;
            }
            if (!hashes_[j]) {
                hashes_[j] = p;
                break;
            }
            combine(*hashes_[j], p);
            hashes_[j].reset();
        }
    }
    // The last slot is filled here, since push and the carry both end by storing a node. The copy
    // must precede the reset, which clears hashes_.
    const Node root = *hashes_.back();
    engineReset();
    return std::vector<uint8_t>(root.begin(), root.begin() + static_cast<std::ptrdiff_t>(length_));
}

int32_t HashTreeDigest::engineDigest(uint8_t* buf, int32_t offset, int32_t /*length*/) {
    if (buf == nullptr) throw platform::NullPointerException("buf");
    if (offset < 0) throw platform::IndexOutOfBoundsException("Bad digest output offset");
    const std::vector<uint8_t> root = engineDigest();
    std::memcpy(buf + offset, root.data(), root.size());
    return static_cast<int32_t>(root.size());
}

void HashTreeDigest::engineReset() {
    hashes_.clear();
    digest_->engineReset();
    updated_ = 0;
    totalUpdated_ = 0;
}

// updated_ is copied along, so the inner clone has to carry the half-fed leaf too.
std::unique_ptr<MessageDigest> HashTreeDigest::clone() const {
    auto copy = std::make_unique<HashTreeDigest>(digest_->clone(), segmentSize_);
    copy->hashes_ = hashes_;
    copy->updated_ = updated_;
    copy->totalUpdated_ = totalUpdated_;
    return copy;
}

}  // namespace thex
