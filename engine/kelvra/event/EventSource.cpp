/*
 * Gives event sources a default text form: the object's runtime class name, "@", then its
 * identity.
 */
#include "kelvra/event/EventSource.h"

#include "util/ListenerMethods.h"

#include <sstream>
#include <typeinfo>

namespace kelvra::event {

std::string EventSource::toString() const {
    std::ostringstream out;
    out << util::ListenerMethodTable::className(typeid(*this)) << "@" << identity();
    return out.str();
}

}  // namespace kelvra::event
