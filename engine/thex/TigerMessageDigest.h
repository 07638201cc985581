#pragma once
// The Tiger digest (24 bytes) of the cryptography library as a message digest.
// Its bytes come out in the order the tree hashes of other clients use.

#include "thex/MessageDigest.h"

#include <memory>

namespace CryptoPP {
class Tiger;
}

namespace thex {

class TigerMessageDigest : public MessageDigest {
public:
    static constexpr int32_t DIGEST_LENGTH = 24;

    TigerMessageDigest();
    // Over the given library digest; platform::NullPointerException when empty.
    explicit TigerMessageDigest(std::unique_ptr<CryptoPP::Tiger> digest);
    ~TigerMessageDigest() override;

    // "Tiger", the library digest's own name.
    std::string getAlgorithm() const override;
    int32_t engineGetDigestLength() const override { return DIGEST_LENGTH; }
    void engineUpdate(uint8_t b) override;
    void engineUpdate(const uint8_t* bytes, int32_t offset, int32_t length) override;
    std::vector<uint8_t> engineDigest() override;
    // The length argument is not consulted.
    int32_t engineDigest(uint8_t* buf, int32_t offset, int32_t length) override;
    void engineReset() override;
    // Always CloneNotSupportedException.
    std::unique_ptr<MessageDigest> clone() const override;

private:
    std::unique_ptr<CryptoPP::Tiger> digest_;
};

}  // namespace thex
