#pragma once
// Opens the sockets on which this machine listens to a multicast group. The
// caller owns the sockets from then on. A failure on one interface costs a log
// line; the caller learns of a total failure only from an empty result.

#include "net/MulticastSocket.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace net {

class MulticastJoiner {
public:
    using Sockets = std::vector<std::unique_ptr<MulticastSocket>>;

    virtual ~MulticastJoiner() = default;

    // Sockets bound to the wildcard address and port with address reuse on,
    // joined to the group.
    virtual Sockets join(const MulticastSocket::Address& group, int32_t port) = 0;

protected:
    MulticastJoiner() = default;
};

}  // namespace net
