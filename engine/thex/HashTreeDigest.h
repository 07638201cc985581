#pragma once
// The root of a hash tree over a stream of bytes, computed in one pass with
// one pending node per level: a message digest whose result is the tree root
// that a tree built over the same bytes holds. Leaves are
// inner(0x00 || segment), parents inner(0x01 || left || right), and a node
// without a right sibling is carried up unchanged.

#include "thex/MessageDigest.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace thex {

class HashTreeDigest : public MessageDigest {
public:
    // platform::NullPointerException for no inner digest;
    // platform::IllegalArgumentException "Segment size can not be smaller
    // than the digest length".
    HashTreeDigest(std::unique_ptr<MessageDigest> digest, int64_t segmentSize);

    std::string getAlgorithm() const override { return digest_->getAlgorithm(); }
    int32_t engineGetDigestLength() const override { return digest_->engineGetDigestLength(); }
    void engineUpdate(uint8_t b) override { engineUpdate(&b, 0, 1); }
    void engineUpdate(const uint8_t* bytes, int32_t offset, int32_t length) override;
    // The root; resets the engine.
    std::vector<uint8_t> engineDigest() override;
    int32_t engineDigest(uint8_t* buf, int32_t offset, int32_t length) override;
    void engineReset() override;
    // Fails as the inner digest's clone does.
    std::unique_ptr<MessageDigest> clone() const override;

    // Pushes a node level levels above the leaves, combining it with every
    // pending left sibling on the way up. platform::IllegalStateException
    // " Digest must be empty before calling addHash" while a leaf is open,
    // platform::IllegalArgumentException for a node of another length.
    void addHash(int32_t level, std::span<const uint8_t> node);

private:
    static constexpr size_t MAX_DIGEST = 64;
    using Node = std::array<uint8_t, MAX_DIGEST>;

    // node = digest(0x01 || left || node).
    void combine(const Node& left, Node& node);
    void push(size_t level, Node node);

    std::unique_ptr<MessageDigest> digest_;
    int64_t segmentSize_;
    size_t length_;
    // Pending nodes by level; fixed-size, so a leaf costs no allocation.
    std::vector<std::optional<Node>> hashes_;
    int64_t updated_ = 0;
    int64_t totalUpdated_ = 0;
};

}  // namespace thex
