/*
 * Stores the URN and optional location of an event and renders them as text, writing "null" when
 * no location was given.
 */
#include "mesh/ResourceTrackerEvent.h"

namespace mesh {

ResourceTrackerEvent::ResourceTrackerEvent(const void* source, Urn urn, std::optional<std::string> location)
    : util::EventObject(source), urn_(std::move(urn)), location_(std::move(location)) {}

std::string ResourceTrackerEvent::toString() const {
    return "ResourceTrackerEvent[urn=" + urn_.toString() + ",location=" + (location_ ? *location_ : "null") + "]";
}

}  // namespace mesh
