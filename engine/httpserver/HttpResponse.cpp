#include "httpserver/HttpResponse.h"

#include "httpserver/HttpConnection.h"
#include "httpserver/HttpRequest.h"
#include "platform/Exception.h"
#include "platform/HtmlEscaping.h"
#include "platform/URLConnection.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace httpserver {

namespace {

constexpr size_t BUFFER_SIZE = 16384;

int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Every header of every answer is checked: one look-up per character.
constexpr std::array<bool, 256> TOKEN_CHARS = [] {
    // Allowed are the characters 33 to 126 without the separators taken out below; blanks, control
    // characters and bytes from 127 up stay false.
    std::array<bool, 256> table{};
    for (int c = 33; c < 127; ++c) table[static_cast<size_t>(c)] = true;
    for (char c : std::string_view("()<>@,;:\\\"/[]?={}")) table[static_cast<unsigned char>(c)] = false;
    return table;
}();

// The cast keeps the index within 0 to 255 where char is signed.
bool isTokenChar(char c) { return TOKEN_CHARS[static_cast<unsigned char>(c)]; }

// The Date of an answer changes once a second; the text is made once for
// each second a thread answers in.
const std::string& dateNow() {
    thread_local int64_t second = -1;
    thread_local std::string text;
    const int64_t now = nowMillis();
    // Rounds down before the epoch too: -1 ms gives second -1, where plain division would give 0.
    const int64_t s = now / 1000 - (now % 1000 < 0 ? 1 : 0);
    if (s != second) {
        text = platform::URLConnection::formatHttpDate(s * 1000);
        second = s;
    }
    return text;
}

// A Content-Length value as std::stoll reads it (leading blanks, a sign,
// digits, anything after them ignored), or -1 where stoll fails. The plain
// run of digits every answer has is read here without stoll's locale and
// errno work.
int64_t parseLength(const std::string& text) {
    if (!text.empty() && text.size() <= 18) {
        int64_t n = 0;
        size_t i = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
        if (i == text.size()) return n;
    }
    try {
        return std::stoll(text);
    } catch (...) {
        return -1;
    }
}

}  // namespace

void HttpResponse::Body::write(const uint8_t* buf, int32_t off, int32_t len) {
    if (len > 0) r_.writeBody(buf + off, static_cast<size_t>(len));
}

void HttpResponse::Body::flush() {
    if (r_.complete_) return;
    r_.prepareHead();
    r_.flushBuffer();
    r_.flushHead();
    r_.sink_.flush();
}

HttpResponse::HttpResponse(HttpRequest& request, platform::OutputStream& sink) : request_(request), sink_(sink) {}

HttpResponse::~HttpResponse() = default;

std::string HttpResponse::defaultReason(int32_t code) {
    auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(code));
    return std::string(text.data(), text.size());
}

std::string HttpResponse::escapeHtml(const std::string& text) { return platform::HtmlEscaping::escape(text); }

void HttpResponse::checkFieldName(const std::string& name) {
    if (name.empty()) throw platform::IllegalArgumentException("Empty header name");
    // Every name of every answer passes here: the look-ups are gathered
    // without a branch each, and a name is refused after the whole scan.
    const char* p = name.data();
    const size_t n = name.size();
    bool token = true;
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        token &= isTokenChar(p[i]) & isTokenChar(p[i + 1]) & isTokenChar(p[i + 2]) & isTokenChar(p[i + 3]);
    for (; i < n; ++i) token &= isTokenChar(p[i]);
    if (!token) throw platform::IllegalArgumentException("Illegal character in header name");
}

void HttpResponse::checkFieldText(const std::string& text) {
    // Every header value of every answer passes here. Eight bytes at a time
    // are asked whether any of them is below 0x0E (the refused CR, LF and
    // NUL all are); only such a word is looked at byte by byte.
    const auto refused = [](unsigned char u) { return u <= '\r' && (u == '\r' || u == '\n' || u == '\0'); };
    constexpr uint64_t ones = 0x0101010101010101ULL;
    constexpr uint64_t highs = 0x8080808080808080ULL;
    const char* p = text.data();
    const size_t n = text.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        if (((word - ones * 0x0E) & ~word & highs) == 0) continue;
        for (size_t k = i; k < i + 8; ++k)
            if (refused(static_cast<unsigned char>(p[k])))
                throw platform::IllegalArgumentException("Illegal character in header value");
    }
    // The last bytes of a value of eight or more: the word ending with it
    // (looking again at bytes already passed changes nothing).
    if (i < n && n >= 8) {
        uint64_t word;
        std::memcpy(&word, p + n - 8, sizeof word);
        if (((word - ones * 0x0E) & ~word & highs) == 0) return;
    }
    for (; i < n; ++i)
        if (refused(static_cast<unsigned char>(p[i])))
            throw platform::IllegalArgumentException("Illegal character in header value");
}

void HttpResponse::checkNotCommitted() const {
    if (committed_) throw platform::IllegalStateException("Committed");
}

void HttpResponse::setStatus(int32_t code) { setStatus(code, defaultReason(code)); }

void HttpResponse::setStatus(int32_t code, const std::string& reason) {
    checkNotCommitted();
    if (code < 100 || code > 999) throw platform::IllegalArgumentException("Illegal status code: " + std::to_string(code));
    checkFieldText(reason);
    status_ = code;
    reason_ = reason;
}

void HttpResponse::setHeader(const std::string& name, const std::string& value) {
    checkNotCommitted();
    checkFieldName(name);
    checkFieldText(value);
    fields_.put(name, value);
}

void HttpResponse::addHeader(const std::string& name, const std::string& value) {
    checkNotCommitted();
    checkFieldName(name);
    checkFieldText(value);
    fields_.add(name, value);
}

void HttpResponse::addHeader(std::string&& name, std::string&& value) {
    checkNotCommitted();
    checkFieldName(name);
    checkFieldText(value);
    fields_.add(std::move(name), std::move(value));
}

void HttpResponse::removeHeader(const std::string& name) {
    checkNotCommitted();
    fields_.remove(name);
}

void HttpResponse::setContentLength(int64_t length) {
    if (length < 0) {
        // Without the header, prepareHead chooses how the end of the body is marked.
        removeHeader("Content-Length");
    } else {
        setHeader("Content-Length", std::to_string(length));
    }
}

void HttpResponse::sendError(int32_t code) { sendError(code, defaultReason(code)); }

void HttpResponse::sendError(int32_t code, const std::string& reason) {
    checkNotCommitted();
    // Checked before the fields and the buffer are cleared, so a refused reason leaves the answer
    // as it was.
    checkFieldText(reason);
    fields_.clear();
    buffer_.clear();
    setStatus(code, reason);
    request_.setHandled(true);
    const std::string codeText = std::to_string(code);
    // Reason and request URI are escaped because both are put into HTML.
    const std::string why = escapeHtml(reason);
    std::string page = "<html>\n<head>\n<title>Error " + codeText + " " + why + "</title>\n</head>\n<body>\n<h2>HTTP ERROR: " +
                       codeText + "</h2><pre>" + why + "</pre>\n<p>RequestURI=" + escapeHtml(request_.getRequestURI()) +
                       "</p>\n</body>\n</html>\n";
    fields_.put("Content-Type", "text/html; charset=UTF-8");
    fields_.put("Cache-Control", "must-revalidate,no-cache,no-store");
    fields_.put("Content-Length", std::to_string(page.size()));
    writeBody(reinterpret_cast<const uint8_t*>(page.data()), page.size());
}

void HttpResponse::sendRedirect(const std::string& location) {
    checkNotCommitted();
    // The put below goes straight to fields_ and skips the check setHeader makes, so it is made
    // here, before the status changes.
    checkFieldText(location);
    setStatus(302);
    fields_.put("Location", location);
    fields_.put("Content-Length", "0");
    request_.setHandled(true);
}

platform::OutputStream& HttpResponse::getOutputStream() { return body_; }

bool HttpResponse::bodyAllowed() const {
    const std::string_view method = request_.getMethod();
    if (method == std::string_view("HEAD")) return false;
    // A tunnel's answer has no body: the tunnel's bytes follow the head.
    if (method == std::string_view("CONNECT") && status_ >= 200 && status_ < 300) return false;
    return !(status_ < 200 || status_ == 204 || status_ == 304);
}

void HttpResponse::prepareHead() {
    if (committed_) return;
    // One pass over the handler's lines finds the ones the layer replaces,
    // a Date and the first Content-Length; most answers have none to take
    // out, and then no further pass runs.
    bool strip = false;
    bool hasDate = false;
    const std::string* length = nullptr;
    const auto is = [](const std::string& name, std::string_view known) {
        return HttpFields::equalsIgnoreCase(name, known);
    };
    for (const auto& [name, value] : fields_.list()) {
        hasDate = hasDate || is(name, "Date");
        strip = strip || is(name, "Connection") || is(name, "Keep-Alive") || is(name, "Transfer-Encoding");
        if (!length && is(name, "Content-Length")) length = &value;
    }
    if (strip) {
        fields_.remove("Transfer-Encoding");
        fields_.remove("Connection");
        fields_.remove("Keep-Alive");
        // The removals moved the lines: the first Content-Length is found again.
        length = nullptr;
        for (const auto& [name, value] : fields_.list()) {
            if (is(name, "Content-Length")) {
                length = &value;
                break;
            }
        }
    }
    const bool http11 = request_.getVersionMajor() == 1 && request_.getVersionMinor() >= 1;
    if (!http11 || request_.getFields().containsToken("Connection", "close")) persistent_ = false;
    declaredLength_ = length ? parseLength(*length) : -1;
    if (length && declaredLength_ < 0) fields_.remove("Content-Length");
    // Known absent: added at the end, as put would.
    if (!hasDate) fields_.add(std::string("Date"), std::string(dateNow()));
    if (bodyAllowed() && declaredLength_ < 0) {
        if (complete_) {
            // Everything the handler wrote is in the buffer: its length is known.
            declaredLength_ = static_cast<int64_t>(buffer_.size());
            fields_.put("Content-Length", std::to_string(declaredLength_));
        } else if (http11) {
            chunked_ = true;
            fields_.put("Transfer-Encoding", "chunked");
        } else {
            persistent_ = false;
        }
    }
    if (!persistent_) fields_.put("Connection", "close");
    const auto& list = fields_.list();
    size_t size = 32 + reason_.size();
    for (const auto& [name, value] : list) size += name.size() + value.size() + 4;
    // The size above bounds the head (the status line's fixed parts and any
    // status's digits take fewer than 32 bytes), so the text is copied into
    // place piece by piece and the head cut to what was written.
    head_.resize(size);
    uint8_t* out = head_.data();
    const auto append = [&out](std::string_view text) {
        std::memcpy(out, text.data(), text.size());
        out += text.size();
    };
    append(request_.getVersionMajor() == 1 && request_.getVersionMinor() == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
    char digits[16];
    const auto status = std::to_chars(digits, digits + sizeof digits, status_);
    append(std::string_view(digits, static_cast<size_t>(status.ptr - digits)));
    append(" ");
    append(reason_);
    append("\r\n");
    for (const auto& [name, value] : list) {
        append(name);
        append(": ");
        append(value);
        append("\r\n");
    }
    append("\r\n");
    head_.resize(static_cast<size_t>(out - head_.data()));
    committed_ = true;
}

void HttpResponse::commit() {
    prepareHead();
    flushBuffer();
    flushHead();
}

// Takes body bytes from the stream, sendError and sendFile. Small writes are gathered in buffer_,
// and nothing is committed until BUFFER_SIZE is reached, so a handler can still change headers or
// call sendError after a short write.
void HttpResponse::writeBody(const uint8_t* buf, size_t len) {
    if (complete_) throw platform::IOException("Closed");
    if (committed_ && !bodyAllowed()) return;
    // Buffered bytes count as used. With 10 declared, 4 written and 3 buffered, 3 are left, and a
    // write of 4 fails before any of it is taken.
    if (committed_ && declaredLength_ >= 0 &&
        static_cast<int64_t>(len) > declaredLength_ - bytesWritten_ - static_cast<int64_t>(buffer_.size()))
        throw platform::IOException("Content-Length exceeded");
    if (buffer_.empty() && len >= BUFFER_SIZE) {
        // Large writes go out as they are, without a copy.
        prepareHead();
        writeFramed(buf, len);
        return;
    }
    // A large write also comes here when bytes are already waiting, so that it cannot overtake
    // them: 100 waiting and 20000 new ones leave as one piece of 20100.
    buffer_.insert(buffer_.end(), buf, buf + len);
    if (buffer_.size() >= BUFFER_SIZE) {
        prepareHead();
        flushBuffer();
    }
}

// Call prepareHead first: the framing has to be settled before buffered bytes go out. If the
// answer may have no body, the bytes are dropped.
void HttpResponse::flushBuffer() {
    if (buffer_.empty()) return;
    if (bodyAllowed()) writeFramed(buffer_.data(), buffer_.size());
    buffer_.clear();
}

void HttpResponse::writeFramed(const uint8_t* buf, size_t len) {
    // Asked again because bytes buffered before the commit were not measured: with
    // "Content-Length: 5" and 8 bytes buffered, this is where it fails.
    if (declaredLength_ >= 0 && static_cast<int64_t>(len) > declaredLength_ - bytesWritten_)
        throw platform::IOException("Content-Length exceeded");
    // Counts body bytes only, without chunk sizes and line ends, so it can be compared with
    // declaredLength_.
    bytesWritten_ += static_cast<int64_t>(len);
    if (chunked_) {
        char size[32];
        // The size is in hexadecimal: 20000 bytes are announced as "4e20". A length of 0 would
        // read as the last chunk; the callers here pass none.
        int n = std::snprintf(size, sizeof size, "%zx\r\n", len);
        writeRaw(reinterpret_cast<const uint8_t*>(size), static_cast<size_t>(n));
        writeRaw(buf, len);
        writeRaw(reinterpret_cast<const uint8_t*>("\r\n"), 2);
    } else {
        writeRaw(buf, len);
    }
}

void HttpResponse::flushHead() {
    if (head_.empty()) return;
    std::vector<uint8_t> head;
    // head_ has to be empty before writeRaw runs, which would otherwise append the head to itself
    // or call back here.
    head.swap(head_);
    writeRaw(head.data(), head.size());
}

// While the head waits, small pieces join it: a head of 200 bytes and a body of 500 leave in one
// write of 700. Once the two reach BUFFER_SIZE they are sent, and a piece that is itself that
// large goes out on its own behind the head.
void HttpResponse::writeRaw(const uint8_t* buf, size_t len) {
    if (!head_.empty()) {
        if (len < BUFFER_SIZE) {
            head_.insert(head_.end(), buf, buf + len);
            if (head_.size() < BUFFER_SIZE) return;
            // The piece has been copied into the head, so the loop below must not send it again.
            len = 0;
        }
        flushHead();
    }
    size_t done = 0;
    while (done < len) {
        auto step = static_cast<int32_t>(std::min<size_t>(len - done, 1 << 30));
        sink_.write(buf, static_cast<int32_t>(done), step);
        done += static_cast<size_t>(step);
    }
}

void HttpResponse::sendFile(int fd, int64_t offset, int64_t length) {
    if (complete_) throw platform::IOException("Closed");
    if (length <= 0) return;
    prepareHead();
    if (!bodyAllowed()) return;
    if (declaredLength_ >= 0 && length > declaredLength_ - bytesWritten_ - static_cast<int64_t>(buffer_.size()))
        throw platform::IOException("Content-Length exceeded");
    HttpConnection* connection = request_.getConnection();
    if (connection && !connection->isSecure() && !chunked_ && declaredLength_ >= 0) {
        // A large file is corked from the head to its last byte: the head
        // does not leave alone and the body goes in full segments, which the
        // client takes in fewer, larger pieces (a few per cent more 1 MiB
        // answers a second over loopback). A small one goes in one sendfile
        // behind the head sent with MSG_MORE, which holds the head back just
        // as well: the two calls that cork and uncork would be a third of
        // the system calls of its answer.
        struct Cork {
            HttpConnection* connection;
            explicit Cork(HttpConnection* c) : connection(c) {
                if (connection) connection->setCorked(true);
            }
            ~Cork() {
                if (connection) connection->setCorked(false);
            }
        } cork(length > CORKED_FROM ? connection : nullptr);
        flushBuffer();
        if (!head_.empty()) {
            std::vector<uint8_t> head;
            head.swap(head_);
            connection->writeAll(head.data(), head.size(), true);
        }
        sink_.flush();
        connection->sendFile(fd, offset, length);
        bytesWritten_ += length;
        return;
    }
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(length, 262144)));
    while (length > 0) {
        ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(length, buf.size())), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw platform::IOException(std::string("read: ") + std::strerror(errno));
        if (n == 0) throw platform::EOFException("File ended early");
        writeBody(buf.data(), static_cast<size_t>(n));
        offset += n;
        length -= n;
    }
}

void HttpResponse::complete() {
    if (complete_) return;
    // Set before prepareHead, which then knows that the buffer holds the whole body and can give
    // its length. From here on writeBody and sendFile throw.
    complete_ = true;
    prepareHead();
    flushBuffer();
    // The empty chunk that ends a chunked body; it may still join a waiting head.
    if (chunked_) writeRaw(reinterpret_cast<const uint8_t*>("0\r\n\r\n"), 5);
    flushHead();
    // With 100 bytes declared and 60 written, the client would take the next answer's first 40
    // bytes as the rest of this body, so the connection must not be kept.
    if (bodyAllowed() && declaredLength_ >= 0 && bytesWritten_ < declaredLength_) persistent_ = false;
    sink_.flush();
}

}  // namespace httpserver
