#pragma once
// The page database's own failure: a kind of I/O failure.

#include "platform/Exception.h"

#include <exception>
#include <string>

namespace sdbm {

class SdbmException : public platform::IOException {
public:
    explicit SdbmException(std::string message = {}, std::exception_ptr cause = nullptr)
        : platform::IOException(std::move(message), std::move(cause)) {}
    const char* kind() const noexcept override { return "SdbmException"; }
};

}  // namespace sdbm
