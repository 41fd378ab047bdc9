// qel-admin's entry: everything happens in the command table.
#include "admin/AdminCommandTable.h"

#include <sys/stat.h>

int main(int argc, char** argv) {
    // Installation files are their owner's alone.
    ::umask(077);
    return AdminCommandTable::main(argc, argv);
}
