// The qel client: started in a working directory, it runs the start-up
// routine and the event loop and ends with the routine's result.
#include "app/Q3Client.h"
#include "app/Q3Version.h"
#include "foundation/NSAutoreleasePool.h"
#include "ui/QtApplication.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "--version") == 0) {
            std::printf(
                "%s\n"
                "usage: qel [--help]\n"
                "The desktop client. Run it in a working directory holding conf/cro.qel,\n"
                "a user key in userkey/ and, on the first start, seed files in data/init/.\n"
                "The relay's host is read from transceiver.txt. Settings from the\n"
                "environment: QEL_RELAY_PORT, QEL_DATA_PORT, QEL_DATA_ADDRESS, QEL_RELAY_KEY,\n"
                "QEL_FILE_KEY, QEL_LOG (how much of the log goes to standard output:\n"
                "error, warning, info or debug; default info).\n",
                Q3Version::productTitle()->UTF8String());
            return 0;
        }
    // Installation files (containers, keys, exports, reports) are the
    // user's alone.
    ::umask(077);
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    QtApplication qt(argc, argv);
    Ref<Q3Client> client = Q3Client::alloc();
    return client->main();
}
