#pragma once
// Tree documents built in tests: DIME records, the XML description and the
// serialised Tiger tree of some content (root first, then each row of
// 24-byte nodes, breadth first). Header-only; the test program links the
// tree component for the Tiger digest.

#include "thex/TigerMessageDigest.h"

#include "support/DimeDocument.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace thexdoc {

using dimedoc::Record;
using dimedoc::record;

inline constexpr const char* TIGER_URI = "http://open-content.net/spec/digest/tiger";
inline constexpr const char* BREADTH_FIRST = "http://open-content.net/spec/thex/breadthfirst";
inline constexpr const char* TREE_URI = "urn:uuid:09233523-345b-4351-b623-5dsf35sgs5d6";

struct Xml {
    int64_t size = 0;
    std::string segmentSize = "1024";
    std::string outputSize = "24";
    std::string algorithm = TIGER_URI;
    std::string depth = "1";
    std::string uri = TREE_URI;
    std::string element = "serializedtree";
    bool doctype = true;
    std::string extra;  // inside the internal subset or before the root

    std::string text() const {
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (doctype) s += "<!DOCTYPE hashtree SYSTEM \"http://open-content.net/spec/thex/thex.dtd\">\n";
        s += extra;
        s += "<hashtree>\n<file size=\"" + std::to_string(size) + "\" segmentsize=\"" + segmentSize + "\"/>\n";
        s += "<digest algorithm=\"" + algorithm + "\" outputsize=\"" + outputSize + "\"/>\n";
        s += "<" + element + " depth=\"" + depth + "\" type=\"" + std::string(BREADTH_FIRST) + "\" uri=\"" + uri +
             "\"/>\n</hashtree>";
        return s;
    }
};

inline std::vector<uint8_t> tiger(std::span<const uint8_t> bytes) {
    thex::TigerMessageDigest t;
    t.update(bytes);
    return t.digest();
}

// The rows of the tree of the content, root first (a standard serialised
// tree: ceil(log2 leaves) + 1 rows).
inline std::vector<std::vector<std::vector<uint8_t>>> rows(std::span<const uint8_t> content, size_t segment = 1024) {
    std::vector<std::vector<uint8_t>> level;
    const size_t leaves = content.empty() ? 1 : (content.size() + segment - 1) / segment;
    for (size_t i = 0; i < leaves; ++i) {
        std::vector<uint8_t> in{0x00};
        const auto piece = content.subspan(std::min(i * segment, content.size()),
                                           std::min(segment, content.size() - std::min(i * segment, content.size())));
        in.insert(in.end(), piece.begin(), piece.end());
        level.push_back(tiger(in));
    }
    std::vector<std::vector<std::vector<uint8_t>>> all{level};
    while (all.back().size() > 1) {
        const auto& below = all.back();
        std::vector<std::vector<uint8_t>> up;
        for (size_t i = 0; i < below.size(); i += 2) {
            if (i + 1 == below.size()) {
                up.push_back(below[i]);
                continue;
            }
            std::vector<uint8_t> in{0x01};
            in.insert(in.end(), below[i].begin(), below[i].end());
            in.insert(in.end(), below[i + 1].begin(), below[i + 1].end());
            up.push_back(tiger(in));
        }
        all.push_back(std::move(up));
    }
    return {all.rbegin(), all.rend()};
}

inline std::string serialise(const std::vector<std::vector<std::vector<uint8_t>>>& rows) {
    std::string out;
    for (const auto& row : rows)
        for (const auto& node : row) out.append(node.begin(), node.end());
    return out;
}

struct Document {
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> root;
    int64_t hashOffset = 0;  // where the serialised tree starts
    int32_t depth = 0;
};

// XML record then tree record; the tree in the standard rows, or with the
// top node repeated once more above a power-of-two root (this system's own
// level count) when fullDepth is set.
inline Document document(std::span<const uint8_t> content, bool fullDepth = false, Xml xml = {}) {
    auto r = rows(content);
    if (fullDepth && r.size() > 1 && (r.back().size() & (r.back().size() - 1)) == 0) r.insert(r.begin(), r.front());
    if (fullDepth && r.size() == 1) r.insert(r.begin(), r.front());
    Document d;
    d.root = r.front().front();
    d.depth = static_cast<int32_t>(r.size());
    xml.size = static_cast<int64_t>(content.size());
    if (xml.depth == "1") xml.depth = std::to_string(d.depth);
    Record x{.first = true, .tnf = 1, .type = "text/xml", .data = xml.text()};
    d.bytes = record(x);
    const std::string tree = serialise(r);
    Record t{.last = true, .tnf = 2, .id = xml.uri, .type = BREADTH_FIRST, .data = tree};
    const auto tr = record(t);
    d.hashOffset = static_cast<int64_t>(d.bytes.size() + 12 + (xml.uri.size() + 3) / 4 * 4 +
                                        (std::string(BREADTH_FIRST).size() + 3) / 4 * 4);
    d.bytes.insert(d.bytes.end(), tr.begin(), tr.end());
    return d;
}

}  // namespace thexdoc
