#pragma once
// The pieces of the events' text forms. An absent value prints as "null".

#include "net/EndToEndHeaders.h"
#include "platform/URL.h"
#include "util/Range.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace kelvra::event {

class EventSource;

namespace eventtext {

std::string of(const EventSource* source);
std::string of(const std::optional<platform::URL>& url);
std::string of(const std::shared_ptr<const net::EndToEndHeaders>& headers);
std::string of(const std::optional<util::Range>& range);
// "Kind: message" as the logs write failures.
std::string of(const std::exception_ptr& error);

}  // namespace eventtext

}  // namespace kelvra::event
