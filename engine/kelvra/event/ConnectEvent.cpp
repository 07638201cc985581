/*
 * Builds connect events and renders them as text. The constructors converge on the one taking an
 * exception, which hands the source's identity to the base event and stores the rest.
 */
#include "kelvra/event/ConnectEvent.h"

#include "kelvra/event/EventText.h"

#include <utility>

namespace kelvra::event {

ConnectEvent::ConnectEvent(std::shared_ptr<ConnectSource> source, std::optional<platform::URL> url)
    : ConnectEvent(std::move(source), std::move(url), nullptr, std::exception_ptr()) {}

// The base is initialised before any member, so source.get() is read while the parameter still
// holds the pointer that source_ then takes over.
ConnectEvent::ConnectEvent(std::shared_ptr<ConnectSource> source, std::optional<platform::URL> url, Headers headers,
                           std::exception_ptr t)
    : util::EventObject(EventSource::identityOf(source.get())),
      source_(std::move(source)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      t_(std::move(t)) {}

ConnectEvent::ConnectEvent(std::shared_ptr<ConnectSource> source, std::optional<platform::URL> url, Headers headers,
                           int64_t connectTime)
    : ConnectEvent(std::move(source), std::move(url), std::move(headers), std::exception_ptr()) {
    // A delegating constructor can't also initialise members, so the time replaces the default -1
    // here.
    connectTime_ = connectTime;
}

std::string ConnectEvent::toString() const {
    return "ConnectEvent[source=" + eventtext::of(source_.get()) + ",url=" + eventtext::of(url_) +
           ",headers=" + eventtext::of(headers_) + ",connectTime=" + std::to_string(connectTime_) +
           ",error=" + eventtext::of(t_) + "]";
}

}  // namespace kelvra::event
