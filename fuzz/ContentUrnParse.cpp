// Content and tree URNs, Content-MD5 values and their Base32 text come from
// response headers: each must parse or fail with a parse failure, and what
// parses must write back to a text that parses to the same value.

#include "FuzzSupport.h"
#include "kelvrautil/ContentHashUrn.h"
#include "kelvrautil/TreeHashUrn.h"
#include "platform/Exception.h"
#include "util/Base32.h"

#include <algorithm>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::vector<uint8_t> decoded = util::Base32::decode(text);
    fuzzsupport::check(decoded.size() == size / 8 * 5 + size % 8 * 5 / 8, "decoded length");
    const std::string encoded = util::Base32::encode(decoded);
    fuzzsupport::check(util::Base32::decode(encoded) == decoded, "Base32 does not read back", encoded);
    // A text the strict reading takes gives the bytes the lenient one does
    // from its characters before any padding, and what encode writes of them
    // is taken too.
    if (const auto strict = util::Base32::decodeStrict(text)) {
        fuzzsupport::check(*strict == util::Base32::decode(text.substr(0, std::min(text.find('='), size))),
                           "strict Base32 differs from its characters");
        fuzzsupport::check(util::Base32::decodeStrict(util::Base32::encode(*strict)) == strict,
                           "strict Base32 does not read back");
    }

    try {
        const kelvrautil::TreeHashUrn urn = kelvrautil::TreeHashUrn::parse(text);
        const std::string written = urn.toString();
        fuzzsupport::check(kelvrautil::TreeHashUrn::parse(written) == urn, "tree URN does not read back", written);
        fuzzsupport::check(kelvrautil::TreeHashUrn::isTreeHashUrn(text), "tree URN test disagrees");
    } catch (const platform::ParseException&) {
        fuzzsupport::check(!kelvrautil::TreeHashUrn::isTreeHashUrn(text), "tree URN test disagrees");
    }

    try {
        const kelvrautil::ContentHashUrn urn = kelvrautil::ContentHashUrn::parse(text);
        const std::string written = urn.toString();
        fuzzsupport::check(kelvrautil::ContentHashUrn::parse(written) == urn, "content URN does not read back",
                           written);
        fuzzsupport::check(kelvrautil::ContentHashUrn::isContentHashUrn(text), "content URN test disagrees");
    } catch (const platform::ParseException&) {
        fuzzsupport::check(!kelvrautil::ContentHashUrn::isContentHashUrn(text), "content URN test disagrees");
    }

    try {
        const kelvrautil::ContentHashUrn md5 = kelvrautil::ContentHashUrn::parseContentMd5(text);
        fuzzsupport::check(md5.getHash().size() == 16 && md5.getAlgorithm() == "md5", "Content-MD5 value");
    } catch (const platform::ParseException&) {
    }
    return 0;
}
