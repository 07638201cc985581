#pragma once
// What a tree document says about its tree: the geometry and how the nodes
// are serialised. A plain value.

#include "thex/HashTreeParameters.h"
#include "thex/HashTreeSerializationMetadata.h"

namespace thex {

class HashTreeMetadata {
public:
    HashTreeMetadata(HashTreeParameters params, HashTreeSerializationMetadata serialization)
        : params_(std::move(params)), serialization_(std::move(serialization)) {}

    const HashTreeParameters& getParams() const { return params_; }
    const HashTreeSerializationMetadata& getSerializationMetadata() const { return serialization_; }

private:
    HashTreeParameters params_;
    HashTreeSerializationMetadata serialization_;
};

}  // namespace thex
