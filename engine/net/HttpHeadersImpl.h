#pragma once
// The standard header set, and the text form in which header sets are stored
// (the cache's metadata) and read back (also from gateway answers):
//
//   HTTP/1.1 <code> <message>CRLF
//   <name>: <value>CRLF          one line per pair, in order
//   X-Serialize-Version: 1.0CRLF
//   CRLF
//
// written as US-ASCII ("?" for anything else). Codes from 0 to 99 are written
// with three digits (099), the only form in which they read back. A CR or LF inside a name, value
// or message is written as a blank: a line break there would let outside text
// (a server's header value) forge stored lines of its own.
//
// The reader takes more than the writer makes: CRLF, LF or CR line ends, the
// end of the stream in place of the empty line, folded continuation lines, no
// or any version line, and any line that is not a header line is kept under
// the name "X-Unparseable-Line".
//
// All spellings of one name share one value list, found by the lower-cased
// name (a short search in turn; an index once a set holds many names).
// Copies (the copy constructor, clone, getImmutable) behave as deep ones: an
// immutable copy is a snapshot that never sees later changes of its source,
// so that other threads may read it while the source goes on changing. The
// pairs themselves are shared between a set and its copies until one of them
// changes, which then takes a copy of its own first: pairs that are shared
// are never written, so readers of a snapshot need no lock.
//
// No lock: a modifiable set is used by one thread at a time.

#include "io/QuasiExternalizable.h"
#include "net/HttpHeaders.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {
class HttpURLConnection;
class InputStream;
class OutputStream;
}  // namespace platform

namespace net {

class HttpHeadersImpl : public HttpHeaders, public io::QuasiExternalizable {
public:
    class ImmutableCopy;

    // The class name under which stored sets are created again.
    static constexpr const char* CLASS_NAME = "com.ravazivadazizod.net.HttpHeadersImpl";

    // The patterns of the status line and of a header line. The reader
    // matches them by hand (a backtracking regex engine recurses once per
    // character and overflows the stack on long outside lines); the texts are
    // kept for the failure messages.
    static constexpr std::string_view RESPONSE_RE = "^HTTP/(\\d+)\\.(\\d+)[ \\t]+(\\d\\d\\d)[ \\t]*(.*)$";
    // A name is one or more ASCII characters other than controls, blanks and
    // the separators ( ) < > @ , ; : " / [ ] ? = { } (backslash is allowed).
    static constexpr std::string_view FIELD_RE =
        "^([\\x21\\x23-\\x27\\x2a\\x2b\\x2d\\x2e\\x30-\\x39\\x41-\\x5a\\x5c\\x5e-\\x7a\\x7c\\x7e]+)"
        "[ \\t]*:[ \\t]*(.*?)[ \\t]*$";

    static constexpr const char* UNPARSEABLE_LINE = "X-Unparseable-Line";
    static constexpr const char* SERIALIZE_VERSION = "X-Serialize-Version";

    // Empty; code -1, message and method none.
    HttpHeadersImpl();
    HttpHeadersImpl(int32_t code, const std::optional<std::string>& message,
                    const std::optional<std::string>& method);
    // Status and method of the other set (through this set's setters), then
    // its pairs as addHeaders adds them.
    explicit HttpHeadersImpl(const HttpHeaders& other);
    // Deep copies; spellings of one name keep sharing one list in the copy.
    HttpHeadersImpl(const HttpHeadersImpl& other);
    HttpHeadersImpl& operator=(const HttpHeadersImpl& other);
    ~HttpHeadersImpl() override = default;

    // HttpHeaders. The add operations refuse nothing by type; a name that
    // lacks a value can only come from a connection, see parse.
    void addHeader(const std::string& name, const std::string& value) override;
    void addHeaders(const HttpHeaders& other) override;
    bool containsHeader(int32_t index) const override;
    bool containsHeader(const std::string& name) const override;
    std::optional<std::string> getHeader(int32_t index) const override;
    std::optional<std::string> getHeader(const std::string& name) const override;
    // A value that is not a date: platform::IllegalArgumentException.
    int64_t getHeaderDate(const std::string& name) const override;
    std::optional<std::string> getHeaderKey(int32_t index) const override;
    HeaderMap getHeaders() const override;
    std::shared_ptr<HttpHeaders> getImmutable() const override;
    std::optional<std::string> getRequestMethod() const override { return method_; }
    int32_t getResponseCode() const override { return code_; }
    std::optional<std::string> getResponseMessage() const override { return message_; }
    // Every spelling once, in the order first given.
    std::unique_ptr<StringIterator> headerKeys() const override;
    std::unique_ptr<StringIterator> headers(const std::string& name) const override;
    bool isModifiable() const override { return true; }
    void setHeader(const std::string& name, const std::string& value) override;
    void setRequestMethod(const std::optional<std::string>& method) override;
    void setResponseCode(int32_t code) override;
    void setResponseMessage(const std::optional<std::string>& message) override;
    // "200 OK\nName: value\n..." ("null" for a missing message).
    std::string toString() const override;

    // When allowDuplicates is false and the name (any spelling) already holds
    // an equal value, nothing is added.
    void addHeader(const std::string& name, const std::string& value, bool allowDuplicates);
    void addHeaders(const HttpHeaders& other, bool allowDuplicates);
    // Removes every pair of the name, any spelling.
    void removeHeader(const std::string& name);
    // All values of the name in the order given; none when absent.
    std::optional<std::vector<std::string>> getHeaders(const std::string& name) const;
    // The value list of the name, or null; valid until the set next changes.
    const std::vector<std::string>* lookupHeaders(const std::string& name) const;
    // Number of pairs.
    int32_t size() const { return pairs_ ? static_cast<int32_t>(pairs_->keys.size()) : 0; }

    // Writes the text form and flushes the sink, which stays open.
    void toStream(platform::OutputStream& out) const;
    // Replaces the whole content by the text form read from the source.
    // Bytes are read one at a time, so nothing after the terminating empty
    // line is taken, except one byte after a final line ended by a lone CR.
    // platform::IOException for a missing or malformed status line; failures
    // of the source pass through. After a failure the set holds what was
    // read before it.
    void fromStream(platform::InputStream& in);

    // io::QuasiExternalizable: the text form.
    void writeExternal(io::CustomOutputStream& out) const override;
    void readExternal(io::CustomInputStream& in) override;

    // A new immutable set with the status (code, message, method) and the
    // response header fields of the connection. Reading the status is tried
    // twice; a second I/O failure is platform::ParseException (offset -1)
    // "Unable to get headers: " + its message. A named field without a value
    // is platform::IllegalArgumentException "Null value specified.".
    static std::shared_ptr<HttpHeaders> parse(platform::HttpURLConnection& connection);
    // Adds the connection's response header fields to target through its own
    // addHeader and returns target's getImmutable.
    static std::shared_ptr<HttpHeaders> parse(HttpHeaders& target, platform::HttpURLConnection& connection);

    // An independent deep copy of the same class.
    // platform::UnsupportedOperationException for immutable copies.
    virtual std::shared_ptr<HttpHeadersImpl> clone() const;

protected:
    // The steps of the two-argument addHeader without any subclass's filter.
    void addHeaderDirect(const std::string& name, const std::string& value, bool allowDuplicates);
    // Calls add for every named response field of the connection (field 0,
    // the status line, has no name), in order.
    static void forEachField(platform::HttpURLConnection& connection,
                             const std::function<void(const std::string&, const std::string&)>& add);
    // platform::UnsupportedOperationException when the set refuses changes;
    // guards the operations that are not virtual.
    void checkModifiable() const;

private:
    using ValueList = std::vector<std::string>;

    struct Pairs {
        struct Name {
            std::string lower;
            ValueList values;
        };
        // From this many names on, names are found through an index.
        static constexpr size_t INDEX_FROM = 24;

        std::vector<std::string> keys;
        std::vector<std::string> vals;
        // One entry per name (every spelling), in the order first given.
        std::vector<Name> names;
        // Lower-cased name to its place in names; empty below INDEX_FROM.
        std::unordered_map<std::string, size_t> index;

        // The place of the name (any spelling) in names, or names.size().
        size_t find(std::string_view name) const;
        void reindex();
    };

    const ValueList* find(const std::string& name) const;
    // The pairs for a change: made when there are none, copied first when
    // a copy of this set shares them.
    Pairs& own();
    void clearPairs();

    int32_t code_ = -1;
    // Null while the set holds no pairs.
    std::shared_ptr<Pairs> pairs_;
    // Whether another set may share pairs_. Set by copies taken from this
    // one (which may run on other threads while nobody changes this set),
    // read by this set's next change.
    mutable std::atomic<bool> shared_{false};
    std::optional<std::string> message_;
    std::optional<std::string> method_;
};

// The set that getImmutable builds: a snapshot whose change operations fail
// with platform::UnsupportedOperationException (no message).
class HttpHeadersImpl::ImmutableCopy : public HttpHeadersImpl {
public:
    explicit ImmutableCopy(const HttpHeadersImpl& source);

    void addHeader(const std::string& name, const std::string& value) override;
    using HttpHeadersImpl::addHeader;
    bool isModifiable() const override { return false; }
    std::shared_ptr<HttpHeaders> getImmutable() const override;
    void setHeader(const std::string& name, const std::string& value) override;
    void setRequestMethod(const std::optional<std::string>& method) override;
    void setResponseCode(int32_t code) override;
    void setResponseMessage(const std::optional<std::string>& message) override;
    std::shared_ptr<HttpHeadersImpl> clone() const override;
};

}  // namespace net
