#pragma once
// Fixed tables of the hash trees: tree-file modes, digest algorithm names with
// their identifier URIs, and the leading bytes of a tree document that hold
// its description.

#include "util/Range.h"
#include "util/RangeSet.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace thex {

class ThexConstants {
public:
    // A received tree: nodes come from a downloaded document and are checked
    // against their parents.
    static constexpr int32_t MODE_READ_ONLY = 0;
    // Named only; no tree is built in this mode.
    static constexpr int32_t MODE_WRITE_ONLY = 1;
    // A calculated tree: leaves are digested from local content.
    static constexpr int32_t MODE_READ_WRITE = 2;
    static constexpr std::array<const char*, 3> MODE_STRINGS = {"read-only", "write-only", "read/write"};

    static constexpr std::array<const char*, 5> ALGORITHMS = {"MD5", "SHA-1", "SHA", "SHA1", "TIGER"};
    static constexpr std::array<const char*, 5> ALGORITHM_URIS = {
        "http://www.w3.org/2001/04/xmldsig-more#md5",
        "http://www.w3.org/2000/09/xmldsig#sha1",
        "http://www.w3.org/2000/09/xmldsig#sha1",
        "http://www.w3.org/2000/09/xmldsig#sha1",
        "http://open-content.net/spec/digest/tiger",
    };
    static constexpr const char* TIGER_NAME = "TIGER";
    static constexpr const char* DEFAULT_ALGORITHM = "TIGER";

    // The first 1024 bytes of a received tree document.
    static inline const util::Range INITIAL_RANGE{0, 1023};
    static inline const util::RangeSet INITIAL_RANGES{INITIAL_RANGE};

    ThexConstants() = delete;

    // The name of a mode number; "unknown" for a number outside the table.
    static const char* getModeString(int32_t mode);
    // The name of the first algorithm whose URI equals uri ignoring case.
    static std::optional<std::string> getAlgorithmForUri(const std::string& uri);
    // The URI of an algorithm name, compared ignoring case.
    static std::optional<std::string> getUriForAlgorithm(const std::string& name);
};

}  // namespace thex
