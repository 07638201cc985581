/*
 * Converts discovery messages to and from their datagram form. Decoding checks the length field,
 * picks the subclass by opcode, lets its virtual parse read the fixed fields, and then takes the
 * URL up to its zero byte. Encoding runs the other way: the base writes the header, writeBody adds
 * the subclass's fields, and the URL follows. A subclass must keep parse, bodyLength and writeBody
 * in agreement, because bodyLength alone decides where the encoder puts the URL.
 */
#include "icp/ICPMessage.h"

#include "icp/ICPProtocolException.h"
#include "icp/ICPQuery.h"
#include "icp/ICPReply.h"
#include "platform/Exception.h"
#include "platform/Utf16.h"

#include <cstring>
#include <limits>

namespace icp {

namespace {

constexpr const char* INVALID_URL = "Invalid URL encoding";

// The URL's characters as written: the low byte of each UTF-16 unit.
std::u16string urlUnits(const std::optional<std::string>& url) {
    return url ? platform::Utf16::fromUtf8(*url) : std::u16string();
}

}  // namespace

ICPMessage::ICPMessage(int32_t opcode, int32_t version, int32_t id, std::optional<std::string> url)
    : opcode_(opcode), version_(version), id_(id), url_(std::move(url)) {}

std::shared_ptr<ICPMessage> ICPMessage::parse(std::span<const uint8_t> datagram, std::optional<Address> addr,
                                              int32_t port) {
    return parse(datagram.data(), datagram.size(), std::move(addr), port);
}

std::shared_ptr<ICPMessage> ICPMessage::parse(const uint8_t* data, size_t length, std::optional<Address> addr,
                                              int32_t port) {
    // Four bytes are the least that hold opcode, version and the length field read next.
    if (data == nullptr || length < 4) throw ICPProtocolException("Invalid ICP datagram length");
    // Big-endian: bytes 0x01 and 0x2C give 256 + 44 = 300. A datagram shorter or longer than this
    // is refused.
    const size_t field = (static_cast<size_t>(data[2]) << 8) | data[3];
    if (field != length) {
        throw ICPProtocolException("Didn't got full message: " + std::to_string(length) + "/" +
                                   std::to_string(field));
    }
    // From here on the length fits 16 bits.
    const auto end = static_cast<int32_t>(length);
    // The byte is taken as signed, so 0xFF shows up as -1 in the error text and in getOpcode.
    const int32_t opcode = static_cast<int8_t>(data[0]);
    const int32_t version = static_cast<int8_t>(data[1]);
    std::shared_ptr<ICPMessage> message;
    switch (opcode) {
        case OPCODE_QUERY:
            // The receiving constructors are private and open to this class as a friend, which
            // std::make_shared is not; hence the plain new.
            message.reset(new ICPQuery(Received{}, opcode, version));
            break;
        case OPCODE_HIT:
        case OPCODE_MISS:
        case OPCODE_REPLY:
            message.reset(new ICPReply(Received{}, opcode, version));
            break;
        default:
            throw ICPProtocolException("Unsupported opcode: " + std::to_string(opcode));
    }
    message->addr_ = std::move(addr);
    message->port_ = port;

    // Dispatches to the subclass. A reply's URL starts at 4 + 12 = 16, a query's at 24, and at
    // least the terminating zero must follow, so the shortest valid datagrams have 17 and 25
    // bytes.
    const int32_t urlStart = message->parse(data, 4, end);
    if (urlStart < 0 || urlStart >= end) throw ICPProtocolException(INVALID_URL);
    // The search is bounded by end, so a URL without its zero byte is refused and not read past
    // the datagram. Bytes after the zero are ignored.
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data + urlStart, 0, end - urlStart));
    if (zero == nullptr) throw ICPProtocolException(INVALID_URL);
    // An empty URL stays nullopt, so a message encoded with an empty string decodes as one without
    // a URL.
    if (zero != data + urlStart) {
        std::string url;
        url.reserve(zero - (data + urlStart));
        // Each byte is one character: 0xE9 becomes the two UTF-8 bytes 0xC3 0xA9.
        for (const uint8_t* p = data + urlStart; p != zero; ++p) platform::Utf16::appendUtf8(url, *p);
        message->url_ = std::move(url);
    }
    return message;
}

int32_t ICPMessage::parse(const uint8_t* bytes, int32_t offset, int32_t end) {
    if (offset < 0 || end < offset || end - offset < 12) throw ICPProtocolException(INVALID_URL);
    id_ = readInt(bytes, offset);
    options_ = readInt(bytes, offset + 4);
    return offset + 12;
}

int32_t ICPMessage::getByteArrayLength() const {
    const size_t total = static_cast<size_t>(HEADER_LENGTH + bodyLength()) + urlUnits(url_).size() + 1;
    if (total > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw platform::IllegalArgumentException("URL too long");
    }
    return static_cast<int32_t>(total);
}

int32_t ICPMessage::toByteArray(uint8_t* buffer, size_t length) const {
    const std::u16string units = urlUnits(url_);
    const int32_t total = getByteArrayLength();
    // A message is never empty, so a negative result cannot be mistaken for a written length.
    if (buffer == nullptr || length < static_cast<size_t>(total)) return -total;
    // Reserved and option-data bytes are zero whatever the buffer held.
    std::memset(buffer, 0, static_cast<size_t>(total));
    buffer[0] = static_cast<uint8_t>(opcode_);
    // Writes the constant and not version_, so a message decoded with another version is encoded
    // again as 3.
    buffer[1] = static_cast<uint8_t>(VERSION);
    buffer[2] = static_cast<uint8_t>(total >> 8);
    buffer[3] = static_cast<uint8_t>(total);
    writeInt(buffer, 4, id_);
    writeInt(buffer, 8, options_);
    writeBody(buffer);
    uint8_t* p = buffer + HEADER_LENGTH + bodyLength();
    for (char16_t unit : units) *p++ = static_cast<uint8_t>(unit);
    *p = 0;
    return total;
}

int32_t ICPMessage::readInt(const uint8_t* bytes, int32_t offset) {
    // Widening to unsigned first keeps a top byte of 0x80 or more from shifting into the sign bit
    // of an int. FF FF FF FE reads as -2.
    const uint32_t v = (static_cast<uint32_t>(bytes[offset]) << 24) | (static_cast<uint32_t>(bytes[offset + 1]) << 16) |
                       (static_cast<uint32_t>(bytes[offset + 2]) << 8) | static_cast<uint32_t>(bytes[offset + 3]);
    return static_cast<int32_t>(v);
}

void ICPMessage::writeInt(uint8_t* bytes, int32_t offset, int32_t value) {
    const auto v = static_cast<uint32_t>(value);
    bytes[offset] = static_cast<uint8_t>(v >> 24);
    bytes[offset + 1] = static_cast<uint8_t>(v >> 16);
    bytes[offset + 2] = static_cast<uint8_t>(v >> 8);
    bytes[offset + 3] = static_cast<uint8_t>(v);
}

// Shared by the toString methods, which put their class name in front. An absent address or URL
// prints as null.
std::string ICPMessage::fieldsText(bool withReplyPort, int32_t replyPort) const {
    std::string text = "(opcode=" + std::to_string(opcode_) + ",version=" + std::to_string(version_) +
                       ",id=" + std::to_string(id_) + ",options=" + std::to_string(options_) +
                       ",addr=" + (addr_ ? addr_->to_string() : std::string("null")) +
                       ",port=" + std::to_string(port_);
    if (withReplyPort) text += ",replyPort=" + std::to_string(replyPort);
    text += ",url=" + (url_ ? *url_ : std::string("null")) + ")";
    return text;
}

std::string ICPMessage::toString() const {
    return "ICPMessage" + fieldsText(false, 0);
}

}  // namespace icp
