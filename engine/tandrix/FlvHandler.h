#pragma once
// Seekable FLV video on the services host, for flash players without a
// streaming server of their own:
//   /flvseekms=<ms>/<url>      from the seekable point nearest a time
//   /flvseekpct=<0-100>/<url>  ... nearest a share of the duration
//   /flvseekpos=<bytes>/<url>  ... nearest a byte offset
//   /flvcanseek/<url>          "canSeek=true" or "canSeek=false"
// The seekable points come from the file's FLM index next to it (".flv"
// replaced by ".flm", otherwise ".flm" appended), read directly. The answer
// is a valid FLV file: the file's own header and leading metadata tags (the
// preamble, read directly from the file's start), then the file from the
// seek point on, fetched through the engine's cache. Without an index a
// seek is redirected to the file itself. The index's request goes out
// first and the file's first request right after it, before the handler
// reads the index; without a player range the handler then asks the cache
// for the body from the position the index named, and only then is the
// file's answer waited for, all on the handler's thread; the answer is
// decided in the same order as if one came after the other. So the cache is
// asked for the body even when the first connection then refuses the seek
// (an error status, no length, no preamble, a position past the file's
// end), and that answer is dropped. The head and preamble leave once the
// cache has answered, not with the first body bytes, and only then is the
// first connection closed (its close, with the server still sending, is
// dearer than its reading); a body whose bytes lie committed in the cache's
// file is sent from it by sendfile, and then the first connection is closed
// once the body's first MiB is in the player's socket, while the player is
// still taking it in.
//
// The player's own Range is taken relative to the seek point (only its
// lower end, which must be a plain position), and then no preamble is sent.
//
// Since any player may read these answers (the cross-domain policy lets
// it), the file and index URLs must pass PageTargets, and so must every
// redirect followed on the direct reads; the player's credentials and
// hop-by-hop headers are not passed on, and the file host's cookies are not
// passed back. The preamble is bounded by "tandrix.flv.maxPreamble" (bytes,
// default 16 MiB); the index's figure for it only sizes the first buffer,
// up to 64 KiB.
//
// Holds no state of its own; one handler serves every worker.

#include "httpserver/AbstractHttpHandler.h"
#include "platform/InputStream.h"
#include "util/Range.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace durovoveziz {
class DurovoVezizContext;
}

namespace platform {
class HttpURLConnection;
}

namespace tandrix {

class FlvHandler : public httpserver::AbstractHttpHandler {
public:
    static constexpr const char* LOGGER_NAME = "com.ravazivadazizod.tandrix.FlvHandler";
    static constexpr const char* MAX_PREAMBLE_PROPERTY = "tandrix.flv.maxPreamble";
    static constexpr int64_t DEFAULT_MAX_PREAMBLE = 16 * 1024 * 1024;
    static constexpr int64_t MAX_INITIAL_PREAMBLE_BUFFER = 64 * 1024;
    static constexpr int32_t BUFFER_SIZE = 262144;
    static constexpr int32_t MAX_REDIRECTS = 5;
    // The first file connection's receive buffer: only the file's first
    // bytes (header and metadata) are read from it before it is closed, and
    // a larger buffer only takes in more of the video to throw away (and
    // makes the close dearer). The read that waits for the answer's head
    // takes in this much at once, on the way to the player's first byte:
    // 16 KB holds the head and the metadata of common videos, and costs
    // half the time of 64 KB there; longer metadata takes further reads.
    static constexpr size_t PREAMBLE_RECEIVE_BYTES = 16 * 1024;
    // A body sent from the cache's file: how much of it is put into the
    // player's socket before the first connection is closed.
    static constexpr int64_t FIRST_CONNECTION_CLOSE_AFTER = 1024 * 1024;

    // NullPointerException "DurovoVezizContext must be provided".
    FlvHandler(std::shared_ptr<durovoveziz::DurovoVezizContext> context, std::string version);

    void handle(const std::string& pathInContext, const std::string& pathParams, httpserver::HttpRequest& request,
                httpserver::HttpResponse& response) override;
    std::string getName() const override { return "FlvHandler"; }

    static std::string getFlvMetaUriString(const std::string& flvUri);
    // The player's range, or none. platform::ParseException "Invalid Range
    // header: " + value for a value that does not parse.
    static std::optional<util::Range> getRequestedRange(const httpserver::HttpRequest& request);
    // The FLV header and, unless size is -1, the metadata tags after it.
    // IllegalArgumentException "Negative initial size: " for other negative
    // sizes; flv::FlvException for a bad file or one whose preamble passes
    // maxPreamble ("Could not get FLV preamble").
    static std::vector<uint8_t> getFlvPreamble(const std::shared_ptr<platform::InputStream>& in, int64_t size,
                                               int64_t maxPreamble = DEFAULT_MAX_PREAMBLE);
    // -1 without the header; NumberFormatException for one that is no number.
    static int64_t getContentLength(platform::HttpURLConnection& connection);
    static bool isPassedOnRequestHeader(const std::string& name);

private:
    // Where the index puts a seek, and the file's preamble size it names.
    struct IndexPosition {
        int64_t seekPos;
        int64_t size;
    };
    using HeaderList = std::vector<std::pair<std::string, std::string>>;

    // The seekable position the file's index gives for a seek of this kind
    // and value, or none when the index cannot be had or names none; other
    // failures than I/O ones pass on.
    // started, when given, is startDirect's connection for the index.
    static std::optional<IndexPosition> seekIndex(const std::string& indexUri, const std::string& kind, double v,
                                                  std::shared_ptr<platform::HttpURLConnection> started = nullptr);
    // A direct connection to url with these request headers (none: null),
    // following redirects only to targets that pass PageTargets; connected.
    // Null with *refusal set when a target is refused. started, when given,
    // is startDirect's connection for url. receiveBytes, when not 0, bounds
    // what a libcurl connection reads ahead (see startDirect).
    static std::shared_ptr<platform::HttpURLConnection> openDirect(
        const std::string& url, const std::string& method, const HeaderList* headers, std::string* refusal,
        std::shared_ptr<platform::HttpURLConnection> started = nullptr, size_t receiveBytes = 0);
    // openDirect's first request, sent without waiting for its answer; null
    // with *refusal set when the target is refused. receiveBytes, when not 0,
    // is the receive buffer of a libcurl connection, for a body of which only
    // the start is read.
    static std::shared_ptr<platform::HttpURLConnection> startDirect(const std::string& url, const std::string& method,
                                                                     const HeaderList* headers, std::string* refusal,
                                                                     size_t receiveBytes = 0);
    static void copyRequestHeaders(const httpserver::HttpRequest& request, platform::HttpURLConnection& connection);
    // The player's headers that copyRequestHeaders passes on, copied.
    static HeaderList passedOnRequestHeaders(const httpserver::HttpRequest& request);
    // The body's connection through the cache from seekPos on; connected.
    static std::shared_ptr<platform::HttpURLConnection> openCached(
        const std::shared_ptr<durovoveziz::DurovoVezizContext>& context, const std::string& fileUri,
        const HeaderList& headers, int64_t seekPos);
    static void copyResponseHeaders(httpserver::HttpResponse& response, platform::HttpURLConnection& connection);

    std::shared_ptr<durovoveziz::DurovoVezizContext> context_;
    std::string version_;
};

}  // namespace tandrix
