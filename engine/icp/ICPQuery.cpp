/*
 * Adds the reply port to the common message: eight bytes between header and URL, four reserved and
 * four for the port.
 */
#include "icp/ICPQuery.h"

#include "icp/ICPProtocolException.h"

namespace icp {

ICPQuery::ICPQuery(int32_t id, std::optional<std::string> url, int32_t replyPort)
    : ICPMessage(OPCODE_QUERY, VERSION, id, std::move(url)), replyPort_(replyPort) {}

ICPQuery::ICPQuery(Received, int32_t opcode, int32_t version) : ICPMessage(opcode, version, 0, std::nullopt) {}

int32_t ICPQuery::parse(const uint8_t* bytes, int32_t offset, int32_t end) {
    const int32_t pos = ICPMessage::parse(bytes, offset, end);
    // Four reserved bytes, then the port replies go to.
    if (end - pos < 8) throw ICPProtocolException("Invalid URL encoding");
    // With pos at 16, the port is in bytes 20 to 23 and the URL starts at 24.
    replyPort_ = readInt(bytes, pos + 4);
    return pos + 8;
}

void ICPQuery::writeBody(uint8_t* buffer) const {
    // The reserved bytes need no write because toByteArray has already zeroed the buffer.
    writeInt(buffer, HEADER_LENGTH + 4, replyPort_);
}

std::string ICPQuery::toString() const {
    return "ICPQuery" + fieldsText(true, replyPort_);
}

}  // namespace icp
