/*
 * Splits URN text and checks its pieces, reporting a bad piece as a ParseException so that a
 * parser built on these helpers has one kind of failure to handle.
 */
#include "kelvrautil/UrnTokens.h"

#include "thex/MessageDigestFactory.h"
#include "util/Base32.h"

#include "platform/Exception.h"

namespace kelvrautil {

std::vector<std::string_view> UrnTokens::tokenize(std::string_view text) {
    // The tokens are views into the caller's text, which must outlive them. For "a:/b/" the result
    // is "a" and "b".
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ':' || text[i] == '/')) ++i;
        const size_t start = i;
        while (i < text.size() && text[i] != ':' && text[i] != '/') ++i;
        // After trailing separators both positions stand at the end of the text, and no empty
        // token is added.
        if (i > start) tokens.push_back(text.substr(start, i - start));
    }
    return tokens;
}

std::unique_ptr<thex::MessageDigest> UrnTokens::digestFor(std::string_view name) {
    try {
        return thex::MessageDigestFactory::getInstance(std::string(name));
    } catch (const thex::NoSuchAlgorithmException&) {
        // The lookup's own exception is kept as the cause of the one thrown here.
        throw platform::ParseException(
            "Algorithm " + std::string(name) + " is not a valid" + "message digest algorithm", -1,
            std::current_exception());
    }
}

void UrnTokens::expectToken(std::string_view token, const char* word) {
    if (token != word) throw platform::ParseException(std::string("Expected \"") + word + "\"", -1);
}

void UrnTokens::checkLength(size_t length, const thex::MessageDigest& digest) {
    if (length != static_cast<size_t>(digest.getDigestLength())) {
        throw platform::ParseException("Incorrect hash length, expected " + std::to_string(digest.getDigestLength()) +
                                           ", got " + std::to_string(length),
                                       -1);
    }
}

void UrnTokens::checkBase32(std::string_view text) {
    if (!util::Base32::decodeStrict(text))
        throw platform::ParseException("Not a Base32 hash: " + std::string(text), -1);
}

}  // namespace kelvrautil
