// AdminCommandTable: the table of qel-admin's commands, filled by
// QEL_ADMIN_COMMAND in each command's file, and the tool's entry (option
// handling, --help, dispatch).
//
// Owns the command objects. Filled during static initialisation, read on
// the main thread afterwards.
#pragma once

#include "admin/AdminCommand.h"

#include <memory>
#include <string>
#include <vector>

class AdminCommandTable {
public:
    // Adds a command; always true (for the registration constant).
    static bool add(std::unique_ptr<AdminCommand> command);
    // The command of that name, or nullptr.
    static AdminCommand* find(const std::string& name);
    // Every command, ordered by name.
    static std::vector<AdminCommand*> all();
    // The tool's --help text: usage line and one line per command.
    static std::string help();
    // The whole tool: "--help", "COMMAND --help", dispatch; the exit status.
    static int main(int argc, char** argv);
};
