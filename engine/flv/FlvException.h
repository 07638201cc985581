#pragma once
// The failures of the FLV reader. The stream-level kinds (a malformed or an
// unsupported stream) are kept by the reader and raised again by every later
// call; a malformed tag is raised once.

#include "platform/Exception.h"

#include <string>

namespace flv {

class FlvException : public platform::Exception {
public:
    explicit FlvException(std::string message = {}, std::exception_ptr cause = nullptr)
        : platform::Exception(std::move(message), std::move(cause)) {}
    const char* kind() const noexcept override { return "FlvException"; }
};

class MalformedFlvStreamException : public FlvException {
public:
    explicit MalformedFlvStreamException(std::string message = {}, std::exception_ptr cause = nullptr)
        : FlvException(std::move(message), std::move(cause)) {}
    const char* kind() const noexcept override { return "MalformedFlvStreamException"; }
};

class MalformedFlvTagException : public FlvException {
public:
    explicit MalformedFlvTagException(std::string message = {}, std::exception_ptr cause = nullptr)
        : FlvException(std::move(message), std::move(cause)) {}
    const char* kind() const noexcept override { return "MalformedFlvTagException"; }
};

class UnsupportedFlvStreamException : public FlvException {
public:
    explicit UnsupportedFlvStreamException(std::string message = {}, std::exception_ptr cause = nullptr)
        : FlvException(std::move(message), std::move(cause)) {}
    const char* kind() const noexcept override { return "UnsupportedFlvStreamException"; }
};

}  // namespace flv
