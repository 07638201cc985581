/*
 * Rethrows the held exception to learn its type; a null pointer is answered first because
 * rethrowing it is undefined.
 */
#include "util/ExceptionEvent.h"

#include "platform/Exception.h"

namespace util {

std::string ExceptionEvent::describeException() const {
    if (!t_) return "null";
    try {
        std::rethrow_exception(t_);
    } catch (const std::exception& e) {
        return platform::describe(e);
    } catch (...) {
        return "exception of unknown type";
    }
}

}  // namespace util
