#pragma once
// Joins the group on the system's default interface only: the fallback when
// the interfaces cannot be listed. Stateless.

#include "net/MulticastJoiner.h"

namespace net {

class LegacyMulticastJoiner : public MulticastJoiner {
public:
    // Zero or one socket; a group that is not a multicast address gives none
    // and the warning "Couldn't join multicast socket".
    Sockets join(const MulticastSocket::Address& group, int32_t port) override;
};

}  // namespace net
