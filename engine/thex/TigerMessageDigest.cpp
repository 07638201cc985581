/*
 * Adapts a Crypto++ Tiger object to the message digest interface. Updates accumulate in that
 * object until a digest call finishes the hash, which also restarts it for the next message.
 */
#include "thex/TigerMessageDigest.h"

#include <cryptopp/tiger.h>

namespace thex {

TigerMessageDigest::TigerMessageDigest() : digest_(std::make_unique<CryptoPP::Tiger>()) {}

TigerMessageDigest::TigerMessageDigest(std::unique_ptr<CryptoPP::Tiger> digest) : digest_(std::move(digest)) {
    if (!digest_) throw platform::NullPointerException("digest");
}

// Defined here because the header only declares the library class, and deleting it needs the full
// type.
TigerMessageDigest::~TigerMessageDigest() = default;

std::string TigerMessageDigest::getAlgorithm() const { return digest_->AlgorithmName(); }

void TigerMessageDigest::engineUpdate(uint8_t b) { digest_->Update(&b, 1); }

void TigerMessageDigest::engineUpdate(const uint8_t* bytes, int32_t offset, int32_t length) {
    if (length < 0 || offset < 0) throw platform::IndexOutOfBoundsException("Bad digest input slice");
    // Comes before the null test, so an empty slice may have a null pointer.
    if (length == 0) return;
    if (bytes == nullptr) throw platform::NullPointerException("bytes");
    digest_->Update(bytes + offset, static_cast<size_t>(length));
}

std::vector<uint8_t> TigerMessageDigest::engineDigest() {
    std::vector<uint8_t> out(DIGEST_LENGTH);
    digest_->Final(out.data());
    return out;
}

// Writes 24 bytes from offset on, so the caller must provide that much room.
int32_t TigerMessageDigest::engineDigest(uint8_t* buf, int32_t offset, int32_t /*length*/) {
    if (buf == nullptr) throw platform::NullPointerException("buf");
    if (offset < 0) throw platform::IndexOutOfBoundsException("Bad digest output offset");
    digest_->Final(buf + offset);
    return DIGEST_LENGTH;
}

// Drops any input gathered since the last digest.
void TigerMessageDigest::engineReset() { digest_->Restart(); }

std::unique_ptr<MessageDigest> TigerMessageDigest::clone() const {
    throw CloneNotSupportedException("Tiger digest");
}

}  // namespace thex
