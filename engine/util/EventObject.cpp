/*
 * Refuses a null source and prints an event under its own class's name, since typeid on a
 * polymorphic object yields the derived type.
 */
#include "util/EventObject.h"

#include "platform/Exception.h"
#include "util/ListenerMethods.h"

#include <sstream>
#include <typeinfo>

namespace util {

EventObject::EventObject(const void* source) : source_(source) {
    if (!source) throw platform::IllegalArgumentException("null source");
}

std::string EventObject::toString() const {
    std::ostringstream out;
    out << ListenerMethodTable::className(typeid(*this)) << "[source=" << source_ << "]";
    return out.str();
}

}  // namespace util
