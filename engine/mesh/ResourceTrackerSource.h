/*
 * Lets listeners be added and removed through an abstract interface, whose virtual destructor
 * allows an implementation to be deleted through a pointer to it.
 */
#pragma once
// Something that fires ResourceTrackerEvents to its listeners.

#include "util/EventListener.h"

#include <memory>

namespace mesh {

class ResourceTrackerSource {
public:
    virtual ~ResourceTrackerSource() = default;

    virtual void addResourceTrackerListener(const std::shared_ptr<util::EventListener>& listener) = 0;
    virtual void removeResourceTrackerListener(const std::shared_ptr<util::EventListener>& listener) = 0;

protected:
    ResourceTrackerSource() = default;
};

}  // namespace mesh
