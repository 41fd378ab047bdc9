// AdminCommand: one command of qel-admin (check, export, rows, set, remove,
// and the key, sync and push commands of their own files).
//
// A command is a class in its own file in admin/ that registers itself in
// the command table with QEL_ADMIN_COMMAND(ClassName); nothing else needs
// to change to add one. Commands run on the main thread, one per process.
//
// Pattern of a command file:
//
//   class CheckCommand : public AdminCommand {
//   public:
//       const char* name() const override { return "check"; }
//       const char* summary() const override { return "..."; }
//       const char* usage() const override { return "Usage: qel-admin check DIR\n..."; }
//       int run(const std::vector<std::string>& args) override {
//           AdminArguments a(args);             // options and operands
//           AdminSession session;               // lock, key, password, workspace
//           if (int rc = session.open(dir)) return rc;
//           ...                                 // output to AdminSession::out()
//           return kExitOk;
//       }
//   };
//   QEL_ADMIN_COMMAND(CheckCommand);
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// Exit statuses of every command.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

class AdminCommand {
public:
    virtual ~AdminCommand() = default;
    // The word after "qel-admin".
    virtual const char* name() const = 0;
    // One line for the tool's --help.
    virtual const char* summary() const = 0;
    // The command's --help text (starts with "Usage: qel-admin NAME ...").
    virtual const char* usage() const = 0;
    // Runs with the arguments after the command's name ("--help" is handled
    // before). Returns kExitOk, kExitFailure or kExitUsage; messages go to
    // standard error, results to AdminSession::out().
    virtual int run(const std::vector<std::string>& args) = 0;

protected:
    // "qel-admin NAME: message" and the hint to --help on standard error;
    // kExitUsage.
    int usageError(const std::string& message) const {
        std::fprintf(stderr, "qel-admin %s: %s\nTry 'qel-admin %s --help'.\n", name(),
                     message.c_str(), name());
        return kExitUsage;
    }
};

// Registers a command class in the table during static initialisation.
#define QEL_ADMIN_COMMAND(ClassName)                                                               \
    [[maybe_unused]] static const bool qel_admin_command_##ClassName =                             \
        AdminCommandTable::add(std::make_unique<ClassName>())
