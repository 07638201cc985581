#pragma once
// Marks the objects that fire metadata discovery events
// (MetadataDiscoveryEvent): the range bookkeeping, when the file size becomes
// known.

#include "kelvra/event/EventSource.h"

namespace kelvra::event {

class MetadataDiscoverySource : public virtual EventSource {
public:
    ~MetadataDiscoverySource() override = default;

protected:
    MetadataDiscoverySource() = default;
    MetadataDiscoverySource(const MetadataDiscoverySource&) = default;
    MetadataDiscoverySource& operator=(const MetadataDiscoverySource&) = default;
};

}  // namespace kelvra::event
