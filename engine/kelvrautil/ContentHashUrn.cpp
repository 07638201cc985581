/*
 * Reads and writes digests named by their algorithm, from Base32 URN text or a Base64 header
 * value. parse and parseContentMd5 look up the digest first, because its length is what checkHash
 * measures the decoded bytes against; isContentHashUrn goes through similar steps as a yes-or-no
 * test. An instance keeps just the algorithm text and the bytes, not the digest object.
 */
#include "kelvrautil/ContentHashUrn.h"

#include "kelvrautil/UrnTokens.h"
#include "thex/MessageDigest.h"
#include "thex/MessageDigestFactory.h"
#include "util/Base32.h"

#include "platform/Exception.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

namespace kelvrautil {

// Takes both values as given; the parsing functions check the length before they call this.
ContentHashUrn::ContentHashUrn(std::string algorithm, std::vector<uint8_t> hash)
    : algorithm_(std::move(algorithm)), hash_(std::move(hash)) {}

ContentHashUrn ContentHashUrn::parse(std::string_view text) {
    const std::vector<std::string_view> tokens = UrnTokens::tokenize(text);
    if (tokens.size() != 3) {
        throw platform::ParseException("Expected 3 tokens, got " + std::to_string(tokens.size()), -1);
    }
    UrnTokens::expectToken(tokens[0], "urn");
    const std::unique_ptr<thex::MessageDigest> digest = UrnTokens::digestFor(tokens[1]);
    std::vector<uint8_t> hash = parseBase32Hash(tokens[2], *digest);
    // The algorithm keeps the spelling of the text, and equality compares that spelling too, so
    // "SHA1" and "sha1" would make unequal URNs.
    return ContentHashUrn(std::string(tokens[1]), std::move(hash));
}

bool ContentHashUrn::isContentHashUrn(std::string_view text) {
    try {
        const std::vector<std::string_view> tokens = UrnTokens::tokenize(text);
        if (tokens.size() != 3) return false;
        if (tokens[0] != "urn") return false;
        std::unique_ptr<thex::MessageDigest> digest;
        // The outer catch names only ParseException, so an unknown algorithm is turned into false
        // here.
        try {
            digest = thex::MessageDigestFactory::getInstance(std::string(tokens[1]));
        } catch (const thex::NoSuchAlgorithmException&) {
            return false;
        }
        parseBase32Hash(tokens[2], *digest);
        return true;
    } catch (const platform::ParseException&) {
        return false;
    }
}

ContentHashUrn ContentHashUrn::parseContentMd5(std::string_view value) {
    std::unique_ptr<thex::MessageDigest> md5;
    try {
        md5 = thex::MessageDigestFactory::getInstance("MD5");
    } catch (const thex::NoSuchAlgorithmException&) {
        throw platform::ParseException("Algorithm MD5 is not a validmessage digest algorithm", -1,
                                       std::current_exception());
    }
    std::string decoded;
    try {
        // The source pumps all input through while it is constructed and owns the decoder, which
        // owns the sink, so decoded is complete afterwards and nothing is left to delete.
        CryptoPP::StringSource source(reinterpret_cast<const CryptoPP::byte*>(value.data()), value.size(), true,
                                      new CryptoPP::Base64Decoder(new CryptoPP::StringSink(decoded)));
    } catch (const CryptoPP::Exception& e) {
        throw platform::ParseException(e.what(), -1, std::current_exception());
    }
    std::vector<uint8_t> hash(decoded.begin(), decoded.end());
    // 16 bytes take 24 Base64 characters, padding included; a value that decodes to fewer or more
    // bytes fails here.
    checkHash(hash, *md5);
    return ContentHashUrn("md5", std::move(hash));
}

std::vector<uint8_t> ContentHashUrn::parseBase32Hash(std::string_view text, const thex::MessageDigest& digest) {
    std::vector<uint8_t> hash = util::Base32::decode(text);
    // Text that decodes to the wrong size is reported by its length, so checkBase32 sees only text
    // whose size fits. A 20-byte digest, for instance, takes 32 characters.
    checkHash(hash, digest);
    UrnTokens::checkBase32(text);
    return hash;
}

void ContentHashUrn::checkHash(std::span<const uint8_t> hash, const thex::MessageDigest& digest) {
    UrnTokens::checkLength(hash.size(), digest);
}

std::string ContentHashUrn::toString() const { return "urn:" + algorithm_ + ":" + util::Base32::encode(hash_); }

}  // namespace kelvrautil
