/*
 * Builds a source's default text from its runtime class and the address of the complete, most
 * derived object.
 */
#include "io/AccessSource.h"

#include "util/ListenerMethods.h"

#include <sstream>
#include <typeinfo>

namespace io {

std::string AccessSource::toString() const {
    std::ostringstream out;
    out << util::ListenerMethodTable::className(typeid(*this)) << "@" << dynamic_cast<const void*>(this);
    return out.str();
}

}  // namespace io
