#include "util/Base32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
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

// Where the bytes are used as they are, a text that is not Base32 is refused
// instead of read leniently into other bytes.
TEST(Base32Test, StrictDecodingGivesTheExactBytesOrNone) {
    struct Case {
        std::string text;
        std::optional<std::string> plain;  // none: refused
    };
    const Case cases[] = {
        {"", ""},
        {"MZXW6YTBOI", "foobar"},
        {"mzxw6ytboi", "foobar"},
        {"MY======", "f"},
        {"MZXW6===", "foo"},
        {"MZXW6YQ=", "foob"},
        {"MZXW6YTB", "fooba"},
        // Padding past the end, short of a whole group, inside, or alone.
        {"MZXW6YTB========", std::nullopt},
        {"MZXW6==", std::nullopt},
        {"MZ=XW6==", std::nullopt},
        {"========", std::nullopt},
        // Lengths no bytes encode to.
        {"M", std::nullopt},
        {"MZX", std::nullopt},
        {"MZXW6Y", std::nullopt},
        // Characters outside the alphabet: digits 0, 1, 8, 9, blanks,
        // punctuation, Base64's own, and bytes outside ASCII.
        {"MZXW0", std::nullopt},
        {"MZXW 6", std::nullopt},
        {"MZXW6!", std::nullopt},
        {"Zm9vYg", std::nullopt},
        {"AAEC+w", std::nullopt},
        {"MZ\x80XW6", std::nullopt},
        {std::string("MZ\0XW6", 6), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = Base32::decodeStrict(c.text);
        if (c.plain) {
            ASSERT_TRUE(got) << c.text;
            EXPECT_EQ(*got, bytes(*c.plain)) << c.text;
        } else {
            EXPECT_FALSE(got) << c.text;
        }
    }
    // Every length encode writes comes back whole.
    for (size_t n = 0; n <= 24; ++n) {
        std::vector<uint8_t> b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 41 + 3);
        EXPECT_EQ(Base32::decodeStrict(Base32::encode(b)), b) << n;
    }
}

}  // namespace
