/*
 * Turns an algorithm name into a new engine. Tiger has its own class; the other names get a
 * LibraryDigest, a template that adapts a Crypto++ hash to the MessageDigest interface. Each call
 * returns a separate engine owned by the caller, so messages fed to different engines do not mix.
 */
#include "thex/MessageDigestFactory.h"

#include "thex/ThexConstants.h"
#include "thex/TigerMessageDigest.h"

#include <boost/algorithm/string/predicate.hpp>
// Must precede the md5.h include: it makes the library declare the CryptoPP::Weak namespace
// through which MD5 is named below.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

namespace thex {

namespace {

// One of the library's hash functions as a message digest; copyable, so
// clones carry the state of a message half fed.
template <typename Hash>
class LibraryDigest : public MessageDigest {
public:
    explicit LibraryDigest(std::string name) : name_(std::move(name)) {}

    std::string getAlgorithm() const override { return name_; }
    int32_t engineGetDigestLength() const override { return static_cast<int32_t>(Hash::DIGESTSIZE); }
    void engineUpdate(uint8_t b) override { hash_.Update(&b, 1); }
    void engineUpdate(const uint8_t* bytes, int32_t offset, int32_t length) override {
        if (length < 0 || offset < 0) throw platform::IndexOutOfBoundsException("Bad digest input slice");
        // An empty slice returns before the null check, so a null pointer with length 0 is
        // accepted.
        if (length == 0) return;
        if (bytes == nullptr) throw platform::NullPointerException("bytes");
        hash_.Update(bytes + offset, static_cast<size_t>(length));
    }
    std::vector<uint8_t> engineDigest() override {
        std::vector<uint8_t> out(Hash::DIGESTSIZE);
        // Final also restarts the hash, which leaves the engine ready for the next message without
        // a call to engineReset.
        hash_.Final(out.data());
        return out;
    }
    int32_t engineDigest(uint8_t* buf, int32_t offset, int32_t /*length*/) override {
        if (buf == nullptr) throw platform::NullPointerException("buf");
        if (offset < 0) throw platform::IndexOutOfBoundsException("Bad digest output offset");
        hash_.Final(buf + offset);
        return static_cast<int32_t>(Hash::DIGESTSIZE);
    }
    void engineReset() override { hash_.Restart(); }
    std::unique_ptr<MessageDigest> clone() const override { return std::make_unique<LibraryDigest>(*this); }

private:
    std::string name_;
    Hash hash_;
};

}  // namespace

std::unique_ptr<MessageDigest> MessageDigestFactory::getInstance(const std::string& name) {
    using boost::algorithm::iequals;
    if (iequals(name, ThexConstants::TIGER_NAME)) return std::make_unique<TigerMessageDigest>();
    if (iequals(name, "MD5")) return std::make_unique<LibraryDigest<CryptoPP::Weak::MD5>>("MD5");
    // The three spellings share one engine, whose getAlgorithm answers "SHA-1" whichever was asked
    // for.
    if (iequals(name, "SHA-1") || iequals(name, "SHA") || iequals(name, "SHA1")) {
        return std::make_unique<LibraryDigest<CryptoPP::SHA1>>("SHA-1");
    }
    if (iequals(name, "SHA-256")) return std::make_unique<LibraryDigest<CryptoPP::SHA256>>("SHA-256");
    if (iequals(name, "SHA-512")) return std::make_unique<LibraryDigest<CryptoPP::SHA512>>("SHA-512");
    // The name is reported as the caller wrote it, for example "SHA-384 not found".
    throw NoSuchAlgorithmException(name + " not found");
}

}  // namespace thex
