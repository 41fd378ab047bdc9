// Makes the Qt application (offscreen unless a platform is named) and the
// toolkit's application object before any test runs. The relay and data
// ports point at free ports of this machine, so a login reaches no relay
// of the developer's and several suites can run at once.
#include "foundation/NSAutoreleasePool.h"
#include "ui/NSApplication.h"
#include "ui/QtApplication.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// A port nothing listens on right now (the kernel's choice).
std::string freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return std::to_string(ntohs(address.sin_port));
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    setenv("QEL_RELAY_PORT", freePort().c_str(), 1);
    setenv("QEL_DATA_PORT", freePort().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    QtApplication qt(argc, argv);
    NSApplication::sharedApplication();
    return RUN_ALL_TESTS();
}
