#pragma once
// Serves cached content to other engines on the peer server: "/I2R" followed
// by "?" and a content key, or by "/" and the key (a URN of the content or a
// URL the cache holds it under). The answer carries the stored response
// headers, "X-Available-Ranges" with the bytes the stored file holds, and the
// whole file (200) or the one requested range (206); a range past the end
// gets 416, one the running download has not reached 503 with
// "Retry-After: 0". A Range header that cannot be used (a parse failure, more
// than one range, or a range no file size resolves) is named in
// "X-Range-Parse-Error" and the whole file is served.
//
// Open access to cached content is what the peer server is for; the user's
// cookies are not, so stored Set-Cookie and Set-Cookie2 lines are never
// served. The file store's monitor is held only while the entry is looked up
// and its stream opened; the stream is closed on every way out.
//
// A complete stored file's bytes go from the file to the socket in the
// kernel (sendfile), in steps of whole buffers; other streams are copied
// through a buffer.
//
// Bytes sent are booked per client address with the status page's upload
// counters, batched (every 512000 bytes and at the end) so the shared
// counters are touched rarely.

#include "httpserver/AbstractHttpHandler.h"
#include "util/Range.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace tandrix {

class UriToResourceHandler : public httpserver::AbstractHttpHandler {
public:
    static constexpr const char* LOCATION = "/I2R";
    static constexpr int32_t BUFFER_SIZE = 16384;
    // Unbooked bytes beyond which a count is booked while the body goes out.
    static constexpr int64_t BOOKING_BATCH = 512000;
    // A stored file's bytes go to the socket in steps of whole buffers, so
    // that they are booked in the same batches as bytes read and written.
    static constexpr int64_t SEND_STEP = 32 * int64_t{BUFFER_SIZE};

    // Where the bytes sent to one client address are booked: the status
    // page's counters.
    using UploadCounter = std::function<void(const std::string& ip, int64_t bytes)>;
    // Finds the counter; an empty result while it is not there yet.
    using CounterLookup = std::function<UploadCounter()>;

    // The Range header as the handler uses it: the one range asked for (from
    // byte 0 to the open end when none was), and the failure's message when
    // the header could not be used.
    struct RangeChoice {
        ::util::Range range;
        std::optional<std::string> error;
    };
    static RangeChoice chooseRange(const std::optional<std::string>& header);
    // The range in absolute positions within a file of that size (none when
    // it cannot be satisfied); a range no size resolves is a range error
    // like a parse failure: the error is set and the whole file is taken.
    static std::optional<::util::Range> applyFileSize(RangeChoice& choice, int64_t fileSize);

    // The content key of a request: the text after location + "/" in the
    // encoded path (with a "://" a client collapsed restored, and the query
    // kept), else the query. fixed receives the received text when the
    // repair changed it. None when there is no key.
    static std::optional<std::string> readKey(const std::string& location, const std::string& encodedPath,
                                              const std::optional<std::string>& query,
                                              std::optional<std::string>* fixed = nullptr);

    // The counters are those of the status page handler found in the
    // context's attributes (TandrixConfigHandler::ATTRIBUTE_KEY).
    UriToResourceHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context, std::string locationInContext);
    UriToResourceHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context, std::string locationInContext,
                         CounterLookup lookup);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "UriToResourceHandler"; }

    // Books bytes sent to a client. Dropped with a warning while the status
    // page's counters are not there.
    void updateIpToBytes(const std::string& ip, int64_t bytes);

private:
    UploadCounter counter();

    const std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    const std::string locationInContext_;
    const CounterLookup lookup_;
    std::mutex mutex_;  // guards sch_
    UploadCounter sch_;
};

}  // namespace tandrix
