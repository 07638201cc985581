#include "util/Base32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using util::Base32;

namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base32Test, EncodesRfc4648VectorsWithoutPaddingAndDecodesThemBack) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},       {"f", "MY"},           {"fo", "MZXQ"},          {"foo", "MZXW6"},
        {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Base32::encode(bytes(c.plain)), c.encoded) << c.plain;
        // A text whose length is not a whole number of bytes' worth decodes
        // to exactly the bytes it encodes.
        EXPECT_EQ(Base32::decode(c.encoded), bytes(c.plain)) << c.encoded;
    }
}

TEST(Base32Test, LengthsOfDigestTexts) {
    EXPECT_EQ(Base32::encode(std::vector<uint8_t>(3, 0xff)).size(), 5u);
    EXPECT_EQ(Base32::encode(std::vector<uint8_t>(20, 0)), std::string(32, 'A'));
    std::vector<uint8_t> root(24);
    for (size_t i = 0; i < root.size(); ++i) root[i] = static_cast<uint8_t>(i * 37 + 1);
    const std::string text = Base32::encode(root);
    EXPECT_EQ(text.size(), 39u);
    EXPECT_EQ(Base32::decode(text), root);
}

TEST(Base32Test, DecodingIsLenient) {
    // Lower case reads as upper case.
    EXPECT_EQ(Base32::decode("mzxw6ytboi"), bytes("foobar"));
    // Skipped characters still count towards the output length: "MZXW6" is 3
    // bytes, with "===" the array is 5 bytes, the last two zero.
    EXPECT_EQ(Base32::decode("MZXW6==="), (std::vector<uint8_t>{'f', 'o', 'o', 0, 0}));
    // Characters outside the alphabet and outside the table are skipped.
    EXPECT_EQ(Base32::decode("MZ 0XW18 6"), (std::vector<uint8_t>{'f', 'o', 'o', 0, 0, 0}));
    EXPECT_EQ(Base32::decode("M\x80Z\xffX\x7fW6"), (std::vector<uint8_t>{'f', 'o', 'o', 0, 0}));
    // One character gives no bytes; bits beyond the array are dropped.
    EXPECT_TRUE(Base32::decode("M").empty());
    EXPECT_EQ(Base32::decode("MZXW6Y"), bytes("foo"));
}

}  // namespace
