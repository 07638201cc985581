#pragma once
// The outcome of connecting to one source for a range request: the response
// headers arrived (with the time the connection took), or the connection
// failed, was abandoned or took too long. Fired by the HTTP connector of the
// request; owns its source as DownloadEvent does.

#include "kelvra/event/ConnectSource.h"
#include "net/EndToEndHeaders.h"
#include "platform/URL.h"
#include "util/EventObject.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace kelvra::event {

class ConnectEvent : public util::EventObject {
public:
    using Headers = std::shared_ptr<const net::EndToEndHeaders>;

    // Every constructor fails with platform::IllegalArgumentException
    // "null source" without a source. A connect time not given is -1.
    ConnectEvent(std::shared_ptr<ConnectSource> source, std::optional<platform::URL> url);
    ConnectEvent(std::shared_ptr<ConnectSource> source, std::optional<platform::URL> url, Headers headers,
                 std::exception_ptr t);
    ConnectEvent(std::shared_ptr<ConnectSource> source, std::optional<platform::URL> url, Headers headers,
                 int64_t connectTime);

    const std::shared_ptr<ConnectSource>& getSource() const { return source_; }
    // Milliseconds the connection took; -1 when not measured.
    int64_t getConnectTime() const { return connectTime_; }
    const std::optional<platform::URL>& getURL() const { return url_; }
    // The response headers; none when no response arrived.
    const Headers& getHeaders() const { return headers_; }
    const std::exception_ptr& getException() const { return t_; }

    // "ConnectEvent[source=...,url=...,headers=...,connectTime=...,error=...]"
    std::string toString() const override;

private:
    std::shared_ptr<ConnectSource> source_;
    int64_t connectTime_ = -1;
    std::optional<platform::URL> url_;
    Headers headers_;
    std::exception_ptr t_;
};

}  // namespace kelvra::event
