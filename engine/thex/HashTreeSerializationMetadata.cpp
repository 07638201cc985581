/*
 * Hashes and prints the three URIs of a serialisation description.
 */
#include "thex/HashTreeSerializationMetadata.h"

namespace thex {

namespace {
// Unsigned arithmetic makes overflow wrap instead of being undefined; "ab" gives 31 * 97 + 98 =
// 3105.
int32_t textHash(const std::string& s) {
    uint32_t h = 0;
    for (unsigned char c : s) h = 31 * h + c;
    return static_cast<int32_t>(h);
}
}  // namespace

int32_t HashTreeSerializationMetadata::hashCode() const {
    return textHash(algorithmUri_) ^ textHash(serializationTypeUri_) ^ textHash(treeUri_);
}

std::string HashTreeSerializationMetadata::toString() const {
    return "algorithm=" + algorithmUri_ + ":type=" + serializationTypeUri_ + ":uri=" + treeUri_;
}

}  // namespace thex
