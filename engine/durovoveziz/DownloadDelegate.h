#pragma once
// The cache's handle on one running download: it owns the download's shared
// cache file, knows which bytes of it are good, hands out counted reader
// streams and closes the download's client when the download is over. The
// live entry of the file store forwards its operations here, and the file
// store's life cycle listens to the delegate's download and access events.
//
// API:
//   waitForHeaders()            blocks until the first source's response
//                               headers are known and returns them; the
//                               wait ends within the delegate's header
//                               time-out, and with every end of the download
//   setRequest(headers)         the request headers (kept, unused by the
//                               cache's delegates)
//   schedule(ranges)            asks the download to fetch each range, in
//                               ascending order
//   schedule(range)             one range
//   add/removeDownloadListener  on the download's client; a second add fails
//                               with "Listener already added", removing an
//                               unknown one with "Listener not registered."
//   add/removeAccessListener    the open and close events of the reader
//                               streams, with the same two failures
//   openStream()                a tracked reader over the shared file whose
//                               reads wait until their bytes are present;
//                               counted open at once, closed when closed
//                               (accessorOpened / accessorClosed, delivered
//                               on the delegate's dispatch thread)
//   initializeAvailableBytes(s) the bytes already in the file before the
//                               download starts
//   hasOpenStreams()            whether a reader stream is open
//   getUrl(), getRaf()          the authority URL; the shared cache file
//   getNewBytes()               the good bytes gained since the download
//                               began (available less initial)
//   getLock()                   the client's lock object: a request schedules
//                               its ranges and opens its stream under it
//   getHeaderVerifier()         the download's header verifier, or none
//   getFileSize()               -1 while unknown
//   getContentVerifier()        the client's content verifier, or none
//   getAvailableBytes()         a copy of the bytes present in the file
//   finish(goal)                waits until the download has fetched the
//                               goal (none: the whole download) and ended
//   download()                  starts the client's download into the shared
//                               cache file
//   close()                     ends the download's client; a second close
//                               does nothing; I/O failures pass on
//   cancel()                    stops fetching (no behaviour where the
//                               delegate's client ends only by close)
//   addAvailableBytes(range)    marks a range good
//
// Lock order: the delegate's monitor, then its client's lock object, then
// the client's monitor.

#include "util/RangeSet.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace io {
class AccessListener;
}

namespace kelvra::event {
class DownloadListener;
}

namespace io {
class CommitRaf;
}

namespace kelvra::verifier {
class ContentVerifier;
class HeaderVerifier;
}  // namespace kelvra::verifier

namespace net {
class HttpHeaders;
}

namespace platform {
class InputStream;
class Monitor;
class URL;
}  // namespace platform

namespace durovoveziz {

class DownloadDelegate {
public:
    virtual ~DownloadDelegate() = default;

    virtual std::shared_ptr<net::HttpHeaders> waitForHeaders() = 0;
    virtual void setRequest(const std::shared_ptr<const net::HttpHeaders>& request) = 0;
    virtual void schedule(const util::RangeSet& ranges) = 0;
    virtual void schedule(const util::Range& range) = 0;
    virtual void removeDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& listener) = 0;
    virtual void removeAccessListener(const std::shared_ptr<io::AccessListener>& listener) = 0;
    virtual std::shared_ptr<platform::InputStream> openStream() = 0;
    virtual void initializeAvailableBytes(const util::RangeSet& ranges) = 0;
    virtual bool hasOpenStreams() = 0;
    virtual const platform::URL& getUrl() const = 0;
    virtual std::shared_ptr<io::CommitRaf> getRaf() = 0;
    virtual util::RangeSet getNewBytes() = 0;
    virtual platform::Monitor& getLock() = 0;
    virtual std::shared_ptr<kelvra::verifier::HeaderVerifier> getHeaderVerifier() = 0;
    virtual int64_t getFileSize() = 0;
    virtual std::shared_ptr<kelvra::verifier::ContentVerifier> getContentVerifier() = 0;
    virtual util::RangeSet getAvailableBytes() = 0;
    virtual void finish(const std::optional<util::RangeSet>& goal) = 0;
    virtual void download() = 0;
    virtual void close() = 0;
    virtual void cancel() = 0;
    virtual void addDownloadListener(const std::shared_ptr<kelvra::event::DownloadListener>& listener) = 0;
    virtual void addAvailableBytes(const util::Range& range) = 0;
    virtual void addAccessListener(const std::shared_ptr<io::AccessListener>& listener) = 0;

protected:
    DownloadDelegate() = default;
    DownloadDelegate(const DownloadDelegate&) = default;
    DownloadDelegate& operator=(const DownloadDelegate&) = default;
};

}  // namespace durovoveziz
