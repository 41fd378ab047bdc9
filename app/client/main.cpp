// The qel client: started in a working directory, it runs the start-up
// routine and the event loop and ends with the routine's result.
#include "app/Q3Client.h"
#include "foundation/NSAutoreleasePool.h"
#include "ui/QtApplication.h"

int main(int argc, char** argv) {
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    QtApplication qt(argc, argv);
    Ref<Q3Client> client = Q3Client::alloc();
    return client->main();
}
