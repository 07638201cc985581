/*
 * Pairs an instant with a URI and derives the URN text and a hash from the two; equal pairs give
 * equal hashes.
 */
#include "net/Duri.h"

#include "mesh/Urn.h"
#include "platform/Utf16.h"
#include "util/DateUtil.h"

namespace net {

Duri::Duri(int64_t date, std::optional<std::string> uri) : d_(date), uri_(std::move(uri)) {}

Duri::Duri(std::chrono::system_clock::time_point date, std::optional<std::string> uri)
    : Duri(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count(), std::move(uri)) {}

std::string Duri::toString() const {
    std::string text = util::DateUtil::fastFormatUTCyyyyMMddHHmmssSSS(d_);
    text += ':';
    text += uri_ ? *uri_ : std::string("null");
    return mesh::Urn("duri", text).toString();
}

// Unsigned arithmetic makes the wrapping well defined. For t = 4294967301 (2^32 + 5) the date part
// is 5 ^ 1 = 4; for "ab" the URI part is 31 * 97 + 98 = 3105; the result is 12420.
int32_t Duri::hashCode() const noexcept {
    const auto t = static_cast<uint64_t>(d_);
    const auto dateHash = static_cast<uint32_t>(t ^ (t >> 32));
    uint32_t uriHash = 0;
    if (uri_) {
        try {
            for (char16_t unit : platform::Utf16::fromUtf8(*uri_)) uriHash = 31 * uriHash + unit;
        } catch (...) {
            // Only an allocation failure; a hash must not throw.
            uriHash = 0;
        }
    }
    return static_cast<int32_t>(dateHash * uriHash);
}

}  // namespace net
