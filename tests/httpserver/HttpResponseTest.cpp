#include "httpserver/HttpResponse.h"

#include "httpserver/HttpFields.h"
#include "httpserver/HttpRequest.h"
#include "platform/ByteArrayOutputStream.h"
#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using httpserver::HttpResponse;

namespace {

bool refusedText(const std::string& text) {
    try {
        HttpResponse::checkFieldText(text);
        return false;
    } catch (const platform::IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "Illegal character in header value");
        return true;
    }
}

}  // namespace

// Every byte value at every place of values from empty to past three words
// long: only CR, LF and NUL are refused, wherever they stand, and every
// other byte (tabs, other controls, DEL, bytes of UTF-8 text) passes.
TEST(HttpResponseTest, FieldTextRefusesLineBreaksAndNulAnywhere) {
    for (size_t length = 0; length <= 26; ++length) {
        const std::string plain(length, 'v');
        EXPECT_FALSE(refusedText(plain)) << length;
        for (size_t at = 0; at < length; ++at) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string text = plain;
                text[at] = static_cast<char>(byte);
                const bool expected = byte == '\r' || byte == '\n' || byte == '\0';
                EXPECT_EQ(refusedText(text), expected) << "length " << length << " byte " << byte << " at " << at;
            }
        }
    }
    // Bytes just above the refused ones everywhere: no false alarm.
    EXPECT_FALSE(refusedText(std::string("\x0e\x0b\x0c\t\x7f\x80\xff\x0e\x0e\x0b\x0c\t\x7f\x80\xff\x0e\x01", 17)));
    EXPECT_TRUE(refusedText(std::string("\x0e\x0b\x0c\t\x7f\x80\xff\x0e\x0e\x0b\x0c\t\x7f\x80\xff\x0e\x01\r", 18)));
}

TEST(HttpResponseTest, FieldNamesAreTokens) {
    struct Case {
        const char* name;
        bool refused;
    };
    const Case cases[] = {
        {"Content-Length", false}, {"X-A_b.c~!#$%&'*+^`|", false}, {"", true},   {"Bad Name", true},
        {"Bad:Name", true},        {"Bad\rName", true},             {"B\x80", true}, {"B(", true},
    };
    for (const auto& c : cases) {
        bool refused = false;
        try {
            HttpResponse::checkFieldName(c.name);
        } catch (const platform::IllegalArgumentException&) {
            refused = true;
        }
        EXPECT_EQ(refused, c.refused) << c.name;
    }
    // A refused byte at every place of names from one to past two words
    // long is found.
    for (size_t length = 1; length <= 10; ++length) {
        for (size_t at = 0; at < length; ++at) {
            for (char bad : {' ', ':', '\x7f', '\x01'}) {
                std::string name(length, 'n');
                name[at] = bad;
                EXPECT_THROW(HttpResponse::checkFieldName(name), platform::IllegalArgumentException)
                    << "length " << length << " at " << at;
            }
        }
    }
}

// The bytes of whole answers: status lines of every width of code and
// reason, the layer's own lines after the handler's, values from empty to
// longer than any head a handler usually sends.
TEST(HttpResponseTest, HeadBytesAreTheStatusLineAndTheLinesInOrder) {
    const std::string longValue(3000, 'v');
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 40; ++i) many.emplace_back("X-" + std::to_string(i), std::string(static_cast<size_t>(i), 'a'));
    std::string manyLines;
    for (const auto& [name, value] : many) manyLines += name + ": " + value + "\r\n";
    struct Case {
        int32_t minor;
        int32_t status;
        std::string reason;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string expected;
    } cases[] = {
        {1, 200, "OK", {{"Date", "d"}, {"Content-Type", "text/plain"}}, "abc",
         "HTTP/1.1 200 OK\r\nDate: d\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc"},
        {0, 404, "Not Found", {{"Date", "d"}}, "",
         "HTTP/1.0 404 Not Found\r\nDate: d\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {1, 100, "", {{"Date", "d"}, {"X-Empty", ""}}, "",
         "HTTP/1.1 100 \r\nDate: d\r\nX-Empty: \r\n\r\n"},
        {1, 999, std::string(200, 'r'), {{"Date", "d"}, {"X-Long", longValue}}, "b",
         "HTTP/1.1 999 " + std::string(200, 'r') + "\r\nDate: d\r\nX-Long: " + longValue +
             "\r\nContent-Length: 1\r\n\r\nb"},
        {1, 206, "Partial Content", many, "",
         "HTTP/1.1 206 Partial Content\r\n" + manyLines + "Date: D\r\nContent-Length: 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        httpserver::HttpRequest request("GET", "/", 1, c.minor, {}, nullptr, nullptr);
        platform::ByteArrayOutputStream sink;
        HttpResponse response(request, sink);
        response.setStatus(c.status, c.reason);
        for (const auto& [name, value] : c.headers) response.addHeader(name, value);
        const bool dated = response.getHeader("Date").has_value();
        if (!c.body.empty()) response.getOutputStream().write(reinterpret_cast<const uint8_t*>(c.body.data()), 0,
                                                              static_cast<int32_t>(c.body.size()));
        response.complete();
        std::string written = sink.toString();
        if (!dated) {
            // The layer's own Date line: its text is the clock's.
            const size_t at = written.find("\r\nDate: ");
            ASSERT_NE(at, std::string::npos);
            const size_t end = written.find("\r\n", at + 2);
            written.replace(at + 8, end - at - 8, "D");
        }
        EXPECT_EQ(written, c.expected);
    }
}
