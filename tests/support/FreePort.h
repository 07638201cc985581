#pragma once
// A loopback TCP port for a server a test or benchmark starts itself: the
// port the kernel picks for a socket bound to 127.0.0.1, free once the
// socket is closed again. 0 when no socket could be bound.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

inline int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof in;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) == 0;
    ::close(fd);
    return bound ? ntohs(in.sin_port) : 0;
}

}  // namespace testsupport
