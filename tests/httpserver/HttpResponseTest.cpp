#include "httpserver/HttpResponse.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <string>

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
}
