/*
 * Passes texts to and from the database under the monitor lock_; a missing key comes back as a
 * null pointer, an empty text as a non-null one.
 */
#include "durovoveziz/PrimitiveSdbmStringStore.h"

#include <utility>

namespace durovoveziz {

PrimitiveSdbmStringStore::PrimitiveSdbmStringStore(std::filesystem::path baseDir, std::string name)
    : AbstractSdbmStore(std::move(baseDir), std::move(name)) {}

PrimitiveSdbmStringStore::Value PrimitiveSdbmStringStore::get(const std::string& key) {
    platform::Synchronized sync(lock_);
    std::optional<std::string> value = index_->get(key);
    if (!value) return nullptr;
    return std::make_shared<const std::string>(std::move(*value));
}

void PrimitiveSdbmStringStore::put(const std::string& key, Value value) {
    if (!value) throw platform::NullPointerException("value");
    platform::Synchronized sync(lock_);
    index_->put(key, *value);
}

// Checks the pair's bytes without storing them, so a caller can learn of a refusal before it
// changes anything else.
void PrimitiveSdbmStringStore::checkPut(const std::string& key, const Value& value) {
    if (!value) throw platform::NullPointerException("value");
    index_->checkPair(bytesOf(key), bytesOf(*value));
}

}  // namespace durovoveziz
