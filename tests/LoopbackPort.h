// A TCP port of 127.0.0.1 that nothing listens on right now (the kernel's
// choice), for the relays and data servers that tests and benchmarks start.
// Shared by every suite and benchmark that needs one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

// The port, or 0 when the kernel gave none.
inline uint16_t freeLoopbackPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// The same as text, for environment variables and command lines.
inline std::string freeLoopbackPortText() {
    return std::to_string(freeLoopbackPort());
}
