#pragma once
// The failures of the FLM index reader. Header failures are kept by the
// reader and raised again by every later call.

#include "platform/Exception.h"

#include <string>

namespace flv {

class FlmException : public platform::Exception {
public:
    explicit FlmException(std::string message = {}, std::exception_ptr cause = nullptr)
        : platform::Exception(std::move(message), std::move(cause)) {}
    const char* kind() const noexcept override { return "FlmException"; }
};

class MalformedFlmStreamException : public FlmException {
public:
    explicit MalformedFlmStreamException(std::string message = {}, std::exception_ptr cause = nullptr)
        : FlmException(std::move(message), std::move(cause)) {}
    const char* kind() const noexcept override { return "MalformedFlmStreamException"; }
};

class UnsupportedFlmStreamException : public FlmException {
public:
    explicit UnsupportedFlmStreamException(std::string message = {}, std::exception_ptr cause = nullptr)
        : FlmException(std::move(message), std::move(cause)) {}
    const char* kind() const noexcept override { return "UnsupportedFlmStreamException"; }
};

}  // namespace flv
