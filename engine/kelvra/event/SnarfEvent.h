#pragma once
// Something happened while one range body was read ("snarfed"): a piece of it
// arrived, or the read completed, failed, was canceled or stalled. Fired by
// the range body reader and its stall timer.
//
// The source is a SnarfSource that must also be a DownloadSource, which the
// base event carries; both name the same object, so listeners registered for
// it as a SnarfSource hear the event.

#include "kelvra/event/DownloadEvent.h"
#include "kelvra/event/SnarfSource.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace kelvra::event {

class SnarfEvent : public DownloadEvent {
public:
    // Every constructor fails with platform::IllegalArgumentException
    // "null source" without a source, and with "source is not a
    // DownloadSource: <source>" for a source that is only a SnarfSource.
    SnarfEvent(std::shared_ptr<SnarfSource> source, std::optional<platform::URL> url, Headers headers);
    SnarfEvent(std::shared_ptr<SnarfSource> source, std::optional<platform::URL> url, Headers headers,
               std::optional<util::Range> r, std::optional<util::Range> contentRange);
    // fatal: the failure ends the use of this source for the download rather
    // than allowing a retry.
    SnarfEvent(std::shared_ptr<SnarfSource> source, std::optional<platform::URL> url, Headers headers,
               std::exception_ptr t, bool fatal);

    const std::shared_ptr<SnarfSource>& getSnarfSource() const { return snarfSource_; }
    bool isFatal() const { return fatal_; }

    // "SnarfEvent[super=" + the DownloadEvent text + ",fatal=true|false]"
    std::string toString() const override;

private:
    std::shared_ptr<SnarfSource> snarfSource_;
    bool fatal_ = false;
};

}  // namespace kelvra::event
