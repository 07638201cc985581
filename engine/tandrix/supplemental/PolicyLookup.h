#pragma once
// What the mirror and gateway lookups share: reading a policy document
// (elements by id, attributes where an empty value counts as absent, a
// printable element for warnings), the host of a requested URL, the salted
// SHA-1 index that picks one host of a numbered family, and the test that a
// computed address is one the engine may connect to.
//
// The index: the salt and the URL, each as UTF-8 bytes prefixed by the low
// 16 bits of their length (high byte first), hashed with SHA-1; the 160-bit
// digest, read as an unsigned big-endian number, modulo the set size. The
// reduction runs byte by byte, so no big-number arithmetic is needed; a set
// size below 1 has no index (platform::ArithmeticException).
//
// Patterns of a document are compiled once per document (PatternCache) and
// applied as searches, as the request filter applies its own: "^" and "$"
// hold only at the ends of the text and "." stops at a line break. A search
// the regular-expression engine gives up on counts as no match.

#include "thex/XmlElement.h"

#include <boost/regex.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandrix::supplemental {

class PolicyLookup {
public:
    using Element = std::shared_ptr<thex::XmlElement>;
    using Digest = std::array<uint8_t, 20>;

    // "^https?://([^/]+?)(:\d+)?/": group 1 is the host.
    static constexpr const char* HOST_EXTRACT_PAT = "^https?://([^/]+?)(:\\d+)?/";
    static const boost::regex& hostExtractPattern();

    // Group 1 of HOST_EXTRACT_PAT in the URL, trimmed of white space (case
    // kept); none when the pattern is not found.
    static std::optional<std::string> extractHost(const std::string& url);

    // The first element whose "id" attribute equals id exactly, or empty.
    static Element findElementById(const std::vector<Element>& elements, const std::string& id);
    // The attribute, none when absent or empty (hostname, uri-selector).
    static std::optional<std::string> nonEmptyAttribute(const thex::XmlElement& element, const std::string& name);
    // The element as warnings print it: <name a="v" ...>.
    static std::string describe(const thex::XmlElement& element);

    // bytes + the low 16 bits of the text's length (high byte first) + the
    // text's bytes.
    static std::vector<uint8_t> pascalAppend(const std::vector<uint8_t>& bytes, const std::string& text);
    // SHA-1 of pascalAppend(pascalAppend({}, salt), url).
    static Digest digest(const std::string& salt, const std::string& url);
    // The digest as an unsigned big-endian number modulo setSize;
    // platform::ArithmeticException "modulus not positive" when setSize < 1.
    static int32_t modulo(const Digest& digest, int32_t setSize);
    static std::string hex(const Digest& digest);
    // The digest as an unsigned big-endian number, in decimal.
    static std::string decimal(const Digest& digest);

    // A text the URL layer parses as an http or https URL with a host.
    static bool isHttpUrl(const std::string& text);
    static std::string toLower(std::string text);
    // A parse of a signed decimal 32-bit number (an optional sign, then
    // digits only); none otherwise.
    static std::optional<int32_t> parseInt32(const std::string& text);

    // Whether the pattern is found anywhere in the text.
    static bool found(const boost::regex& pattern, const std::string& text);
    // The text with the first match of the pattern replaced (group references
    // as "$1"); the text itself when nothing matches. platform::
    // IllegalArgumentException when the engine gives up.
    static std::string replaceFirst(const boost::regex& pattern, const std::string& text,
                                    const std::string& replacement);

    // The compiled patterns of one document at a time: a new document
    // empties the cache. Thread-safe; the compiled patterns are shared and
    // immutable.
    class PatternCache {
    public:
        // The compiled pattern, or empty with the engine's message in error.
        std::shared_ptr<const boost::regex> compile(const Element& document, const std::string& pattern,
                                                    std::string& error);

    private:
        struct Compiled {
            std::shared_ptr<const boost::regex> regex;
            std::string error;
        };
        std::mutex lock_;
        std::weak_ptr<thex::XmlElement> document_;  // guarded by lock_
        std::map<std::string, Compiled> patterns_;   // guarded by lock_
    };
};

}  // namespace tandrix::supplemental
