/*
 * Builds the event and its text form; the sized constructor delegates to the plain one, so the
 * base's key is derived from the source in one place.
 */
#include "kelvra/event/MetadataDiscoveryEvent.h"

#include "kelvra/event/EventText.h"
#include "util/ListenerMethods.h"

#include <typeinfo>
#include <utility>

namespace kelvra::event {

// The base is initialized before source_, so the identity is read while the parameter still holds
// the pointer.
MetadataDiscoveryEvent::MetadataDiscoveryEvent(std::shared_ptr<MetadataDiscoverySource> source)
    : util::EventObject(EventSource::identityOf(source.get())), source_(std::move(source)) {}

MetadataDiscoveryEvent::MetadataDiscoveryEvent(std::shared_ptr<MetadataDiscoverySource> source, int64_t fileSize)
    : MetadataDiscoveryEvent(std::move(source)) {
    fileSize_ = fileSize;
}

std::string MetadataDiscoveryEvent::toString() const {
    return util::ListenerMethodTable::className(typeid(*this)) + "[source=" + eventtext::of(source_.get()) + "]";
}

}  // namespace kelvra::event
