/*
 * Turns the parts of an event into text for the events' toString methods, with one overload per
 * kind of value, so that callers can pass an absent source, URL, header set, range or error
 * without checking it first.
 */
#include "kelvra/event/EventText.h"

#include "kelvra/event/EventSource.h"
#include "platform/Exception.h"

namespace kelvra::event::eventtext {

namespace {
const char* const NULL_TEXT = "null";
}  // namespace

std::string of(const EventSource* source) { return source ? source->toString() : NULL_TEXT; }

std::string of(const std::optional<platform::URL>& url) { return url ? url->toString() : NULL_TEXT; }

std::string of(const std::shared_ptr<const net::EndToEndHeaders>& headers) {
    return headers ? headers->toString() : NULL_TEXT;
}

std::string of(const std::optional<util::Range>& range) { return range ? range->toString() : NULL_TEXT; }

std::string of(const std::exception_ptr& error) {
    if (!error) return NULL_TEXT;
    // Rethrowing is the way to reach the object behind an exception_ptr; the last handler takes
    // thrown values that do not derive from std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return platform::describe(e);
    } catch (...) {
        return "exception of unknown type";
    }
}

}  // namespace kelvra::event::eventtext
