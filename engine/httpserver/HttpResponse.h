#pragma once
// The answer to one HttpRequest: status, reason, header lines and a body
// stream. The head is written when the first body byte is flushed (or at
// the end); from then on the response is committed and its status and
// headers cannot change.
//
// The layer frames the body itself: Content-Length when the handler set
// one (writing more fails; writing less ends the connection after the
// response), otherwise chunked for an HTTP/1.1 client and the end of the
// connection for an older one. "Transfer-Encoding" and "Connection" lines
// are the layer's; a handler's own are replaced. The layer adds a "Date"
// line when the handler gave none and never adds "Content-Type" or
// "Server". Header names must be tokens; names, values and reasons holding
// CR, LF or NUL are refused with IllegalArgumentException, so no outside
// text can split the response.

#include "httpserver/HttpFields.h"
#include "platform/OutputStream.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace httpserver {

class HttpRequest;

class HttpResponse {
public:
    // The head and body go to sink, which outlives the response.
    HttpResponse(HttpRequest& request, platform::OutputStream& sink);
    ~HttpResponse();
    HttpResponse(const HttpResponse&) = delete;
    HttpResponse& operator=(const HttpResponse&) = delete;

    int32_t getStatus() const { return status_; }
    const std::string& getReason() const { return reason_; }
    // Fail with IllegalStateException "Committed" once committed; codes
    // outside 100-999 fail with IllegalArgumentException.
    void setStatus(int32_t code);
    void setStatus(int32_t code, const std::string& reason);

    const HttpFields& getFields() const { return fields_; }
    std::optional<std::string> getHeader(const std::string& name) const { return fields_.get(name); }
    void setHeader(const std::string& name, const std::string& value);
    void addHeader(const std::string& name, const std::string& value);
    // The same, taking the texts over instead of copying them.
    void addHeader(std::string&& name, std::string&& value);
    void removeHeader(const std::string& name);
    void setContentLength(int64_t length);
    void setContentType(const std::string& type) { setHeader("Content-Type", type); }
    // Lets the connection close after this response.
    void setPersistent(bool persistent) { persistent_ = persistent; }
    bool isPersistent() const { return persistent_; }

    // Answers with an error page (the reason and request URI escaped),
    // replacing the headers set so far, and marks the request handled.
    // Fails with IllegalStateException "Committed" once committed.
    void sendError(int32_t code);
    void sendError(int32_t code, const std::string& reason);
    // 302 with the location.
    void sendRedirect(const std::string& location);

    // The body; writes are buffered until flush, commit or the buffer fills.
    platform::OutputStream& getOutputStream();
    // Writes length bytes of the open file from offset as body: on a plain
    // connection with a known length, from the page cache straight to the
    // socket (the head leaves with the file's first bytes); otherwise read
    // and written like any body. Fails like a write.
    void sendFile(int fd, int64_t offset, int64_t length);
    bool isCommitted() const { return committed_; }
    // Writes the head (and what the body buffer holds) now; a tunnel's
    // handler commits before it takes the raw streams.
    void commit();
    // Ends the response: commits, writes the last chunk, flushes. Called by
    // the server after the handlers; later writes fail.
    void complete();
    bool isComplete() const { return complete_; }
    // Body bytes written (not counting framing).
    int64_t getBytesWritten() const { return bytesWritten_; }

    // The standard reason phrase of a status code ("Not Found"), or "Unknown".
    static std::string defaultReason(int32_t code);
    // Text with &, <, >, " and ' replaced by entities.
    static std::string escapeHtml(const std::string& text);
    static void checkFieldName(const std::string& name);
    static void checkFieldText(const std::string& text);
    // sendFile corks the socket for a file part longer than this (bytes).
    static constexpr int64_t CORKED_FROM = 256 * 1024;

private:
    // The body stream, part of the response itself: no heap block an answer.
    class Body : public platform::OutputStream {
    public:
        explicit Body(HttpResponse& r) : r_(r) {}
        using OutputStream::write;
        void write(const uint8_t* buf, int32_t off, int32_t len) override;
        void flush() override;

    private:
        HttpResponse& r_;
    };
    friend class Body;

    void checkNotCommitted() const;
    // Fixes the head and holds it back for the first body bytes.
    void prepareHead();
    bool bodyAllowed() const;
    void writeBody(const uint8_t* buf, size_t len);
    void flushBuffer();
    void writeRaw(const uint8_t* buf, size_t len);
    void writeFramed(const uint8_t* buf, size_t len);
    void flushHead();

    HttpRequest& request_;
    platform::OutputStream& sink_;
    int32_t status_ = 200;
    std::string reason_ = "OK";
    HttpFields fields_;
    bool committed_ = false;
    bool complete_ = false;
    bool persistent_ = true;
    bool chunked_ = false;
    int64_t declaredLength_ = -1;
    int64_t bytesWritten_ = 0;
    std::vector<uint8_t> buffer_;
    // The head, held back so that it leaves in one packet with the first
    // body bytes (no small segment waiting for the client's delayed ACK).
    std::vector<uint8_t> head_;
    Body body_{*this};
};

}  // namespace httpserver
