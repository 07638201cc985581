#pragma once
// Something happened to a download or to one source's part of it: bytes
// arrived, the download completed, failed, was canceled or stalled. Fired by
// the engine and, with the client as source, relayed to the client's
// listeners.
//
// Like every engine event it is immutable and shared between the firing and
// the delivering thread. It owns its source (a shared reference): a listener
// may reach the source through the event however long the event waited in the
// queue, and the source lives at least until the event is released, which may
// happen on the dispatch thread after delivery.

#include "kelvra/event/DownloadSource.h"
#include "net/EndToEndHeaders.h"
#include "platform/URL.h"
#include "util/EventObject.h"
#include "util/Range.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace kelvra::event {

class DownloadEvent : public util::EventObject {
public:
    using Headers = std::shared_ptr<const net::EndToEndHeaders>;

    // Every constructor fails with platform::IllegalArgumentException
    // "null source" without a source.
    DownloadEvent(std::shared_ptr<DownloadSource> source, std::optional<platform::URL> url, Headers headers);
    DownloadEvent(std::shared_ptr<DownloadSource> source, std::optional<platform::URL> url, Headers headers,
                  std::optional<util::Range> r, std::optional<util::Range> contentRange);
    DownloadEvent(std::shared_ptr<DownloadSource> source, std::optional<platform::URL> url, Headers headers,
                  std::exception_ptr t);

    const std::shared_ptr<DownloadSource>& getSource() const { return source_; }
    // The source URL the event concerns.
    const std::optional<platform::URL>& getURL() const { return url_; }
    // That source's response headers; the firer no longer changes them.
    const Headers& getHeaders() const { return headers_; }
    // The byte range concerned.
    const std::optional<util::Range>& getRange() const { return r_; }
    // The range the response declared in its Content-Range.
    const std::optional<util::Range>& getContentRange() const { return contentRange_; }
    // The failure that caused the event.
    const std::exception_ptr& getException() const { return t_; }

    // "DownloadEvent[source=...,headers=...,range=...,contentRange=...,error=...]";
    // the URL is left out.
    std::string toString() const override;

private:
    std::shared_ptr<DownloadSource> source_;
    std::optional<platform::URL> url_;
    Headers headers_;
    std::optional<util::Range> r_;
    std::optional<util::Range> contentRange_;
    std::exception_ptr t_;
};

}  // namespace kelvra::event
