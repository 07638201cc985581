#pragma once
// A discovery reply: the location of a copy of what the query with the same
// id asked for. Hits and misses of other ICP speakers decode as replies too.

#include "icp/ICPMessage.h"

namespace icp {

class ICPReply : public ICPMessage {
public:
    ICPReply(int32_t id, std::optional<std::string> url);

private:
    friend class ICPMessage;
    // The shell the decoder fills: opcode and version as received.
    ICPReply(Received, int32_t opcode, int32_t version);
};

}  // namespace icp
