/*
 * Pins down the static helpers for hex text, byte arrays, rounding division, version numbers, log
 * names, assertions and hex dumps. Most tests feed literal inputs to one helper and compare exact
 * results, with the edge cases kept in tables. The tests can run in any order; the assertion test
 * alone depends on process-wide state, a system property, and sets it itself before each group of
 * checks.
 */
#include "util/Util.h"

#include "platform/Exception.h"
#include "platform/SystemProperties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace {

using util::Util;
using Bytes = std::vector<uint8_t>;

TEST(UtilHex, BytesToHexWholeAndRanged) {
    EXPECT_EQ(Util::bytesToHex(Bytes{0x00, 0xab, 0xff}), "00abff");
    EXPECT_EQ(Util::bytesToHex(Bytes{}), "");
    Bytes b{0x01, 0x23, 0x45, 0x67, 0x89};
    // The arguments are offset and length, not start and end: skipping one byte and taking three
    // gives 23, 45 and 67.
    EXPECT_EQ(Util::bytesToHex(b, 1, 3), "234567");
    // An offset equal to the array size is still valid as long as the length is 0.
    EXPECT_EQ(Util::bytesToHex(b, 5, 0), "");
}

TEST(UtilHex, BytesToHexRejectsRangesOutsideTheArray) {
    Bytes b{1, 2, 3};
    // With three bytes, {4, 0} must fail although it reads nothing, because the offset itself lies
    // past the end. In the last pair offset plus length exceeds int32_t, so a bounds check that
    // adds the two in 32 bits would overflow.
    for (auto [off, len] : std::vector<std::pair<int32_t, int32_t>>{{-1, 1}, {0, 4}, {2, 2}, {4, 0}, {0, -1},
                                                                     {std::numeric_limits<int32_t>::max(), 1}}) {
        EXPECT_THROW(Util::bytesToHex(b, off, len), platform::IndexOutOfBoundsException) << off << "," << len;
    }
}

TEST(UtilBytes, GetBytesIsBigEndian) {
    EXPECT_EQ(Util::getBytes(int32_t{0x01020304}), (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(Util::getBytes(int32_t{-2}), (std::array<uint8_t, 4>{0xff, 0xff, 0xff, 0xfe}));
    EXPECT_EQ(Util::getBytes(int64_t{-1}), (std::array<uint8_t, 8>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
    EXPECT_EQ(Util::getBytes(int64_t{0x0102030405060708}), (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(Util::getBytes(std::numeric_limits<int64_t>::min()), (std::array<uint8_t, 8>{0x80, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(UtilBytes, ArraysEqual) {
    Bytes a{1, 2, 3, 4, 5};
    Bytes b{9, 2, 3, 4, 9};
    EXPECT_TRUE(Util::arraysEqual(a, 1, b, 1, 3));
    EXPECT_FALSE(Util::arraysEqual(a, 0, b, 0, 2));
    EXPECT_FALSE(Util::arraysEqual(a, 1, b, 1, 4));  // differs only in the last byte
    EXPECT_TRUE(Util::arraysEqual(a, 2, a, 2, 3));
    // Empty ranges are equal whatever the arrays hold around them.
    EXPECT_TRUE(Util::arraysEqual(a, 0, b, 4, 0));
    EXPECT_TRUE(Util::arraysEqual(Bytes{7, 7, 8}, 0, Bytes{0, 7, 7}, 1, 2));
}

TEST(UtilBytes, ArraysEqualChecksBothRanges) {
    Bytes a{1, 2, 3};
    EXPECT_THROW(Util::arraysEqual(a, 1, a, 0, 3), platform::IndexOutOfBoundsException);
    EXPECT_THROW(Util::arraysEqual(a, 0, a, 1, 3), platform::IndexOutOfBoundsException);
    // Even the same array at the same offset is not read past its end.
    EXPECT_THROW(Util::arraysEqual(a, 2, a, 2, 2), platform::IndexOutOfBoundsException);
    EXPECT_THROW(Util::arraysEqual(a, -1, a, 0, 1), platform::IndexOutOfBoundsException);
}

// The result is the low 32 bits of the quotient, after one is added for any remainder. For
// example, 3 * 2^31 - 1 divided by 3 is 2^31 - 1 with remainder 2; adding one gives 2^31, which
// reads as the smallest int32_t. Likewise -7 / 2 truncates to -3 and becomes -2. MIN / -1 needs
// care in the helper, since that division overflows int64_t and is undefined in C++.
TEST(UtilArithmetic, DivideCeil) {
    struct Case {
        int64_t a, b;
        int32_t expected;
    };
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    const Case cases[] = {
        {10, 5, 2},
        {11, 5, 3},
        {0, 5, 0},
        {1, 1024, 1},
        {1025, 1024, 2},
        // A quotient beyond 32 bits keeps its low 32 bits.
        {int64_t{1} << 32, 1, 0},
        {(int64_t{1} << 32) + 5, 1, 5},
        {(int64_t{1} << 31) * 3 - 1, 3, std::numeric_limits<int32_t>::min()},
        // Truncating division plus one for a remainder, as for negative operands.
        {-7, 2, -2},
        {7, -2, -2},
        // The quotient 2^63 has no 32-bit low part but 0.
        {MIN, -1, 0},
        {MIN + 1, -1, -1},
        {MIN, 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::divideCeil(c.a, c.b), c.expected) << c.a << " / " << c.b;
}

TEST(UtilArithmetic, DivideCeilByZero) {
    // Caught by hand rather than with EXPECT_THROW because the message text is part of the
    // contract.
    try {
        Util::divideCeil(5, 0);
        FAIL() << "no failure";
    } catch (const platform::ArithmeticException& e) {
        EXPECT_STREQ(e.what(), "/ by zero");
    }
}

TEST(UtilArithmetic, Log2) {
    EXPECT_DOUBLE_EQ(Util::log2(1024.0), 10.0);
    EXPECT_DOUBLE_EQ(Util::log2(1.0), 0.0);
    EXPECT_DOUBLE_EQ(Util::log2(0.5), -1.0);
}

// The result is the difference at the first unequal position, with missing positions counted as 0:
// {1, 4} against {1, 4, 2} gives 0 - 2 = -2. Callers can rely on the sign, while the size is
// limited by the clamp.
TEST(UtilVersions, CompareVersions) {
    struct Case {
        std::vector<int32_t> a, b;
        int32_t expected;
    };
    constexpr int32_t MAX = std::numeric_limits<int32_t>::max();
    constexpr int32_t MIN = std::numeric_limits<int32_t>::min();
    const Case cases[] = {
        {{1, 4}, {1, 4, 0}, 0},
        {{1, 5}, {1, 4, 2}, 1},
        {{1, 4}, {1, 4, 2}, -2},
        {{}, {}, 0},
        {{3}, {}, 3},
        // The difference is clamped, never overflowed, so its sign stays right.
        {{MAX}, {-1}, MAX},
        {{MIN}, {1}, MIN},
        {{MIN}, {MAX}, MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Util::compareVersions(c.a, c.b), c.expected);
        // Only the sign is checked for swapped arguments, because clamping breaks exact negation:
        // {MIN} against {1} gives MIN, whose negation does not fit in int32_t.
        EXPECT_EQ(Util::compareVersions(c.b, c.a) > 0, c.expected < 0);
    }
}

TEST(UtilVersions, VersionToIntArray) {
    struct Case {
        std::string text;
        std::vector<int32_t> expected;
    };
    // Dots and underscores separate the parts, and empty parts are skipped. The first part that is
    // not wholly a number ends the parse, keeping what came before, so "1.5.0-beta" loses its 0
    // along with the suffix. A leading sign is accepted, but a lone sign or a space is not a
    // number.
    const Case cases[] = {
        {"1.4.2_05", {1, 4, 2, 5}},
        {"1.5.0-beta", {1, 5}},
        {"1..2", {1, 2}},
        {"abc", {}},
        {"", {}},
        {"._.", {}},
        {"10.x.3", {10}},
        {"2147483647.1", {2147483647, 1}},
        // Too large for an int: not a number, so parsing stops there.
        {"1.2147483648.3", {1}},
        {"1.+2.-3", {1, 2, -3}},
        {"1.-.2", {1}},
        {"1. 2", {1}},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::versionToIntArray(c.text), c.expected) << c.text;
}

TEST(UtilLogNames, NestedAndVerbose) {
    EXPECT_EQ(Util::getVerboseLogName("com.ravazivadazizod.thex.HashTreeBuilder"),
              "com.ravazivadazizod.thex.verbose.HashTreeBuilder");
    EXPECT_EQ(Util::getNestedLogName("com.ravazivadazizod.util.FileUtil", "io"),
              "com.ravazivadazizod.util.io.FileUtil");
    // A name without a dot has no package part, so the nested name simply goes in front.
    EXPECT_EQ(Util::getNestedLogName("Plain", "verbose"), "verbose.Plain");
}

TEST(UtilAssert, FailsWithSupportContactAndMessage) {
    EXPECT_NO_THROW(Util::doAssert(true, "never shown"));
    EXPECT_NO_THROW(Util::doAssert(true));
    // The next two messages must name the default contact, so a value already set in the process
    // has to be out of the way first.
    platform::ScopedSystemProperty noContact(Util::SUPPORT_CONTACT_PROPERTY, std::nullopt);
    try {
        Util::doAssert(false, "range lost");
        FAIL() << "no failure";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Assertion Failed! Report to Korvane Support -range lost");
    }
    try {
        Util::doAssert(false);
        FAIL() << "no failure";
    } catch (const platform::IllegalStateException& e) {
        // The separator stays at the end even when there is no message.
        EXPECT_STREQ(e.what(), "Assertion Failed! Report to Korvane Support -");
    }
    platform::ScopedSystemProperty contact(Util::SUPPORT_CONTACT_PROPERTY, "help@example.org");
    try {
        Util::doAssert(false, "x");
        FAIL() << "no failure";
    } catch (const platform::IllegalStateException& e) {
        EXPECT_STREQ(e.what(), "Assertion Failed! Report to help@example.org -x");
    }
}

// Gives the bytes 0, 1, 2 and so on, so each byte in a dump shows its own position; beyond 256
// bytes the values start again at 0.
Bytes sequence(size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), uint8_t{0});
    return b;
}

TEST(UtilHexDump, Layout) {
    EXPECT_EQ(Util::getHexDump(Bytes{}), "");
    EXPECT_EQ(Util::getHexDump(Bytes{0xab}), "0000000 ab");
    EXPECT_EQ(Util::getHexDump(sequence(16)), "0000000 00010203 04050607 08090a0b 0c0d0e0f");
    // Offsets are octal: the second line starts at byte 16, printed as 0000020.
    EXPECT_EQ(Util::getHexDump(sequence(17)),
              "0000000 00010203 04050607 08090a0b 0c0d0e0f\n0000020 10");
    EXPECT_EQ(Util::getHexDump(sequence(20)),
              "0000000 00010203 04050607 08090a0b 0c0d0e0f\n0000020 10111213");
}

TEST(UtilHexDump, OffsetsPastSevenOctalDigitsPrintWider) {
    // 2^21 is 8^7, the first offset needing eight octal digits. The one extra byte forces a line
    // at that offset, and the full line before it starts at 2^21 - 16, which is 7777760 in octal.
    Bytes big((size_t{1} << 21) + 1, 0x5a);
    std::string dump = Util::getHexDump(big);
    EXPECT_EQ(dump.substr(dump.size() - 12), "\n10000000 5a");
    std::string lastFull = "\n7777760 5a5a5a5a 5a5a5a5a 5a5a5a5a 5a5a5a5a";
    EXPECT_NE(dump.find(lastFull), std::string::npos);
}

}  // namespace
