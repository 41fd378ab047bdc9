/*
 * Holds the registered commands by name and runs the one named on the command line. Registration
 * fills the map before main starts; main then sends the log to standard error, takes out the
 * verbosity options, answers help requests and passes the remaining words to the command. The
 * command's status passes through AdminSession::endProcess, which can still turn success into
 * failure when the results cannot be written.
 */
#include "admin/AdminCommandTable.h"

#include "admin/AdminSession.h"
#include "app/Q3StartUp.h"
#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

// Function-local, so registrations from other files' static initialisers
// find it made.
std::map<std::string, std::unique_ptr<AdminCommand>>& table() {
    // The map's key order is what sorts the commands in all() and in the help text.
    static std::map<std::string, std::unique_ptr<AdminCommand>> commands;
    return commands;
}

bool isHelp(const std::string& a) {
    return a == "--help" || a == "-h";
}

// Quiet unless asked: results and real problems only. "--verbose" (taken
// out of the arguments wherever it stands before "--") shows the libraries'
// whole log, as QEL_LOG=debug does; QEL_LOG otherwise sets the level.
void chooseLogThreshold(std::vector<std::string>* args) {
    bool verbose = false;
    for (auto it = args->begin(); it != args->end() && *it != "--";) {
        if (*it == "--verbose" || *it == "-v") {
            verbose = true;
            // erase returns the position after the removed word, so only the other branch
            // advances.
            it = args->erase(it);
        } else {
            ++it;
        }
    }
    LogLevel level = LogLevel::warning;
    // An unset or unreadable QEL_LOG leaves the level at warning.
    if (!LogLevelFromText(std::getenv("QEL_LOG"), &level)) level = LogLevel::warning;
    SetLogThreshold(verbose ? LogLevel::debug : level);
}

} // namespace

bool AdminCommandTable::add(std::unique_ptr<AdminCommand> command) {
    std::string name = command->name();
    // A second command of the same name replaces the first and destroys it.
    table()[name] = std::move(command);
    return true;
}

AdminCommand* AdminCommandTable::find(const std::string& name) {
    auto it = table().find(name);
    return it == table().end() ? nullptr : it->second.get();
}

std::vector<AdminCommand*> AdminCommandTable::all() {
    // The pointers are borrowed; the table keeps ownership.
    std::vector<AdminCommand*> commands;
    for (auto& [name, command] : table())
        commands.push_back(command.get());
    return commands;
}

std::string AdminCommandTable::help() {
    std::string text = "Usage: qel-admin COMMAND DIR [ARGUMENTS...]\n"
                       "Inspect and change a QEL installation (the working directory of a client)\n"
                       "from the shell, as the user of its user key.\n\n"
                       "Commands:\n";
    size_t width = 0;
    for (AdminCommand* c : all())
        width = std::max(width, std::strlen(c->name()));
    for (AdminCommand* c : all()) {
        std::string name = c->name();
        // Pads names to the longest one plus two spaces: with a width of 6, "set" is followed by 5
        // spaces, so the summaries line up.
        text += "  " + name + std::string(width - name.size() + 2, ' ') + c->summary() + "\n";
    }
    text += "\nOptions of every command:\n"
            "  --verbose, -v  also write the libraries' log (start-up, synchronisation)\n"
            "                 to standard error, as QEL_LOG=debug does\n"
            "  --help, -h     describe the command\n"
            "\nThe password of the user key is taken from QEL_PASSWORD, or asked on the\n"
            "terminal. Results go to standard output; warnings and errors alone go to\n"
            "standard error (QEL_LOG=error, warning, info or debug sets how much of the\n"
            "log is written; warning unless given).\n"
            "Exit status: 0 success, 1 failure, 2 wrong usage.\n"
            "'qel-admin COMMAND --help' describes one command.\n";
    return text;
}

int AdminCommandTable::main(int argc, char** argv) {
    // Results alone on standard output: the libraries' log lines follow
    // standard error from here on.
    AdminSession::redirectLog();
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc()->init();
    Q3StartUp::installLocalization();

    std::vector<std::string> args(argv + 1, argv + argc);
    // Runs before the command is looked up, so "-v" may stand ahead of its name, and "qel-admin
    // -v" alone counts as no command at all.
    chooseLogThreshold(&args);
    if (args.empty()) {
        std::fputs(help().c_str(), stderr);
        return kExitUsage;
    }
    if (isHelp(args[0])) {
        std::fputs(help().c_str(), AdminSession::out());
        return AdminSession::endProcess(kExitOk);
    }
    AdminCommand* command = find(args[0]);
    if (!command) {
        AdminSession::error("unknown command '%s'", args[0].c_str());
        std::fputs("Try 'qel-admin --help'.\n", stderr);
        return kExitUsage;
    }
    args.erase(args.begin());
    // A help option anywhere before "--" wins over running the command, even when the other
    // arguments are wrong.
    for (const std::string& a : args) {
        if (a == "--") break;
        if (isHelp(a)) {
            std::fputs(command->usage(), AdminSession::out());
            return AdminSession::endProcess(kExitOk);
        }
    }
    int status = command->run(args);
    // A session local to run has been destroyed by now, and its destructor is what records a
    // failed close, so this can be asked only after run returns. A status that already reports
    // failure or wrong usage is kept.
    if (status == kExitOk && AdminSession::closingFailed()) status = kExitFailure;
    // Outside full-teardown builds this flushes the streams and leaves through _exit, so neither
    // the pool above nor static objects are destroyed; output still waiting must go through those
    // streams.
    return AdminSession::endProcess(status);
}
