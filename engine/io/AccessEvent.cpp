/*
 * Copies both texts at construction, so toString never follows either pointer.
 */
#include "io/AccessEvent.h"

#include "io/AccessSource.h"

#include <utility>

namespace io {

// The base is built first, so it sees a null source before source->toString() is called.
AccessEvent::AccessEvent(const AccessSource* source, const void* accessor, std::string accessorText)
    : util::EventObject(source),
      source_(source),
      accessor_(accessor),
      sourceText_(source->toString()),
      accessorText_(std::move(accessorText)) {}

std::string AccessEvent::toString() const {
    return "AccessEvent[source=" + sourceText_ + ",accessor=" + accessorText_ + "]";
}

}  // namespace io
