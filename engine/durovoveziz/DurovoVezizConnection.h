#pragma once
// The HTTP URL connection through which the engine serves every request it
// handles itself: from the disk cache, by joining the running download of
// the same URL, by resuming a partly cached file, or by a new multi-source
// download; HEAD requests without usable cached headers go to the authority
// directly.
//
// Connections come from createUrl (a URL whose stream handler is a
// CacheUrlHandler bound to the cache context) or from the constructor.
// connect() serves the request once, under the per-URL lock of the context,
// and repeats the serving after a redirect when the connection follows
// redirects. getInputStream() connects first and hands out the body,
// throttled by the strategy's client throttle and closed at its end.
//
// Only GET and HEAD are served: any other method gets 501 "Not Implemented"
// with no download and nothing stored (the road would fetch it as a GET).
// A request that cannot take its URL's lock within the lock time-out gets
// 504; the request that holds the lock goes on untouched.
//
// Reason phrases never carry control characters (a reason is a status-line
// field; CR or LF in it would split the response), and the HTML error page
// escapes the URL and the reason. A response without the origin's body
// (redirects, 304, error pages) carries no Content-Length, so the browser
// never waits for bytes that do not come.
//
// Lock order: the per-URL lock, then the file store's monitor, the live
// entry's downloader lock, the entry's monitor. The per-URL lock is held
// until the response headers are known, never while the body is read.
// Every serving first looks under a shared hold of the lock (the exclusive
// one straight away while another request holds or waits for that), so that
// hits on one URL run together: a fresh copy that holds every requested byte is
// answered there (so are cached headers for a HEAD, and a request without
// an authority). Anything that may download, schedule, revalidate, ask the
// authority or store headers needs the exclusive hold: the shared one is
// released, the exclusive one taken, and the serving looks again from the
// start, since another request may have changed the cache in between. The
// lock time-out covers both waits together.
//
// One thread uses a connection.

#include "durovoveziz/AbstractDownloadDelegate.h"
#include "durovoveziz/Source.h"
#include "net/AbstractHttpURLConnection.h"
#include "platform/InputStream.h"
#include "platform/URLStreamHandler.h"
#include "util/RangeSet.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvra {
class KelvraClient;
}

namespace net {
class EndToEndHeaders;
}

namespace store {
class FileEntry;
class FileStore;
template <typename V>
class ObjectStore;
}  // namespace store

namespace durovoveziz {

namespace strategy {
class DownloadStrategy;
}

class CacheRulesEvaluator;
class DownloadDelegate;
class DurovoVezizContext;
class KelvraFileEntry;
class KelvraFileStore;
class Metadata;

class DurovoVezizConnection : public net::AbstractHttpURLConnection {
public:
    using MetadataObjectStore = store::ObjectStore<const net::EndToEndHeaders>;

    // Opens DurovoVezizConnections on its context; nothing is opened before
    // connect().
    class CacheUrlHandler : public platform::URLStreamHandler {
    public:
        explicit CacheUrlHandler(std::shared_ptr<DurovoVezizContext> context);
        std::shared_ptr<platform::URLConnection> openConnection(const platform::URL& u) override;
        const std::shared_ptr<DurovoVezizContext>& getContext() const { return context_; }

    private:
        const std::shared_ptr<DurovoVezizContext> context_;
    };

    // The content file of one request.
    struct FileData {
        // The key of the content in the file store: the stored file's URN or
        // a new dated URN.
        std::string urn;
        std::shared_ptr<store::FileEntry> fileEntry;
        // The data file's name under the file store's folder.
        std::string fileName;
        // The body over the file from its first byte, or null.
        std::shared_ptr<platform::InputStream> inputStream;
    };

    // A body with no bytes.
    class EmptyBodyStream : public platform::InputStream {
    public:
        using platform::InputStream::read;
        int32_t read(uint8_t*, int32_t, int32_t) override { return -1; }
        int32_t read() override { return -1; }
        int32_t available() override { return 0; }
    };

    // Context property: how long a request waits for its URL's lock, in
    // milliseconds (a positive decimal). Default: the header time-out of a
    // download plus 30 s, so that a waiter gives up only after the holder
    // itself had to.
    static constexpr const char* LOCK_TIMEOUT_PROPERTY = "durovoveziz.lockTimeoutMillis";
    // Context property: the time-out of the direct connections to the
    // authority (HEAD delegation and revalidation): connect and each read.
    // Default: the header time-out.
    static constexpr const char* DIRECT_TIMEOUT_PROPERTY = "durovoveziz.directTimeoutMillis";
    // Context property: the longest wait of a download for its first
    // response headers (ms), which the download delegates keep too.
    static constexpr const char* HEADER_TIMEOUT_PROPERTY = AbstractDownloadDelegate::HEADER_TIMEOUT_PROPERTY;
    static constexpr int64_t DEFAULT_HEADER_TIMEOUT_MILLIS = AbstractDownloadDelegate::DEFAULT_HEADER_TIMEOUT;
    static constexpr int64_t DEFAULT_LOCK_TIMEOUT_MILLIS = DEFAULT_HEADER_TIMEOUT_MILLIS + 30000;

    // platform::NullPointerException without a context.
    DurovoVezizConnection(std::shared_ptr<DurovoVezizContext> context, const platform::URL& url);
    ~DurovoVezizConnection() override;

    // A URL of the same text whose connections are DurovoVezizConnections on
    // the context. The text form fails as the URL parser fails.
    static platform::URL createUrl(const std::shared_ptr<DurovoVezizContext>& context, const platform::URL& url);
    static platform::URL createUrl(const std::shared_ptr<DurovoVezizContext>& context, const std::string& url);

    // The value new connections start with for following redirects.
    static void setGlobalFollowRedirects(bool follow);
    static bool getGlobalFollowRedirects();

    // Serves the request; a second call does nothing. Fails only with
    // platform::InterruptedIOException when the thread is interrupted.
    void connect() override;
    // Clears connected, the authority and the HEAD delegate; closes nothing.
    void disconnect() override;
    // platform::UnsupportedOperationException "getOutputStream() is
    // unsupported at this time."
    std::shared_ptr<platform::OutputStream> getOutputStream() override;
    // The body; see the file comment. Without one: 302, 303, 304 and 307
    // give an empty body, 404 and 410 fail with
    // platform::FileNotFoundException, anything else with
    // platform::IOException, both with code + " " + reason.
    std::shared_ptr<platform::InputStream> getInputStream() override;
    // The HTML page of an error response (status 400 or above), else null.
    std::shared_ptr<platform::InputStream> getErrorStream() override;

    // The one range a request is served for: its Range, widened by the
    // X-Scheduled-Ranges that join it; the whole file [0, open end) when
    // the ranges do not form one range or none was asked for.
    static util::RangeSet getRequestedRanges(const net::HttpHeaders& requestHeaders);

    // The response forms.
    void doResponse(const util::RangeSet& ranges, int64_t fileSize, const std::shared_ptr<net::HttpHeaders>& headers,
                    std::shared_ptr<platform::InputStream> body);
    void doGeneralErrorResponse(const std::string& text, int32_t code);

    // The stored file that the metadata names, with a stream from its first
    // byte; none when there is none or it cannot be read (then it is
    // removed from the file store).
    static std::optional<FileData> getCachedFileData(const std::shared_ptr<store::FileStore>& fileStore,
                                                     const std::shared_ptr<Metadata>& metadata);
    // The bytes the file data holds; a complete stored file without a range
    // record holds [0, size - 1].
    static util::RangeSet getAvailableBytes(const FileData& fileData);
    // requested minus available; unchanged when the size is unknown and the
    // request is open-ended.
    static util::RangeSet getRangesToSchedule(const util::RangeSet& requested, const util::RangeSet& available,
                                              int64_t fileSize);

    // Outcome of the last serving (tests and diagnostics).
    bool isFullHit() const { return fullHit_; }
    bool isPartialHit() const { return partialHit_; }
    int64_t getFileSize() const { return fileSize_; }
    const util::RangeSet& getRequestedRanges() const { return requestedRanges_; }
    const std::shared_ptr<KelvraFileEntry>& getEntry() const { return entry_; }
    // The body the serving set, before throttling; null when none.
    const std::shared_ptr<platform::InputStream>& getContent() const { return content_; }

protected:
    // One serving of the fragment-free URL; the time waited for the origin.
    virtual int64_t doConnect(const std::string& url, int64_t startMillis);
    virtual std::shared_ptr<kelvra::KelvraClient> createKelvraClient(const std::string& uri,
                                                                     const std::vector<std::shared_ptr<Source>>& sources);
    virtual std::shared_ptr<KelvraFileEntry> createKelvraEntry(const FileData& fileData,
                                                               const std::shared_ptr<kelvra::KelvraClient>& client,
                                                               const std::vector<std::shared_ptr<Source>>& sources,
                                                               const util::RangeSet& availableRanges);
    // The cache's handle on the new download of client into the data file.
    // sourceUris: the URI texts of the download's metadata sources.
    virtual std::shared_ptr<DownloadDelegate> createDownloadDelegate(
        const std::shared_ptr<kelvra::KelvraClient>& client, int64_t fileSize, const platform::URL& authority,
        const std::vector<std::string>& sourceUris, const std::string& fileName);
    void startResume(const std::string& uri);
    // Called after the shared hold is released and before the exclusive one
    // is asked for (tests hold an upgrade here).
    virtual void beforeExclusiveHold() {}
    // Whether the authority confirms the cached copy (304 to a conditional
    // GET); false when the request fails.
    bool revalidate(const platform::URL& authority);
    void addRevalidationHeaders(platform::HttpURLConnection& connection);
    // A direct connection to url with the request's method and its
    // end-to-end headers (no Proxy-Authorization, no hop-by-hop fields),
    // with the direct time-outs.
    static std::shared_ptr<platform::HttpURLConnection> createDelegate(const platform::URL& url,
                                                                       const net::HttpHeaders& headers,
                                                                       int32_t timeoutMillis);

private:
    int64_t headerTimeoutMillis() const;
    int64_t lockTimeoutMillis() const;
    int32_t directTimeoutMillis() const;
    std::shared_ptr<KelvraFileStore> kelvraFileStore() const;
    FileData newFileData(const std::string& uri, int64_t startMillis) const;
    std::vector<std::shared_ptr<Source>> sourcesFor(const std::string& uri, const std::shared_ptr<Source>& authority,
                                                    const kelvrautil::DataSourceType& kind) const;
    int64_t headToAuthority(const std::string& uri, CacheRulesEvaluator& rules);
    void storeResponse(const std::string& uri, const std::string& url,
                       const std::shared_ptr<net::EndToEndHeaders>& response);
    bool clientValidatorsMatch() const;
    // In the shared look: marks the serving as one for the exclusive hold
    // and says so (the look then ends before changing anything).
    bool needsExclusiveHold();
    // Forgets what a shared look found before the exclusive one.
    void clearServing();
    void setSafeResponse(const net::HttpHeaders& origin, bool dropLength);

    static std::atomic<bool> globalFollowRedirects_;
    static std::atomic<int32_t> totalct_;

    const std::shared_ptr<DurovoVezizContext> context_;
    std::shared_ptr<store::FileStore> fileStore_;
    std::shared_ptr<MetadataObjectStore> metadataStore_;
    std::shared_ptr<strategy::DownloadStrategy> strategy_;
    std::shared_ptr<Source> authoritativeSource_;
    std::shared_ptr<Metadata> cachedMetadata_;
    // An immutable copy of the request, taken at the start of each look.
    std::shared_ptr<net::HttpHeaders> requestSnapshot_;
    int64_t fileSize_ = -1;
    util::RangeSet requestedRanges_;
    util::RangeSet availableRanges_;
    util::RangeSet rangesToSchedule_;
    util::RangeSet schedule_;
    std::shared_ptr<KelvraFileEntry> entry_;
    std::shared_ptr<platform::HttpURLConnection> delegate_;
    std::shared_ptr<platform::InputStream> content_;
    bool partialHit_ = false;
    bool fullHit_ = false;
    bool redirected_ = false;
    bool sharedLook_ = false;
    bool needsExclusive_ = false;
    bool lookingAgain_ = false;
};

}  // namespace durovoveziz
