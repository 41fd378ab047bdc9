// qel-admin's entry: everything happens in the command table.
#include "admin/AdminCommandTable.h"

int main(int argc, char** argv) {
    return AdminCommandTable::main(argc, argv);
}
