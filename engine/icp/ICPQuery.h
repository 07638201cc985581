#pragma once
// A discovery query: who has this URL or URN? Replies go to replyPort on the
// sender's address.

#include "icp/ICPMessage.h"

namespace icp {

class ICPQuery : public ICPMessage {
public:
    ICPQuery(int32_t id, std::optional<std::string> url, int32_t replyPort);

    int32_t getReplyPort() const noexcept { return replyPort_; }

    std::string toString() const override;

protected:
    int32_t parse(const uint8_t* bytes, int32_t offset, int32_t end) override;
    int32_t bodyLength() const noexcept override { return 8; }
    void writeBody(uint8_t* buffer) const override;

private:
    friend class ICPMessage;
    // The shell the decoder fills: opcode and version as received.
    ICPQuery(Received, int32_t opcode, int32_t version);

    int32_t replyPort_ = 0;
};

}  // namespace icp
