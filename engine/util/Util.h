#pragma once
// Small static helpers shared by the whole engine: hexadecimal text and dumps,
// big-endian integer bytes, ranged byte comparison, ceiling division, version
// numbers, nested logger names and assertions.
//
// Looking operations up by name is not here: the event dispatch uses the
// per-interface name tables instead.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace util {

class Util {
public:
    static constexpr const char* hexDigit = "0123456789abcdef";
    static constexpr double LOG_2 = 0.6931471805599453;

    // The product setting naming who receives assertion reports, and its default.
    static constexpr const char* SUPPORT_CONTACT_PROPERTY = "tandrix.supportContact";
    static constexpr const char* DEFAULT_SUPPORT_CONTACT = "Korvane Support";

    Util() = delete;

    // Two lower-case hex digits per byte for bytes[offset, offset + length).
    // Fails with platform::IndexOutOfBoundsException for a range outside the bytes.
    static std::string bytesToHex(std::span<const uint8_t> bytes, int32_t offset, int32_t length);
    static std::string bytesToHex(std::span<const uint8_t> bytes);

    // Big-endian: the most significant byte first.
    static std::array<uint8_t, 8> getBytes(int64_t value);
    static std::array<uint8_t, 4> getBytes(int32_t value);

    // Whether a[offA, offA + length) equals b[offB, offB + length). Both ranges
    // are checked first (platform::IndexOutOfBoundsException).
    static bool arraysEqual(std::span<const uint8_t> a, int32_t offA, std::span<const uint8_t> b,
                            int32_t offB, int32_t length);

    // The quotient a / b truncated to 32 bits, plus one when the division has a
    // remainder: the ceiling for a >= 0 and b > 0. b == 0 fails with
    // platform::ArithmeticException.
    static int32_t divideCeil(int64_t a, int64_t b);

    static double log2(double x);

    // Compares element-wise, a missing element counting as 0; the difference of
    // the first unequal pair (clamped to the int range), or 0.
    static int32_t compareVersions(const std::vector<int32_t>& a, const std::vector<int32_t>& b);

    // "1.4.2_05" -> 1, 4, 2, 5; stops before the first piece that is not a number.
    static std::vector<int32_t> versionToIntArray(const std::string& version);

    // For the class "com.ravazivadazizod.thex.HashTreeBuilder" and the element
    // "verbose": "com.ravazivadazizod.thex.verbose.HashTreeBuilder".
    static std::string getNestedLogName(const std::string& fullClassName, const std::string& element);
    static std::string getVerboseLogName(const std::string& fullClassName);

    // Fails with platform::IllegalStateException when the condition is false.
    static void doAssert(bool condition, const std::string& message);
    static void doAssert(bool condition);

    // Rows of 16 bytes, each led by its offset in octal (at least 7 digits),
    // the bytes in groups of four.
    static std::string getHexDump(std::span<const uint8_t> bytes);
};

}  // namespace util
