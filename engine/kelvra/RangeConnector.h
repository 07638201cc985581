#pragma once
// The connector of a range request: opens the source URL (through the
// download's throttle when it has one) and sends the ranged request.
//
// Request line: no range -> HEAD; [0, +inf) -> a plain GET without Range;
// any other range -> GET with "Range: bytes=<first>-<last>" ("<first>-" for
// an open end, "-<n>" for a suffix). The request headers (the context's
// default headers when none are given) follow in their order, a repeated
// name as further values. With kelvra.dumpHeaders the request and response
// heads are written to the error output, numbered by the process-wide
// request counter.
//
// API: RangeConnector(url, r, request, dispatch, eventSource, context);
// platform::IllegalArgumentException "Negative ranges must end at position -1"
// for a range with an unbounded or negative start that does not end at -1.

#include "kelvra/HttpURLConnector.h"
#include "net/HttpHeaders.h"
#include "util/Range.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace kelvra {

class RangeConnector : public HttpURLConnector {
public:
    RangeConnector(platform::URL url, std::optional<util::Range> r, std::shared_ptr<const net::HttpHeaders> request,
                   std::shared_ptr<KelvraDispatch> dispatch, std::shared_ptr<event::ConnectSource> eventSource,
                   std::shared_ptr<KelvraContext> context);

    const std::optional<util::Range>& getRange() const { return r_; }

    // The number of the last dumped request.
    static int32_t getRequestNum() { return requestNum_.load(); }

protected:
    void doConnect() override;

private:
    void dumpRequest();
    void dumpResponse();

    const std::shared_ptr<const net::HttpHeaders> request_;
    const std::optional<util::Range> r_;

    static std::atomic<int32_t> requestNum_;
};

}  // namespace kelvra
