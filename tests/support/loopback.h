#pragma once
// TCP on 127.0.0.1 for tests: ports nobody listens on, listeners on a port the
// kernel picks, and whether a port takes connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_support {

inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A listening socket on 127.0.0.1 at port (0: one the kernel picks, returned in
// port); -1 when it cannot be made.
inline int listen_on_loopback(int backlog, std::uint16_t& port, int type = SOCK_STREAM | SOCK_CLOEXEC) {
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = loopback_address(port);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A port of 127.0.0.1 that nobody listens on right now (0 when none could be had).
inline std::uint16_t free_port() {
    std::uint16_t port = 0;
    const int fd = listen_on_loopback(1, port);
    if (fd < 0)
        return 0;
    ::close(fd);
    return port;
}

inline bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in address = loopback_address(port);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace test_support
