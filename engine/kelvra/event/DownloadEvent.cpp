/*
 * Builds download events and renders them as text. Construction funnels into the constructor
 * taking two ranges, which passes the source's identity to the base event; the others leave both
 * ranges empty, and one adds an exception.
 */
#include "kelvra/event/DownloadEvent.h"

#include "kelvra/event/EventText.h"

#include <utility>

namespace kelvra::event {

DownloadEvent::DownloadEvent(std::shared_ptr<DownloadSource> source, std::optional<platform::URL> url, Headers headers)
    : DownloadEvent(std::move(source), std::move(url), std::move(headers), std::nullopt, std::nullopt) {}

// The identity is taken from source before source_ moves it away, since the base is initialised
// ahead of the members. t_ stays null here.
DownloadEvent::DownloadEvent(std::shared_ptr<DownloadSource> source, std::optional<platform::URL> url, Headers headers,
                             std::optional<util::Range> r, std::optional<util::Range> contentRange)
    : util::EventObject(EventSource::identityOf(source.get())),
      source_(std::move(source)),
      url_(std::move(url)),
      headers_(std::move(headers)),
      r_(r),
      contentRange_(contentRange) {}

DownloadEvent::DownloadEvent(std::shared_ptr<DownloadSource> source, std::optional<platform::URL> url, Headers headers,
                             std::exception_ptr t)
    : DownloadEvent(std::move(source), std::move(url), std::move(headers), std::nullopt, std::nullopt) {
    // Set in the body because delegation rules out member initialisers; such an event carries an
    // error but no ranges.
    t_ = std::move(t);
}

std::string DownloadEvent::toString() const {
    return "DownloadEvent[source=" + eventtext::of(source_.get()) + ",headers=" + eventtext::of(headers_) +
           ",range=" + eventtext::of(r_) + ",contentRange=" + eventtext::of(contentRange_) +
           ",error=" + eventtext::of(t_) + "]";
}

}  // namespace kelvra::event
