#pragma once
// An event about a resource and one place where it is kept.

#include "mesh/Urn.h"
#include "util/EventObject.h"

#include <optional>
#include <string>

namespace mesh {

class ResourceTrackerEvent : public util::EventObject {
public:
    ResourceTrackerEvent(const void* source, Urn urn, std::optional<std::string> location);

    const Urn& getUrn() const { return urn_; }
    const std::optional<std::string>& getLocation() const { return location_; }

    // "ResourceTrackerEvent[urn=<urn>,location=<location or null>]"
    std::string toString() const override;

private:
    Urn urn_;
    std::optional<std::string> location_;
};

}  // namespace mesh
