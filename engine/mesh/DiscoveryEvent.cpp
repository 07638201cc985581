/*
 * Carries one reported location with its source and optional URN; the strings are moved in and
 * stay unchanged afterwards.
 */
#include "mesh/DiscoveryEvent.h"

#include "mesh/DiscoverySource.h"

namespace mesh {

DiscoveryEvent::DiscoveryEvent(const DiscoverySource* source, std::optional<std::string> urn, std::string url)
    : util::EventObject(source), urn_(std::move(urn)), url_(std::move(url)) {}

std::string DiscoveryEvent::toString() const {
    // An absent URN prints as null.
    return "DiscoveryEvent[urn=" + (urn_ ? *urn_ : std::string("null")) + ",url=" + url_ + "]";
}

}  // namespace mesh
