#include "icp/ICPReply.h"

namespace icp {

// A reply built here has no version of its own: the wire always says 3.
ICPReply::ICPReply(int32_t id, std::optional<std::string> url) : ICPMessage(OPCODE_REPLY, -1, id, std::move(url)) {}

ICPReply::ICPReply(Received, int32_t opcode, int32_t version) : ICPMessage(opcode, version, 0, std::nullopt) {}

}  // namespace icp
