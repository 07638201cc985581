#pragma once
// A discovery datagram: a query naming a URL or URN, or a reply naming where a
// copy is. The first 16 bytes follow the ICP version 2 header (opcode,
// version, length, request number, options, option data); the rest is our own.
// Numbers are big-endian; URL characters travel one byte each (the low 8 bits
// of each UTF-16 unit out, ISO-8859-1 in).

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace icp {

class ICPMessage {
public:
    using Address = boost::asio::ip::address;

    static constexpr int32_t OPCODE_QUERY = 1;
    static constexpr int32_t OPCODE_HIT = 2;
    static constexpr int32_t OPCODE_MISS = 3;
    static constexpr int32_t OPCODE_REPLY = 12;
    // The version byte every message is written with.
    static constexpr int32_t VERSION = 3;
    static constexpr int32_t HEADER_LENGTH = 16;

    virtual ~ICPMessage() = default;

    // Decodes a received datagram of `length` bytes from `data`. Every byte
    // read lies below `length`, whatever the length field says.
    // ICPProtocolException "Invalid ICP datagram length", "Didn't got full
    // message: <length>/<field>", "Unsupported opcode: <signed byte>" or
    // "Invalid URL encoding".
    static std::shared_ptr<ICPMessage> parse(const uint8_t* data, size_t length, std::optional<Address> addr,
                                             int32_t port);
    static std::shared_ptr<ICPMessage> parse(std::span<const uint8_t> datagram, std::optional<Address> addr,
                                             int32_t port);

    int32_t getOpcode() const noexcept { return opcode_; }
    int32_t getVersion() const noexcept { return version_; }
    int32_t getIdentifier() const noexcept { return id_; }
    int32_t getOptions() const noexcept { return options_; }
    const std::optional<std::string>& getURL() const noexcept { return url_; }
    const std::optional<Address>& getSenderAddress() const noexcept { return addr_; }
    int32_t getSenderPort() const noexcept { return port_; }

    // Length of the encoded message: the fixed fields, the URL's characters
    // and its terminating zero byte.
    int32_t getByteArrayLength() const;

    // Writes the encoded message at the start of buffer and returns its
    // length, or returns minus the needed length, writing nothing, when the
    // buffer is shorter.
    int32_t toByteArray(uint8_t* buffer, size_t length) const;
    int32_t toByteArray(std::span<uint8_t> buffer) const { return toByteArray(buffer.data(), buffer.size()); }

    virtual std::string toString() const;

protected:
    // Tags the constructors with which the decoder makes an empty message.
    struct Received {};

    ICPMessage(int32_t opcode, int32_t version, int32_t id, std::optional<std::string> url);

    // Reads this kind's fields from bytes[offset, end) (offset is just past
    // the opcode, version and length) and returns where the URL starts. The
    // base reads the request id and the options and skips the option data.
    // ICPProtocolException "Invalid URL encoding" when the fields do not fit.
    virtual int32_t parse(const uint8_t* bytes, int32_t offset, int32_t end);

    // Bytes of this kind between the common header and the URL.
    virtual int32_t bodyLength() const noexcept { return 0; }
    // Writes those bytes at buffer[HEADER_LENGTH, HEADER_LENGTH + bodyLength()).
    virtual void writeBody(uint8_t* /*buffer*/) const {}

    static int32_t readInt(const uint8_t* bytes, int32_t offset);
    static void writeInt(uint8_t* bytes, int32_t offset, int32_t value);
    std::string fieldsText(bool withReplyPort, int32_t replyPort) const;

private:
    int32_t opcode_;
    int32_t version_;
    int32_t id_ = 0;
    int32_t options_ = 0;
    std::optional<Address> addr_;
    int32_t port_ = -1;
    std::optional<std::string> url_;
};

}  // namespace icp
