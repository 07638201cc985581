#pragma once
// The root of a hash tree as named in response headers:
// "urn:tree:" + algorithm + ["/" + segment size] + ":" + Base32 root.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvrautil {

class TreeHashUrn {
public:
    static constexpr int64_t DEFAULT_SEGMENT_SIZE = 1024;

    TreeHashUrn(std::string algorithm, int64_t segmentSize, std::vector<uint8_t> hash);

    // platform::ParseException for anything but a tree URN whose root has
    // exactly the algorithm's digest length.
    static TreeHashUrn parse(std::string_view text);
    // Whether parse accepts the text.
    static bool isTreeHashUrn(std::string_view text);

    const std::string& getAlgorithm() const { return algorithm_; }
    int64_t getSegmentSize() const { return segmentSize_; }
    const std::vector<uint8_t>& getHash() const { return hash_; }

    // The segment part only when it is not 1024; the root in upper-case Base32.
    std::string toString() const;
    bool operator==(const TreeHashUrn& other) const = default;

private:
    std::string algorithm_;
    int64_t segmentSize_;
    std::vector<uint8_t> hash_;
};

}  // namespace kelvrautil
