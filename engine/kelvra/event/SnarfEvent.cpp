/*
 * Builds download events that also remember their source as a SnarfSource. Each constructor first
 * converts the source for the base class, so a source of the wrong kind is refused before any
 * member of the event is set.
 */
#include "kelvra/event/SnarfEvent.h"

#include "platform/Exception.h"

#include <utility>

namespace kelvra::event {

namespace {

std::shared_ptr<DownloadSource> asDownloadSource(const std::shared_ptr<SnarfSource>& source) {
    // Without this return a null source would also fail the cast below and then be dereferenced
    // for the message.
    if (!source) return nullptr;  // the base refuses it with "null source"
    // The two markers are cast across the object, not up or down a single line of inheritance; the
    // result shares ownership with source.
    auto downloadSource = std::dynamic_pointer_cast<DownloadSource>(source);
    if (!downloadSource)
        throw platform::IllegalArgumentException("source is not a DownloadSource: " + source->toString());
    return downloadSource;
}

}  // namespace

// asDownloadSource takes the pointer by reference and leaves it intact, so it can still be moved
// into snarfSource_ once the base is built. fatal_ keeps its default of false here and in the
// range form.
SnarfEvent::SnarfEvent(std::shared_ptr<SnarfSource> source, std::optional<platform::URL> url, Headers headers)
    : DownloadEvent(asDownloadSource(source), std::move(url), std::move(headers)), snarfSource_(std::move(source)) {}

SnarfEvent::SnarfEvent(std::shared_ptr<SnarfSource> source, std::optional<platform::URL> url, Headers headers,
                       std::optional<util::Range> r, std::optional<util::Range> contentRange)
    : DownloadEvent(asDownloadSource(source), std::move(url), std::move(headers), r, contentRange),
      snarfSource_(std::move(source)) {}

SnarfEvent::SnarfEvent(std::shared_ptr<SnarfSource> source, std::optional<platform::URL> url, Headers headers,
                       std::exception_ptr t, bool fatal)
    : DownloadEvent(asDownloadSource(source), std::move(url), std::move(headers), std::move(t)),
      snarfSource_(std::move(source)),
      fatal_(fatal) {}

std::string SnarfEvent::toString() const {
    return "SnarfEvent[super=" + DownloadEvent::toString() + ",fatal=" + (fatal_ ? "true" : "false") + "]";
}

}  // namespace kelvra::event
