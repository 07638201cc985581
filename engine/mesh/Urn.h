#pragma once
// A URN after RFC 2141: "urn:" + namespace identifier + ":" + namespace-
// specific string. The identifier is kept lower-cased and the string escaped,
// so two URNs are equal exactly when their texts are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mesh {

class Urn {
public:
    // Characters 0 to 255 that encode leaves as they are: letters, digits and
    // the "other" characters ( ) + , - . : = @ ; $ _ ! * '.
    static const std::array<bool, 256> safeChars;

    // IllegalArgumentException "Invalid nid: '<nid as given>'" when the
    // lower-cased identifier is not valid; nss is escaped by encode.
    Urn(std::string_view nid, std::string_view nss);

    // 1 to 32 characters, the first an ASCII letter or digit, the rest
    // letters, digits or "-".
    static bool isNidValid(std::string_view nid);

    // Escapes every character outside safeChars as "%" and two lower-case hex
    // digits of the low 8 bits of its UTF-16 code unit (the text is UTF-8 and
    // is decoded first; a character above U+FFFF is two units, each escaped).
    // IllegalArgumentException "Illegal null character" for U+0000.
    static std::string encode(std::string_view text);

    const std::string& getNid() const noexcept { return nid_; }
    const std::string& getNss() const noexcept { return nss_; }

    std::string toString() const;
    // The hash of the text form, 31-based over its characters as stored
    // names and peers compute it.
    int32_t hashCode() const noexcept;

    friend bool operator==(const Urn& a, const Urn& b) noexcept {
        return a.nid_ == b.nid_ && a.nss_ == b.nss_;
    }

private:
    std::string nid_;
    std::string nss_;
};

}  // namespace mesh

template <>
struct std::hash<mesh::Urn> {
    size_t operator()(const mesh::Urn& urn) const noexcept { return static_cast<size_t>(urn.hashCode()); }
};
