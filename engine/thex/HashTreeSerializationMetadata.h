#pragma once
// What a tree document says about how its tree is serialised: the digest
// algorithm's URI, the serialisation type's URI and the URI of the record that
// holds the nodes. A plain value.

#include <cstdint>
#include <functional>
#include <string>

namespace thex {

class HashTreeSerializationMetadata {
public:
    HashTreeSerializationMetadata(std::string algorithmUri, std::string serializationTypeUri, std::string treeUri)
        : algorithmUri_(std::move(algorithmUri)),
          serializationTypeUri_(std::move(serializationTypeUri)),
          treeUri_(std::move(treeUri)) {}

    const std::string& getAlgorithmUri() const { return algorithmUri_; }
    const std::string& getSerializationTypeUri() const { return serializationTypeUri_; }
    const std::string& getTreeUri() const { return treeUri_; }

    bool operator==(const HashTreeSerializationMetadata& other) const = default;
    // The exclusive or of the three texts' hash codes (31-based, as the
    // peers' run time computes text hashes).
    int32_t hashCode() const;
    std::string toString() const;

private:
    std::string algorithmUri_;
    std::string serializationTypeUri_;
    std::string treeUri_;
};

}  // namespace thex

template <>
struct std::hash<thex::HashTreeSerializationMetadata> {
    size_t operator()(const thex::HashTreeSerializationMetadata& m) const noexcept {
        return static_cast<uint32_t>(m.hashCode());
    }
};
