/*
 * Builds URNs in one normal form, so that two of them can be compared part by part. The
 * constructor lower-cases and checks the identifier, then escapes the specific string with the
 * help of a table of safe characters; toString and hashCode work from these stored parts. For
 * example, "SHA1" with "a b" becomes "urn:sha1:a%20b".
 */
#include "mesh/Urn.h"

#include "platform/Exception.h"
#include "platform/Utf16.h"

namespace mesh {

namespace {

bool isAsciiLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::array<bool, 256> makeSafeChars() {
    std::array<bool, 256> safe{};
    for (int c = 0; c < 256; ++c) safe[c] = isAsciiLetterOrDigit(static_cast<char>(c));
    for (char c : std::string_view("()+,-.:=@;$_!*'")) safe[static_cast<unsigned char>(c)] = true;
    return safe;
}

}  // namespace

const std::array<bool, 256> Urn::safeChars = makeSafeChars();

Urn::Urn(std::string_view nid, std::string_view nss) {
    std::string lower(nid);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (!isNidValid(lower)) throw platform::IllegalArgumentException("Invalid nid: '" + std::string(nid) + "'");
    nid_ = std::move(lower);
    // Text that is already escaped is escaped again, because "%" is not a safe character: "%20"
    // becomes "%2520".
    nss_ = encode(nss);
}

bool Urn::isNidValid(std::string_view nid) {
    // Only ASCII is valid, so counting bytes counts characters here.
    if (nid.empty() || nid.size() > 32 || !isAsciiLetterOrDigit(nid[0])) return false;
    for (char c : nid.substr(1)) {
        if (!isAsciiLetterOrDigit(c) && c != '-') return false;
    }
    return true;
}

std::string Urn::encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char16_t unit : platform::Utf16::fromUtf8(text)) {
        if (unit == 0) throw platform::IllegalArgumentException("Illegal null character");
        if (unit < 256 && safeChars[unit]) {
            out.push_back(static_cast<char>(unit));
        } else {
            out.push_back('%');
            // High digit first: U+00E9 gives "%e9", and U+20AC, of which the low 8 bits are kept,
            // gives "%ac".
            out.push_back(HEX[(unit >> 4) & 0xF]);
            out.push_back(HEX[unit & 0xF]);
        }
    }
    return out;
}

std::string Urn::toString() const {
    return "urn:" + nid_ + ":" + nss_;
}

// Hashes the pieces in the order toString joins them, without building the string. The sum is
// unsigned so that it wraps on overflow, which would be undefined for a signed one.
int32_t Urn::hashCode() const noexcept {
    // The text form is ASCII, so its bytes are its UTF-16 units.
    uint32_t h = 0;
    for (char c : std::string_view("urn:")) h = 31 * h + static_cast<unsigned char>(c);
    for (char c : nid_) h = 31 * h + static_cast<unsigned char>(c);
    h = 31 * h + static_cast<unsigned char>(':');
    for (char c : nss_) h = 31 * h + static_cast<unsigned char>(c);
    return static_cast<int32_t>(h);
}

}  // namespace mesh
