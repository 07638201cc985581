/*
 * Builds, copies, prints and compares the entry records of object stores. A record refers to its
 * key list, statistics and attributes through pointers, so copying one does not duplicate what
 * they point to. A null pointer is a state of its own: toString() prints it as "null", and
 * sameContent() tells it apart from an empty list or map.
 */
#include "store/AbstractObjectStore.h"

#include "store/AccessStatisticsImpl.h"

#include <chrono>

namespace store {

AbstractObjectStoreEntry::AbstractObjectStoreEntry(std::string uniqueId, KeyList keys,
                                                   std::shared_ptr<const AccessStatistics> stats,
                                                   AttributeMap attributes)
    : keys_(std::move(keys)), as_(std::move(stats)), uniqueId_(std::move(uniqueId)), attributes_(std::move(attributes)) {}

std::shared_ptr<AbstractObjectStoreEntry> AbstractObjectStoreEntry::createDefault(const std::string& key,
                                                                                  const std::string& uniqueId,
                                                                                  int64_t nowMillis) {
    // The statistics are filled in while this function alone holds them; the entry then takes them
    // as const.
    auto stats = std::make_shared<AccessStatisticsImpl>();
    stats->setCreationTime(nowMillis);
    stats->setLastAccessTime(nowMillis);
    stats->setAccessCount(1);
    stats->setStorageCost(1);
    stats->setRetrievalCost(1);
    stats->setInflationValue(0);
    return std::make_shared<AbstractObjectStoreEntry>(uniqueId, std::make_shared<const Keys>(Keys{key}),
                                                      std::move(stats), nullptr);
}

// The wall clock can be set back, so a later call may return a smaller number than an earlier one.
int64_t AbstractObjectStoreEntry::currentTimeMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The copy shares keys, statistics and attributes with this entry; a setter on the copy swaps its
// own pointer and leaves this entry as it was.
std::shared_ptr<AbstractObjectStoreEntry> AbstractObjectStoreEntry::clone() const {
    return std::make_shared<AbstractObjectStoreEntry>(*this);
}

// An entry from createDefault with key "a" prints keys=[a] and attrib=null, while an empty key
// list prints as [].
std::string AbstractObjectStoreEntry::toString() const {
    std::string keys = "null";
    if (keys_) {
        keys = "[";
        for (size_t i = 0; i < keys_->size(); ++i) {
            if (i != 0) keys += ", ";
            keys += (*keys_)[i];
        }
        keys += "]";
    }
    std::string attrib = "null";
    if (attributes_) {
        attrib = "{";
        bool first = true;
        for (const auto& [name, value] : *attributes_) {
            if (!first) attrib += ", ";
            first = false;
            attrib += name + "=" + attributeText(value);
        }
        attrib += "}";
    }
    return "AbstractObjectStore.Entry[uniqueId=" + uniqueId_ + ",keys=" + keys +
           ",stats=" + (as_ ? as_->toString() : std::string("null")) + "attrib=" + attrib + "]";
}

namespace {

// Reads both sides through the interface, so the concrete classes need not match. With a null on
// either side the result is true only if both are null.
bool sameStats(const AccessStatistics* a, const AccessStatistics* b) {
    if (!a || !b) return a == b;
    return a->getInflationValue() == b->getInflationValue() && a->getAccessCount() == b->getAccessCount() &&
           a->getLastAccessTime() == b->getLastAccessTime() && a->getCreationTime() == b->getCreationTime() &&
           a->getStorageCost() == b->getStorageCost() && a->getRetrievalCost() == b->getRetrievalCost();
}

}  // namespace

bool AbstractObjectStoreEntry::sameContent(const ObjectStoreEntry& a, const ObjectStoreEntry& b) {
    if (a.getUniqueId() != b.getUniqueId()) return false;
    const KeyList ka = a.keys();
    const KeyList kb = b.keys();
    // If either list is absent the pointers are compared, so null against an empty list counts as
    // different; otherwise the keys themselves are compared.
    if (!ka || !kb ? ka != kb : *ka != *kb) return false;
    if (!sameStats(a.getAccessStatistics().get(), b.getAccessStatistics().get())) return false;
    const AttributeMap aa = a.getAttributes();
    const AttributeMap ab = b.getAttributes();
    if (!aa || !ab) return aa == ab;
    return *aa == *ab;
}

}  // namespace store
