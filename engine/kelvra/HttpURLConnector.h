#pragma once
// Opens the HTTP connection of one range request, reads the response head and
// reports the outcome as connect events on the download's dispatch, while a
// ConnectArcher watches for a connection that takes longer than
// kelvra.connectStallTime.
//
// API:
//   connect()            runs doConnect (which a subclass supplies: open `uc`,
//                        send the request), reads the response code and the
//                        header fields into end-to-end headers and fires
//                        connected with the time it took; an I/O failure fires
//                        connectFailed (connectCanceled when the cancel check
//                        says the request was canceled) and is raised again
//   getConnection()      the open connection (null before doConnect)
//   getHeaders()         the response's end-to-end headers (null before)
//   setCancelCheck(f)    tells connect whether a failure was caused by a cancel
//   setClock(f)          the millisecond clock of the connect time (tests)
//   setConnectedAtOnce(f)  asked as connected is fired: false lets it wait
//                        for the dispatch thread like progress (see
//                        ConnectArcher); none: always at once
//
// Used by one thread, the fetch worker; the stall watchdog runs on the
// context's timer.

#include "kelvra/event/ConnectSource.h"
#include "net/EndToEndHeaders.h"
#include "platform/HttpURLConnection.h"
#include "platform/URL.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace kelvra {

class KelvraContext;
class KelvraDispatch;

class HttpURLConnector {
public:
    using Clock = std::function<int64_t()>;

    // platform::NullPointerException for a missing event source, dispatch or
    // context. The first connector of the process prepares the HTTPS defaults.
    HttpURLConnector(platform::URL url, std::shared_ptr<event::ConnectSource> eventSource,
                     std::shared_ptr<KelvraDispatch> dispatch, std::shared_ptr<KelvraContext> context);
    virtual ~HttpURLConnector() = default;
    HttpURLConnector(const HttpURLConnector&) = delete;
    HttpURLConnector& operator=(const HttpURLConnector&) = delete;

    void connect();

    const std::shared_ptr<platform::HttpURLConnection>& getConnection() const { return uc_; }
    const std::shared_ptr<const net::EndToEndHeaders>& getHeaders() const { return headers_; }
    const platform::URL& getUrl() const { return url_; }

    void setCancelCheck(std::function<bool()> canceled) { canceled_ = std::move(canceled); }
    void setClock(Clock clock);
    void setConnectedAtOnce(std::function<bool()> atOnce) { connectedAtOnce_ = std::move(atOnce); }

protected:
    // Opens uc_ and sends the request; fails with platform::IOException.
    virtual void doConnect() = 0;

    const platform::URL url_;
    const std::shared_ptr<event::ConnectSource> eventSource_;
    std::shared_ptr<platform::HttpURLConnection> uc_;
    std::shared_ptr<const net::EndToEndHeaders> headers_;
    const std::shared_ptr<KelvraDispatch> dispatch_;
    const std::shared_ptr<KelvraContext> context_;
    Clock clock_;

private:
    std::function<bool()> canceled_;
    std::function<bool()> connectedAtOnce_;
};

}  // namespace kelvra
