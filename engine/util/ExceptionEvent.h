#pragma once
// Carries an exception that a listener raised while a dispatcher called it.

#include "util/EventObject.h"

#include <exception>
#include <string>
#include <utility>

namespace util {

class ExceptionEvent : public EventObject {
public:
    ExceptionEvent(const void* source, std::exception_ptr t) : EventObject(source), t_(std::move(t)) {}

    const std::exception_ptr& getException() const { return t_; }

    // The exception's kind and message, as the logs write it.
    std::string describeException() const;

private:
    std::exception_ptr t_;
};

}  // namespace util
