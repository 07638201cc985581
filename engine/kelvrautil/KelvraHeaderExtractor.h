#pragma once
// Lets the thread that serves a request wait until a new download has
// response headers to answer with, or learn that it never will.
//
// A derived class supplies the connect listener that decides whose headers
// count and hands them over with setHeaders; the base adds a download
// listener that turns an end of the download before that into an error:
//   failed     the engine's error as the cause ("download failed" without one)
//   canceled   likewise ("download canceled")
//   completed  "Download completed without ever connecting to a source."
// Build one with create<Derived>(args...), which registers the two listeners
// on the client once the derived object exists (a constructor cannot ask its
// derived class for the listener).
//
// waitForHeaders() returns the headers, or throws the stored error; the
// first wait takes both listeners off the client. Headers win over an error
// stored later. The wait also ends when the client is closed without any end
// event reaching the listener (a dispatch that was shut down, a client closed
// before it started): it re-checks the client every getCloseCheckMillis() ms
// and then throws "Download closed without ever connecting to a source.". An
// interruption of the waiting thread ends that wait with
// platform::InterruptedIOException and leaves the listeners in place, so a
// later wait goes on where it left off.
//
// Thread-safe: listener calls come on the client's dispatch thread, the wait
// on a request thread; every field is guarded by the extractor's monitor.

#include "net/EndToEndHeaders.h"
#include "platform/Monitor.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace kelvra {
class KelvraClient;
}

namespace kelvra::event {
class ConnectListener;
class DownloadListener;
}  // namespace kelvra::event

namespace kelvrautil {

class KelvraHeaderExtractor : public std::enable_shared_from_this<KelvraHeaderExtractor> {
public:
    static constexpr int64_t DEFAULT_CLOSE_CHECK_MILLIS = 1000;

    class KelvraClientDownloadAdapter;

    template <typename T, typename... Args>
    static std::shared_ptr<T> create(Args&&... args) {
        std::shared_ptr<T> e(new T(std::forward<Args>(args)...));
        e->listen();
        return e;
    }

    virtual ~KelvraHeaderExtractor();
    KelvraHeaderExtractor(const KelvraHeaderExtractor&) = delete;
    KelvraHeaderExtractor& operator=(const KelvraHeaderExtractor&) = delete;

    // For the derived class's listener: stores them and wakes the waiters.
    void setHeaders(const net::EndToEndHeaders& headers);
    // Stores why no headers will come and wakes the waiters; an I/O error.
    void setException(std::exception_ptr ioe);
    // The headers, or none, without waiting.
    std::optional<net::EndToEndHeaders> getHeaders() const;
    net::EndToEndHeaders waitForHeaders();

    const std::shared_ptr<kelvra::KelvraClient>& getClient() const { return wrc_; }
    void setCloseCheckMillis(int64_t millis);
    int64_t getCloseCheckMillis() const;

protected:
    // platform::NullPointerException "Detected null KelvraClient" without a client.
    explicit KelvraHeaderExtractor(std::shared_ptr<kelvra::KelvraClient> client);

    // Asked once, by create. Hold this extractor weakly: the client's
    // dispatch holds the listener.
    virtual std::shared_ptr<kelvra::event::ConnectListener> getConnectListener() = 0;

private:
    void listen();
    // Holds the monitor.
    void removeListeners();

    const std::shared_ptr<kelvra::KelvraClient> wrc_;
    mutable platform::Monitor monitor_;
    std::shared_ptr<kelvra::event::ConnectListener> cl_;
    std::shared_ptr<kelvra::event::DownloadListener> dl_;
    std::optional<net::EndToEndHeaders> headers_;
    std::exception_ptr ioe_;
    int64_t closeCheckMillis_ = DEFAULT_CLOSE_CHECK_MILLIS;
};

}  // namespace kelvrautil
