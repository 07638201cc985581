#include "platform/Utf16.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::Utf16;

TEST(Utf16Test, FromUtf8DecodesAndReplacesMalformedSequences) {
    struct Case {
        std::string utf8;
        std::u16string units;
    };
    const Case cases[] = {
        {"", u""},
        {"aZ\x7f", u"aZ\x7f"},
        {"\xc3\xa9\xc5\x81\xe2\x82\xac", u"\u00e9\u0141\u20ac"},
        {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
        {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
        // Stray continuation, bytes that never start a sequence, truncation.
        {"\x80" "a", u"\xfffd" "a"},
        {"\xff\xfe", u"\xfffd\xfffd"},
        {"\xe2\x82" "a", u"\xfffd" "a"},
        {"\xe2", u"\xfffd"},
        // Overlong forms, encoded surrogates and code points above U+10FFFF.
        {"\xc0\xaf", u"\xfffd\xfffd"},
        {"\xe0\x80\xaf", u"\xfffd"},
        {"\xed\xa0\x80", u"\xfffd"},
        {"\xf4\x90\x80\x80", u"\xfffd"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16::fromUtf8(c.utf8), c.units) << c.utf8;
    }
    // Well-formed text reads back unchanged.
    const std::string text = "x\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
    EXPECT_EQ(Utf16::toUtf8(Utf16::fromUtf8(text)), text);
}

}  // namespace
