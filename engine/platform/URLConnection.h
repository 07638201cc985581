#pragma once
// A connection to the resource a URL names: request settings before connect,
// then response header fields and the body stream.
//
// Response header fields are numbered: field 0 is the status line (its key is
// none), fields 1, 2, ... are the header lines in arrival order; past the last
// field key and value are none. getHeaderField(name) gives the last value of
// that name, compared without regard to letter case. Reading a response field
// or the body connects first when connect() was not called yet.
//
// Header names and values are ISO-8859-1 on the wire and UTF-8 here; the
// connection converts at the wire.
//
// A connection is used by one thread at a time; only the cancelling
// operations that a subclass names (disconnect, closing its stream) may come
// from another thread.

#include "platform/InputStream.h"
#include "platform/OutputStream.h"
#include "platform/URL.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Name -> every value of that name in order. Names keep their spelling; the
// same name under two spellings gives two entries.
using HeaderFieldMap = std::map<std::string, std::vector<std::string>>;

class HttpURLConnection;

class URLConnection {
public:
    virtual ~URLConnection() = default;
    URLConnection(const URLConnection&) = delete;
    URLConnection& operator=(const URLConnection&) = delete;

    // Opens the connection; does nothing when already connected.
    virtual void connect() = 0;

    // This connection as an HTTP connection, or null when it is not one: what
    // a dynamic cast would find, for the paths that ask on every request.
    virtual HttpURLConnection* asHttp() { return nullptr; }

    // The URL of the resource; for HTTP connections the one after redirects.
    virtual URL getURL() const { return url_; }
    // Class name and URL, for log lines.
    virtual std::string toString() const;
    // The right this connection needs, as "connect <host>:<port>" (or
    // "read <path>" for file URLs).
    virtual std::string getPermission() const;

    // Milliseconds; 0 or less means "the process-wide default" for the HTTP
    // connections, which never wait without limit.
    virtual void setConnectTimeout(int32_t millis);
    virtual int32_t getConnectTimeout() const { return connectTimeout_; }
    virtual void setReadTimeout(int32_t millis);
    virtual int32_t getReadTimeout() const { return readTimeout_; }

    virtual void setDoInput(bool doInput);
    virtual bool getDoInput() const { return doInput_; }
    virtual void setDoOutput(bool doOutput);
    virtual bool getDoOutput() const { return doOutput_; }
    virtual void setUseCaches(bool useCaches);
    virtual bool getUseCaches() const { return useCaches_; }
    virtual void setAllowUserInteraction(bool allow);
    virtual bool getAllowUserInteraction() const { return allowUserInteraction_; }
    // Milliseconds since 1970; 0 for none. Sent as If-Modified-Since.
    virtual void setIfModifiedSince(int64_t ifModifiedSince);
    virtual int64_t getIfModifiedSince() const { return ifModifiedSince_; }

    // The starting value of useCaches for new connections.
    static void setDefaultUseCaches(bool useCaches);
    static bool getDefaultUseCaches();

    // Request properties (request header lines). set replaces every value of
    // the key (any letter case) by one; add appends a line. Both fail with
    // IllegalStateException "Already connected" once connected.
    virtual void setRequestProperty(const std::string& key, const std::string& value);
    virtual void addRequestProperty(const std::string& key, const std::string& value);
    // The last value of the key, any letter case; none when absent.
    virtual std::optional<std::string> getRequestProperty(const std::string& key) const;
    // Fails with IllegalStateException "Already connected" once connected.
    virtual HeaderFieldMap getRequestProperties() const;

    // Response header fields; see the file comment. The base class has none.
    virtual std::optional<std::string> getHeaderField(const std::string& name);
    virtual std::optional<std::string> getHeaderFieldKey(int32_t n);
    virtual std::optional<std::string> getHeaderField(int32_t n);
    // Whether getHeaderField(n) has a value. A caller that copies only named
    // fields asks this where a field has no name, so that a connection which
    // makes up its status line on every ask need not build one to drop it.
    virtual bool hasHeaderField(int32_t n);
    // The named fields (not the status line).
    virtual HeaderFieldMap getHeaderFields();

    // Readers derived from getHeaderField(name), so decorators that forward
    // that operation get them for free. Missing or malformed fields give the
    // default (-1 for lengths, 0 for dates).
    int64_t getContentLengthLong();
    // The length when it fits 32 bits, else -1.
    int32_t getContentLength();
    std::optional<std::string> getContentType();
    std::optional<std::string> getContentEncoding();
    int64_t getDate();
    int64_t getExpiration();
    int64_t getLastModified();
    int32_t getHeaderFieldInt(const std::string& name, int32_t defaultValue);
    int64_t getHeaderFieldLong(const std::string& name, int64_t defaultValue);
    // An HTTP date (RFC 1123, RFC 850 or asctime form) in ms since 1970.
    int64_t getHeaderFieldDate(const std::string& name, int64_t defaultValue);

    // The body. The base class fails with UnsupportedOperationException.
    virtual std::shared_ptr<InputStream> getInputStream();
    // The request body (needs doOutput). The base class fails with
    // UnsupportedOperationException.
    virtual std::shared_ptr<OutputStream> getOutputStream();

    virtual bool isConnected() const { return connected_; }

    // Parses an HTTP date; none when the text is not one.
    static std::optional<int64_t> parseHttpDate(const std::string& text);
    // Formats ms since 1970 as an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT").
    static std::string formatHttpDate(int64_t millis);

protected:
    explicit URLConnection(URL url);
    // Fails with IllegalStateException "Already connected" when connected.
    void checkNotConnected() const;

    URL url_;
    bool connected_ = false;
    bool doInput_ = true;
    bool doOutput_ = false;
    bool useCaches_;
    bool allowUserInteraction_ = false;
    int64_t ifModifiedSince_ = 0;
    int32_t connectTimeout_ = 0;
    int32_t readTimeout_ = 0;
    // The request header lines in the order given.
    std::vector<std::pair<std::string, std::string>> requestProperties_;
};

}  // namespace platform
