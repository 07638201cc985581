/*
 * Helpers for looking up a policy: reading elements and hosts, hashing a salt with a URL, and
 * applying patterns. For the hash, pascalAppend frames both texts, digest runs SHA-1 over them,
 * and modulo, hex or decimal turn the result into a number or text. Only PatternCache keeps
 * changing state, under its own lock.
 */
#include "tandrix/supplemental/PolicyLookup.h"

#include "platform/Exception.h"
#include "platform/URL.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <cctype>
#include <limits>

namespace tandrix::supplemental {

namespace {

const auto SEARCH_FLAGS = boost::match_default | boost::match_single_line | boost::match_not_dot_newline;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

const boost::regex& PolicyLookup::hostExtractPattern() {
    static const boost::regex pattern(HOST_EXTRACT_PAT, boost::regex::perl);
    return pattern;
}

// Nothing is returned when the pattern is not found or the engine gives up; an empty string means
// it matched without its first group taking part, or that the group held only white space.
std::optional<std::string> PolicyLookup::extractHost(const std::string& url) {
    boost::smatch match;
    try {
        if (!boost::regex_search(url, match, hostExtractPattern(), SEARCH_FLAGS)) return std::nullopt;
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    if (!match[1].matched) return std::string();
    std::string host = match[1].str();
    size_t first = 0;
    while (first < host.size() && isSpace(host[first])) ++first;
    size_t last = host.size();
    while (last > first && isSpace(host[last - 1])) --last;
    return host.substr(first, last - first);
}

// The first of several elements with the same id wins, and null entries are skipped.
PolicyLookup::Element PolicyLookup::findElementById(const std::vector<Element>& elements, const std::string& id) {
    for (const auto& element : elements) {
        if (element && element->getAttribute("id") == id) return element;
    }
    return nullptr;
}

std::optional<std::string> PolicyLookup::nonEmptyAttribute(const thex::XmlElement& element, const std::string& name) {
    auto value = element.getAttribute(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::string PolicyLookup::describe(const thex::XmlElement& element) {
    std::string out = "<" + element.getName();
    for (const auto& a : element.getAttributes()) out += " " + a.name + "=\"" + a.value + "\"";
    return out + ">";
}

// The length goes in front as two bytes, high byte first: "abc" adds 00 03 61 62 63, and a text of
// 300 bytes starts with 01 2c.
std::vector<uint8_t> PolicyLookup::pascalAppend(const std::vector<uint8_t>& bytes, const std::string& text) {
    std::vector<uint8_t> out;
    out.reserve(bytes.size() + 2 + text.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
    // Only the low 16 bits of a longer length are kept.
    const size_t length = text.size();
    out.push_back(static_cast<uint8_t>((length >> 8) & 0xff));
    out.push_back(static_cast<uint8_t>(length & 0xff));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The salt comes first and each text carries its length, so moving a character from one to the
// other changes the message: "ab" with "c" is 00 02 61 62 00 01 63, "a" with "bc" is 00 01 61 00
// 02 62 63.
PolicyLookup::Digest PolicyLookup::digest(const std::string& salt, const std::string& url) {
    // Texts are held as UTF-8 already: their bytes are the encoded form.
    const std::vector<uint8_t> message = pascalAppend(pascalAppend({}, salt), url);
    CryptoPP::SHA1 sha1;
    constexpr size_t PIECE = 8192;
    // Feeding the hash in pieces gives the same digest as one call; 10000 bytes go in as 8192 and
    // 1808.
    for (size_t at = 0; at < message.size(); at += PIECE)
        sha1.Update(message.data() + at, std::min(PIECE, message.size() - at));
    Digest out{};
    sha1.Final(out.data());
    return out;
}

// Reads the digest as one unsigned big-endian number and reduces it byte by byte, giving 0 to
// setSize - 1. For a digest ending in 01 02 after zeros and a setSize of 7, the remainder goes 1,
// then (256 + 2) % 7 = 6.
int32_t PolicyLookup::modulo(const Digest& digest, int32_t setSize) {
    // Zero would divide by zero below, and a negative size would become a huge unsigned modulus.
    if (setSize < 1) throw platform::ArithmeticException("modulus not positive");
    // remainder < setSize <= 2^31 - 1, so remainder * 256 + 255 fits easily.
    uint64_t remainder = 0;
    for (uint8_t b : digest) remainder = (remainder * 256 + b) % static_cast<uint64_t>(setSize);
    return static_cast<int32_t>(remainder);
}

// Leading zeros stay, two digits to a byte, unlike in decimal().
std::string PolicyLookup::hex(const Digest& digest) {
    static const char* DIGITS = "0123456789abcdef";
    std::string out;
    for (uint8_t b : digest) {
        out += DIGITS[b >> 4];
        out += DIGITS[b & 0xf];
    }
    return out;
}

std::string PolicyLookup::decimal(const Digest& digest) {
    // Repeated division of the big-endian number by 10.
    std::vector<uint8_t> number(digest.begin(), digest.end());
    std::string digits;
    auto isZero = [&] { return std::all_of(number.begin(), number.end(), [](uint8_t b) { return b == 0; }); };
    // The loop below yields no digits for zero, so it is answered here.
    if (isZero()) return "0";
    while (!isZero()) {
        unsigned remainder = 0;
        for (auto& b : number) {
            const unsigned value = remainder * 256 + b;
            // The carried remainder is at most 9, so value is at most 2559 and the quotient at
            // most 255, which fits the byte.
            b = static_cast<uint8_t>(value / 10);
            remainder = value % 10;
        }
        digits += static_cast<char>('0' + remainder);
    }
    // Digits come out lowest first: 256 is collected as "652".
    std::reverse(digits.begin(), digits.end());
    return digits;
}

bool PolicyLookup::isHttpUrl(const std::string& text) {
    try {
        platform::URL url(text);
        const std::string protocol = toLower(url.getProtocol());
        return (protocol == "http" || protocol == "https") && !url.getHost().empty();
    } catch (const platform::Exception&) {
        return false;
    }
}

std::string PolicyLookup::toLower(std::string text) {
    // The cast matters for bytes above 0x7f, which may be negative as char, and std::tolower is
    // undefined for those.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Accepts one optional sign and then digits only; an empty text, a lone sign or white space gives
// nothing.
std::optional<int32_t> PolicyLookup::parseInt32(const std::string& text) {
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    if (at == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        value = value * 10 + (text[at] - '0');
        // Stopping here keeps value from overflowing however many digits follow. The limit is one
        // above the largest int32 so that "-2147483648" gets through; the unsigned form is refused
        // after the loop.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<int32_t>::max() || value < std::numeric_limits<int32_t>::min()) return std::nullopt;
    return static_cast<int32_t>(value);
}

bool PolicyLookup::found(const boost::regex& pattern, const std::string& text) {
    try {
        return boost::regex_search(text, pattern, SEARCH_FLAGS);
    } catch (const std::runtime_error&) {
        // Too complex a match, or the engine's stack ran out.
        return false;
    }
}

// Text without a match comes back unchanged. The replacement may refer to groups as $1, so a
// dollar sign in it is not literal.
std::string PolicyLookup::replaceFirst(const boost::regex& pattern, const std::string& text,
                                       const std::string& replacement) {
    try {
        return boost::regex_replace(text, pattern, replacement,
                                    SEARCH_FLAGS | boost::format_perl | boost::format_first_only);
    } catch (const std::runtime_error& e) {
        throw platform::IllegalArgumentException(e.what());
    }
}

std::shared_ptr<const boost::regex> PolicyLookup::PatternCache::compile(const Element& document,
                                                                        const std::string& pattern,
                                                                        std::string& error) {
    std::lock_guard<std::mutex> guard(lock_);
    // The cache serves one document at a time, told apart by ownership rather than address.
    // Holding it weakly does not keep the document alive, and a null document counts as expired,
    // so the patterns are dropped on every such call.
    if (document_.owner_before(document) || document.owner_before(document_) || document_.expired()) {
        patterns_.clear();
        document_ = document;
    }
    auto it = patterns_.find(pattern);
    if (it == patterns_.end()) {
        // A failure is stored like a success, with a null regex and the reason, so a bad pattern
        // is compiled only once per document.
        Compiled compiled;
        try {
            compiled.regex = std::make_shared<const boost::regex>(pattern, boost::regex::perl);
        } catch (const std::runtime_error& e) {
            // boost::regex_error, and the engine giving up on a pattern too
            // large for it.
            compiled.error = e.what();
        }
        it = patterns_.emplace(pattern, std::move(compiled)).first;
    }
    error = it->second.error;
    // The shared pointer keeps the regex usable by the caller after another document clears the
    // cache.
    return it->second.regex;
}

}  // namespace tandrix::supplemental
