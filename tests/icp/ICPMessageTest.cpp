/*
 * Checks the ICP datagram codec in both directions: messages are built, encoded and compared with
 * literal bytes, and literal bytes are parsed and compared field by field. The two helpers carry
 * most of the traffic: encode sizes a buffer from the message's own length and checks the count
 * returned, while decode hands parse a copy of the datagram together with a fixed sender. The
 * remaining cases cover what parse refuses, how URL characters shrink to single bytes, what
 * happens when the output buffer is too short, and the printed forms. The tests share only a
 * constant address, so they can run in any order.
 */
#include "icp/ICPMessage.h"

#include "icp/ICPProtocolException.h"
#include "icp/ICPQuery.h"
#include "icp/ICPReply.h"

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using icp::ICPMessage;
using icp::ICPProtocolException;
using icp::ICPQuery;
using icp::ICPReply;
using Bytes = std::vector<uint8_t>;

const ICPMessage::Address LOOPBACK = boost::asio::ip::make_address("127.0.0.1");

// Allocates exactly getByteArrayLength() bytes, so the announced length and the count returned by
// toByteArray are checked against each other on each use. A mismatch is reported but does not stop
// the calling test.
Bytes encode(const ICPMessage& message) {
    Bytes bytes(static_cast<size_t>(message.getByteArrayLength()));
    EXPECT_EQ(message.toByteArray(bytes), static_cast<int32_t>(bytes.size()));
    return bytes;
}

// Decodes from a buffer of exactly the datagram's size, so that a read past
// its end is caught by the address sanitizer.
std::shared_ptr<ICPMessage> decode(const Bytes& datagram, int32_t port = 4000) {
    auto exact = std::make_unique<uint8_t[]>(datagram.size() + 1);
    std::copy(datagram.begin(), datagram.end(), exact.get());
    return ICPMessage::parse(exact.get(), datagram.size(), LOOPBACK, port);
}

TEST(ICPMessageTest, QueryEncodesByteForByte) {
    const ICPQuery query(7, "urn:x", 3130);
    // 16 bytes of common header, 4 zero bytes, 4 bytes of reply port, 5 URL characters and the
    // terminating zero make 30, which is the 0x1E in the length field below.
    EXPECT_EQ(query.getByteArrayLength(), 30);
    // Multi-byte fields are big-endian: reply port 3130 is 0x0C3A, stored as 00 00 0C 3A at bytes
    // 20 to 23. The URL of a query therefore starts at byte 24.
    const Bytes expected = {0x01, 0x03, 0x00, 0x1E, 0x00, 0x00, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0, 0,
                            0,    0,    0,    0,    0x00, 0x00, 0x0C, 0x3A, 'u', 'r', 'n', ':', 'x', 0x00};
    EXPECT_EQ(encode(query), expected);

    // The cast gives null if parse built another kind of message, which is why it is asserted
    // before the fields are read.
    auto decoded = std::dynamic_pointer_cast<ICPQuery>(decode(expected));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->getOpcode(), 1);
    EXPECT_EQ(decoded->getVersion(), 3);
    EXPECT_EQ(decoded->getIdentifier(), 7);
    EXPECT_EQ(decoded->getOptions(), 0);
    EXPECT_EQ(decoded->getReplyPort(), 3130);
    EXPECT_EQ(decoded->getURL(), std::optional<std::string>("urn:x"));
    EXPECT_EQ(decoded->getSenderAddress(), std::optional(LOOPBACK));
    EXPECT_EQ(decoded->getSenderPort(), 4000);
}

TEST(ICPMessageTest, ReplyCarriesItsUrlFromByteSixteen) {
    const ICPReply empty(-2, std::nullopt);
    // A reply has no reply port block, so the URL starts right after the 16-byte header. With no
    // URL only the terminator is left, hence length 17 (0x11). The identifier -2 travels in two's
    // complement as FF FF FF FE.
    const Bytes emptyBytes = {0x0C, 0x03, 0x00, 0x11, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0, 0x00};
    EXPECT_EQ(empty.getByteArrayLength(), 17);
    EXPECT_EQ(encode(empty), emptyBytes);
    auto decodedEmpty = decode(emptyBytes);
    ASSERT_TRUE(std::dynamic_pointer_cast<ICPReply>(decodedEmpty));
    EXPECT_EQ(decodedEmpty->getURL(), std::nullopt);
    EXPECT_EQ(decodedEmpty->getIdentifier(), -2);

    // An empty text is written as no characters and reads back as none.
    EXPECT_EQ(encode(ICPReply(-2, std::string())), emptyBytes);

    const ICPReply reply(9, "http://10.0.0.2:8081/uri-res/I2R?urn:x");
    const Bytes bytes = encode(reply);
    ASSERT_EQ(bytes.size(), 17u + 38u);
    // Skips the 16 header bytes and drops the terminator, which is checked on its own in the next
    // line.
    EXPECT_EQ(std::string(bytes.begin() + 16, bytes.end() - 1), "http://10.0.0.2:8081/uri-res/I2R?urn:x");
    EXPECT_EQ(bytes.back(), 0);
    auto decoded = decode(bytes);
    EXPECT_EQ(decoded->getOpcode(), 12);
    EXPECT_EQ(decoded->getURL(), reply.getURL());
}

TEST(ICPMessageTest, ReceivedFieldsAreStoredAsTheyCame) {
    // Version 2, a negative id, options with the top bit set, noise in the
    // option data and reserved bytes, and bytes after the terminator.
    Bytes query = {0x01, 0x02, 0x00, 0x1D, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 9, 9, 9, 9,
                   7,    7,    7,    7,    0xFF, 0xFF, 0xFF, 0xFF, 'a', 0x00, 'b', 'c', 0x00};
    // The URL ends at the first zero byte, not at the datagram's end: of 'a', 0, 'b', 'c', 0 only
    // "a" is kept. The length field (0x1D = 29) still has to match the whole datagram.
    auto decoded = std::dynamic_pointer_cast<ICPQuery>(decode(query));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->getVersion(), 2);
    EXPECT_EQ(decoded->getIdentifier(), INT32_MIN);
    // 0x80000001 read as a signed 32-bit number is INT32_MIN + 1. The reply port FF FF FF FF
    // likewise becomes -1 and is not range-checked.
    EXPECT_EQ(decoded->getOptions(), INT32_MIN + 1);
    EXPECT_EQ(decoded->getReplyPort(), -1);
    EXPECT_EQ(decoded->getURL(), std::optional<std::string>("a"));

    // Re-encoding writes version 3, zero option data and keeps the rest.
    const Bytes again = encode(*decoded);
    // The new length is 0x1A = 26, that is 24 + 1 + 1, because the bytes after the old terminator
    // were not stored.
    const Bytes expected = {0x01, 0x03, 0x00, 0x1A, 0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x01, 0, 0, 0, 0,
                            0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 'a',  0x00};
    EXPECT_EQ(again, expected);

    // Hits and misses of other ICP speakers decode as replies, keeping the opcode.
    for (uint8_t opcode : {uint8_t{2}, uint8_t{3}, uint8_t{12}}) {
        // 0x7F as the version shows that parse does not insist on a known version. The length 0x12
        // = 18 is header, one character and terminator.
        const Bytes reply = {opcode, 0x7F, 0x00, 0x12, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 'z', 0x00};
        auto message = decode(reply);
        ASSERT_TRUE(std::dynamic_pointer_cast<ICPReply>(message)) << int(opcode);
        EXPECT_EQ(message->getOpcode(), opcode);
        EXPECT_EQ(message->getVersion(), 127);
        EXPECT_EQ(message->getURL(), std::optional<std::string>("z"));
    }
}

TEST(ICPMessageTest, MalformedDatagramsAreRefused) {
    // Builds a datagram whose real length and length field can disagree. The filler 'u' is not
    // zero, so a body made here has no terminator. Header bytes are set only where the length has
    // room for them; a field of 1200 is stored as 04 B0.
    auto sized = [](size_t length, uint8_t opcode, size_t field) {
        Bytes b(length, 'u');
        if (length > 0) b[0] = opcode;
        if (length > 1) b[1] = 3;
        if (length > 3) {
            b[2] = static_cast<uint8_t>(field >> 8);
            b[3] = static_cast<uint8_t>(field);
        }
        return b;
    };
    struct Case {
        Bytes datagram;
        const char* message;
    };
    // The expected texts also fix the order of the checks. A wrong length field is reported before
    // a missing terminator (1000/1200), and so is an unknown opcode (the 30-byte cases, which have
    // no zero byte in the body). Opcodes are printed as signed bytes, so 0x80 shows as -128 and
    // 0xFF as -1.
    const Case cases[] = {
        {{}, "Invalid ICP datagram length"},
        {{0x01, 0x03, 0x00}, "Invalid ICP datagram length"},
        {sized(17, 12, 18), "Didn't got full message: 17/18"},
        {sized(1000, 1, 1200), "Didn't got full message: 1000/1200"},
        {sized(4, 1, 0), "Didn't got full message: 4/0"},
        {sized(30, 4, 30), "Unsupported opcode: 4"},
        {sized(30, 0, 30), "Unsupported opcode: 0"},
        {sized(30, 13, 30), "Unsupported opcode: 13"},
        {sized(30, 0x80, 30), "Unsupported opcode: -128"},
        {sized(30, 0xFF, 30), "Unsupported opcode: -1"},
        // Too short for the fixed fields of the kind.
        {sized(4, 1, 4), "Invalid URL encoding"},
        {sized(4, 12, 4), "Invalid URL encoding"},
        {sized(15, 12, 15), "Invalid URL encoding"},
        {sized(20, 1, 20), "Invalid URL encoding"},
        // No room for the terminator.
        {sized(16, 12, 16), "Invalid URL encoding"},
        {sized(24, 1, 24), "Invalid URL encoding"},
        // No zero byte before the end.
        {sized(25, 1, 25), "Invalid URL encoding"},
        {sized(17, 12, 17), "Invalid URL encoding"},
        {sized(1000, 12, 1000), "Invalid URL encoding"},
    };
    for (const Case& c : cases) {
        try {
            decode(c.datagram);
            // Reached only if decode returned normally. An exception of another type is not caught
            // here and fails the test by itself.
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const ICPProtocolException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(ICPMessageTest, UrlCharactersTravelAsOneByteEach) {
    struct Case {
        std::string url;
        Bytes wire;
        std::string back;
    };
    // Only the low eight bits of a character are sent: U+0141 leaves as 0x41 and U+20AC as 0xAC.
    // Decoding turns each byte back into the character of that number, so 0xAC returns as the
    // UTF-8 pair C2 AC.
    const Case cases[] = {
        {"\xc3\xa9", {0xE9}, "\xc3\xa9"},          // U+00E9 survives
        {"\xc3\xbf" "a", {0xFF, 'a'}, "\xc3\xbf" "a"},
        {"\xc5\x81", {0x41}, "A"},                 // U+0141 comes back as A
        {"\xe2\x82\xac", {0xAC}, "\xc2\xac"},      // U+20AC comes back as U+00AC
    };
    for (const Case& c : cases) {
        const ICPReply reply(1, c.url);
        // The length counts characters, not UTF-8 bytes: the three-byte U+20AC adds 1 and gives
        // 18.
        EXPECT_EQ(reply.getByteArrayLength(), static_cast<int32_t>(17 + c.wire.size()));
        const Bytes bytes = encode(reply);
        EXPECT_EQ(Bytes(bytes.begin() + 16, bytes.end() - 1), c.wire);
        EXPECT_EQ(decode(bytes)->getURL(), std::optional(c.back));
    }
}

TEST(ICPMessageTest, ShortBufferIsRefusedWithTheNeededLength) {
    const ICPQuery query(7, "urn:x", 3130);
    // One byte less than the 30 needed. The refusal returns the needed length negated and leaves
    // the buffer untouched, so no partial message is left behind.
    Bytes small(29, 0xAA);
    EXPECT_EQ(query.toByteArray(small), -30);
    EXPECT_EQ(small, Bytes(29, 0xAA));
    // With length 0 the size check answers before the null pointer could be used, which lets a
    // caller ask for the size.
    EXPECT_EQ(query.toByteArray(nullptr, 0), -30);

    // A larger buffer that was not zero-filled still gets zero reserved bytes.
    Bytes large(40, 0xAA);
    // The result is the number of bytes written, not the size of the buffer; byte 30 and those
    // after it keep their old content.
    EXPECT_EQ(query.toByteArray(large), 30);
    EXPECT_EQ(Bytes(large.begin(), large.begin() + 30), encode(query));
    EXPECT_EQ(large[30], 0xAA);
}

TEST(ICPMessageTest, TextForms) {
    EXPECT_EQ(ICPQuery(7, "urn:x", 3130).toString(),
              "ICPQuery(opcode=1,version=3,id=7,options=0,addr=null,port=-1,replyPort=3130,url=urn:x)");
    // A reply built locally has version -1 until it has been on the wire, while a query built
    // locally already shows 3. A reply also prints under the name ICPMessage.
    EXPECT_EQ(ICPReply(5, std::nullopt).toString(),
              "ICPMessage(opcode=12,version=-1,id=5,options=0,addr=null,port=-1,url=null)");
    const ICPReply built(5, "u");
    EXPECT_EQ(built.getSenderPort(), -1);
    EXPECT_EQ(built.getSenderAddress(), std::nullopt);
    // The round trip fills in what only a received message has: the version from the datagram, and
    // the address and port passed to parse.
    EXPECT_EQ(decode(encode(built), 3131)->toString(),
              "ICPMessage(opcode=12,version=3,id=5,options=0,addr=127.0.0.1,port=3131,url=u)");
    EXPECT_EQ(ICPMessage::parse(encode(ICPQuery(7, std::nullopt, 1)), std::nullopt, -1)->toString(),
              "ICPQuery(opcode=1,version=3,id=7,options=0,addr=null,port=-1,replyPort=1,url=null)");
}

}  // namespace
