// Discovery datagrams come from anyone on the local network: each must decode
// or fail with a protocol failure, reading nothing past its length, and what
// decodes must encode to a datagram that decodes to the same fields.

#include "FuzzSupport.h"
#include "icp/ICPMessage.h"
#include "icp/ICPProtocolException.h"
#include "icp/ICPQuery.h"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <vector>

// Parses the datagram, encodes the result and parses that again, comparing field by field. Input
// refused by the first parse ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto addr = boost::asio::ip::make_address("127.0.0.1");
    std::shared_ptr<icp::ICPMessage> message;
    try {
        message = icp::ICPMessage::parse(data, size, addr, 3130);
    } catch (const icp::ICPProtocolException&) {
        return 0;
    }
    fuzzsupport::check(message->getSenderPort() == 3130 && message->getSenderAddress() == addr, "sender");
    const auto* query = dynamic_cast<const icp::ICPQuery*>(message.get());
    const int32_t length = message->getByteArrayLength();
    // The encoding may be shorter than the input but never longer. The lower bound also keeps the
    // vector's size from a negative length and size() - 1 below from wrapping.
    fuzzsupport::check(length >= (query ? 25 : 17) && static_cast<size_t>(length) <= size, "encoded length");
    fuzzsupport::check(!message->getURL() || !message->getURL()->empty(), "empty URL decoded");

    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    fuzzsupport::check(message->toByteArray(bytes) == length, "written length");
    // One byte too few must give the needed length negated: for length 17, a 16-byte buffer
    // returns -17.
    fuzzsupport::check(message->toByteArray(bytes.data(), bytes.size() - 1) == -length, "short buffer");
    // Outside the try, so a refusal of the encoder's own output escapes as a failure.
    const auto again = icp::ICPMessage::parse(bytes, addr, 3130);
    fuzzsupport::check(again->getOpcode() == message->getOpcode(), "opcode");
    // Compared with 3, not with the first message's version, which may differ.
    fuzzsupport::check(again->getVersion() == 3, "version");
    fuzzsupport::check(again->getIdentifier() == message->getIdentifier(), "id");
    fuzzsupport::check(again->getOptions() == message->getOptions(), "options");
    fuzzsupport::check(again->getURL() == message->getURL(), "URL");
    const auto* queryAgain = dynamic_cast<const icp::ICPQuery*>(again.get());
    // Must precede the port check, which dereferences queryAgain whenever query is set.
    fuzzsupport::check((query == nullptr) == (queryAgain == nullptr), "kind");
    if (query) fuzzsupport::check(queryAgain->getReplyPort() == query->getReplyPort(), "reply port");
    return 0;
}
