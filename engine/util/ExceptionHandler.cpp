/*
 * Builds the name-to-method table once, on the first call, and returns that same table afterwards.
 */
#include "util/ExceptionHandler.h"

namespace util {

const ListenerMethods<ExceptionHandler>& ExceptionHandler::listenerMethods() {
    static const auto table =
        ListenerMethods<ExceptionHandler>().add("handleException", &ExceptionHandler::handleException);
    return table;
}

}  // namespace util
