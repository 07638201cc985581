#pragma once
// Shared by the two filter connections: runs a forwarded call and turns the
// wrapped connection's inability to perform it into an unsupported-operation
// failure that names the operation and carries the original failure.

#include "platform/Exception.h"

#include <exception>
#include <utility>

namespace net::detail {

template <class F>
auto forwardOrUnsupported(const char* operation, F&& call) -> decltype(call()) {
    try {
        return call();
    } catch (const platform::UnsupportedOperationException&) {
        throw platform::UnsupportedOperationException(operation, std::current_exception());
    }
}

}  // namespace net::detail
