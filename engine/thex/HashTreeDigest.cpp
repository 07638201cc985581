#include "thex/HashTreeDigest.h"

#include <algorithm>
#include <cstring>

namespace thex {

namespace {
constexpr uint8_t SEGMENT_PREFIX = 0x00;
constexpr uint8_t SIBLING_PREFIX = 0x01;
}  // namespace

HashTreeDigest::HashTreeDigest(std::unique_ptr<MessageDigest> digest, int64_t segmentSize)
    : digest_(std::move(digest)), segmentSize_(segmentSize) {
    if (!digest_) throw platform::NullPointerException("digest");
    if (segmentSize < digest_->engineGetDigestLength()) {
        throw platform::IllegalArgumentException("Segment size can not be smaller than the digest length");
    }
}

void HashTreeDigest::engineUpdate(const uint8_t* bytes, int32_t offset, int32_t length) {
    if (length < 0 || offset < 0) throw platform::IndexOutOfBoundsException("Bad digest input slice");
    if (length > 0 && bytes == nullptr) throw platform::NullPointerException("bytes");
    int64_t remaining = length;
    const uint8_t* p = length > 0 ? bytes + offset : nullptr;
    while (remaining >= 1) {
        if (updated_ == 0) digest_->engineUpdate(SEGMENT_PREFIX);
        if (updated_ + remaining < segmentSize_) break;
        const int64_t n = segmentSize_ - updated_;
        digest_->engineUpdate(p, 0, static_cast<int32_t>(n));
        p += n;
        remaining -= n;
        totalUpdated_ += n;
        updated_ = 0;
        addHash(0, digest_->engineDigest());
    }
    if (remaining >= 1) {
        digest_->engineUpdate(p, 0, static_cast<int32_t>(remaining));
        updated_ += remaining;
        totalUpdated_ += remaining;
    }
}

std::vector<uint8_t> HashTreeDigest::combine(const std::vector<uint8_t>& left, const std::vector<uint8_t>& right) {
    digest_->engineUpdate(SIBLING_PREFIX);
    digest_->engineUpdate(left.data(), 0, static_cast<int32_t>(left.size()));
    digest_->engineUpdate(right.data(), 0, static_cast<int32_t>(right.size()));
    return digest_->engineDigest();
}

void HashTreeDigest::addHash(int32_t level, std::vector<uint8_t> node) {
    if (updated_ != 0) throw platform::IllegalStateException(" Digest must be empty before calling addHash");
    for (size_t l = static_cast<size_t>(std::max(level, 0));; ++l) {
        if (l >= hashes_.size()) {
            hashes_.resize(l + 1);
            hashes_[l] = std::move(node);
            return;
        }
        if (!hashes_[l]) {
            hashes_[l] = std::move(node);
            return;
        }
        node = combine(*hashes_[l], node);
        hashes_[l].reset();
    }
}

std::vector<uint8_t> HashTreeDigest::engineDigest() {
    if (updated_ != 0 || totalUpdated_ == 0) {
        // With no content at all this is the leaf of one empty segment.
        if (totalUpdated_ == 0) digest_->engineUpdate(SEGMENT_PREFIX);
        updated_ = 0;
        addHash(0, digest_->engineDigest());
    }
    // Carry the lone nodes up, from the lowest level.
    for (size_t i = 0; hashes_.size() >= 2 && i + 1 < hashes_.size(); ++i) {
        if (!hashes_[i]) continue;
        std::vector<uint8_t> p = *hashes_[i];
        for (size_t j = i + 1;; ++j) {
            if (j >= hashes_.size()) {
                hashes_.push_back(std::move(p));
                break;
            }
            if (!hashes_[j]) {
                hashes_[j] = std::move(p);
                break;
            }
            p = combine(*hashes_[j], p);
            hashes_[j].reset();
        }
    }
    std::vector<uint8_t> root = std::move(*hashes_.back());
    engineReset();
    return root;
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

std::unique_ptr<MessageDigest> HashTreeDigest::clone() const {
    auto copy = std::make_unique<HashTreeDigest>(digest_->clone(), segmentSize_);
    copy->hashes_ = hashes_;
    copy->updated_ = updated_;
    copy->totalUpdated_ = totalUpdated_;
    return copy;
}

}  // namespace thex
