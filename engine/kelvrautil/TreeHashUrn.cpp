/*
 * Turns a tree URN into its algorithm, segment size and root bytes, and back into text. Parsing
 * goes from splitting through the two fixed words and the digest to the root, whose length is
 * checked against that digest, so a failure at one step throws before the next.
 */
#include "kelvrautil/TreeHashUrn.h"

#include "kelvrautil/UrnTokens.h"
#include "thex/MessageDigest.h"
#include "util/Base32.h"

#include "platform/Exception.h"

#include <charconv>

namespace kelvrautil {

TreeHashUrn::TreeHashUrn(std::string algorithm, int64_t segmentSize, std::vector<uint8_t> hash)
    : algorithm_(std::move(algorithm)), segmentSize_(segmentSize), hash_(std::move(hash)) {}

TreeHashUrn TreeHashUrn::parse(std::string_view text) {
    const std::vector<std::string_view> tokens = UrnTokens::tokenize(text);
    // Both separators count alike, so "urn:tree:x/2048:ROOT" gives five tokens, while
    // "urn:tree:x:ROOT" and "urn:tree:x/:ROOT" give four and keep the default segment size.
    if (tokens.size() != 4 && tokens.size() != 5) {
        throw platform::ParseException("Expected 4 or 5 tokens, got " + std::to_string(tokens.size()), -1);
    }
    UrnTokens::expectToken(tokens[0], "urn");
    UrnTokens::expectToken(tokens[1], "tree");
    const std::unique_ptr<thex::MessageDigest> digest = UrnTokens::digestFor(tokens[2]);
    int64_t segmentSize = DEFAULT_SEGMENT_SIZE;
    if (tokens.size() == 5) {
        const std::string_view s = tokens[3];
        // A leading '+' is accepted as by the platform's decimal parser.
        const size_t skip = s.size() > 1 && s[0] == '+' ? 1 : 0;
        const auto [end, ec] = std::from_chars(s.data() + skip, s.data() + s.size(), segmentSize);
        if (ec != std::errc() || end != s.data() + s.size()) {
            throw platform::ParseException("For input string: \"" + std::string(s) + "\"", -1);
        }
    }
    std::vector<uint8_t> hash = util::Base32::decode(tokens.back());
    UrnTokens::checkLength(hash.size(), *digest);
    UrnTokens::checkBase32(tokens.back());
    return TreeHashUrn(std::string(tokens[2]), segmentSize, std::move(hash));
}

bool TreeHashUrn::isTreeHashUrn(std::string_view text) {
    try {
        // The parsed value is dropped; exceptions other than ParseException pass through to the
        // caller.
        parse(text);
        return true;
    } catch (const platform::ParseException&) {
        return false;
    }
}

std::string TreeHashUrn::toString() const {
    std::string text = "urn:tree:" + algorithm_;
    // A text with "/1024" therefore comes back without it, yet parses to an equal value.
    if (segmentSize_ != DEFAULT_SEGMENT_SIZE) text += "/" + std::to_string(segmentSize_);
    return text + ":" + util::Base32::encode(hash_);
}

}  // namespace kelvrautil
