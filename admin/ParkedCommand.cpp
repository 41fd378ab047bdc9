// qel-admin parked DIR [--retry] [--discard ID]: the incoming changes this
// installation could not apply and keeps aside, tried again or discarded.
#include "admin/AdminArguments.h"
#include "admin/AdminCommand.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/Functions.h"
#include "foundation/NSData.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "workspace/Q3ParkedDeltas.h"
#include "workspace/Q3Workspace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace {

// A stored text made fit for one line of a tab-separated listing.
std::string cell(NSObject* value) {
    // A value that does not come out as a string takes the same dash as an empty one, so a reader
    // of the listing sees one mark for "nothing to show".
    auto* text = as<NSString>(value);
    if (!text) return "-";
    std::string out;
    // The text is cut to its first 200 chars, and then tabs, line ends and other control
    // characters become blanks, since a raw tab or newline would split the entry into extra
    // columns or lines: "a\tb" prints as "a b". The cast matters where char is signed: bytes from
    // 0x80 up would be negative there, compare below 0x20 and blank out non-ASCII text.
    for (char c : text->view().substr(0, 200))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    // A dash instead of nothing keeps a column from being empty.
    return out.empty() ? "-" : out;
}

// The date's own description is the printed form; a value that is no date gives a dash, like the
// text cells.
std::string timeCell(NSObject* value) {
    auto* date = as<NSDate>(value);
    return date ? date->description()->stdString() : "-";
}

// Parses its options, opens the session and then works on the workspace's parked changes in a
// fixed order: discard, retry, list. Each step is optional, and a step that fails ends the run
// with the failure status before the next one starts.
class ParkedCommand : public AdminCommand {
public:
    const char* name() const override { return "parked"; }
    const char* summary() const override {
        return "list, retry or discard incoming changes kept aside";
    }
    const char* usage() const override {
        return "Usage: qel-admin parked DIR [--retry] [--discard ID]\n"
               "Lists the incoming changes this installation could not apply when they came\n"
               "(a sheet its configuration lacks, an unknown action, contents that do not\n"
               "decode) and keeps in DIR/_parked_, so that the changes behind them were\n"
               "applied. One line each, tab-separated: id, sender, sheet, action, reason and\n"
               "the time it was parked.\n"
               "  --retry       applies every parked change that can be applied now (the\n"
               "                configuration may have its sheet by now), then lists the rest\n"
               "  --discard ID  forgets the parked change ID without applying it\n"
               "Exit status 1 when ID is not parked or the store cannot be written.\n";
    }

    int run(const std::vector<std::string>& args) override {
        // --discard is declared as an option that takes a value, --retry as a plain flag.
        AdminArguments a(args, {"--discard"}, {"--retry"});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 1) return usageError("expects DIR");
        // Zero stands for "no discard asked for" in the tests below; that works because the check
        // on the option lets only ids above zero through.
        int32_t discard = 0;
        if (a.has("--discard")) {
            std::string text = a.value("--discard");
            char* end = nullptr;
            errno = 0;
            long id = std::strtol(text.c_str(), &end, 10);
            // Refuses an empty text, trailing characters ("12x" leaves end at the x), a number
            // strtol reports as out of range, and ids outside 1 to INT32_MAX. The last bound is
            // needed where long has 64 bits: 2147483648 parses without an error there but would
            // not survive the cast to int32_t.
            if (text.empty() || *end || errno || id <= 0 || id > INT32_MAX)
                return usageError("--discard takes the id of a parked change");
            discard = static_cast<int32_t>(id);
        }

        AdminSession session;
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Workspace* workspace = session.workspace();
        Q3ParkedDeltas* parked = workspace->parkedDeltas();
        if (discard) {
            // Runs before the retry, so with both options given the discarded change is out of the
            // store before the others are tried.
            Status gone = parked->discard(discard);
            if (!gone) {
                AdminSession::error("%s", gone.message().c_str());
                return kExitFailure;
            }
            std::fprintf(AdminSession::out(), "discarded %d\n", discard);
        }
        if (a.has("--retry")) {
            uint32_t applied = 0;
            Status retried = workspace->retryParkedDeltas(&applied);
            // Printed before the status is checked, so a retry that stops with an error still
            // tells how many changes it applied and how many stay parked.
            std::fprintf(AdminSession::out(), "applied %u, still parked %u\n", applied,
                         parked->count());
            if (!retried) {
                AdminSession::error("%s", retried.message().c_str());
                return kExitFailure;
            }
        }
        // The list follows a plain call or a retry; with --discard it is left out, even when
        // --retry is given too.
        if (!discard) list(parked);
        return kExitOk;
    }

private:
    static void list(Q3ParkedDeltas* parked) {
        for (int32_t id : parked->identifiers()) {
            Ref<NSMutableDictionary> entry = parked->entryWithId(id);
            if (!entry) {
                // An id whose entry cannot be had still gets its line, with the same six columns
                // as the others and the cause in the reason column, so it can be seen and named to
                // --discard.
                std::fprintf(AdminSession::out(), "%d\t-\t-\t-\tcannot be read\t-\n", id);
                continue;
            }
            // The strings made by cell and timeCell are temporaries that live until fprintf
            // returns, which is why their c_str pointers may be passed directly.
            std::fprintf(AdminSession::out(), "%d\t%s\t%s\t%s\t%s\t%s\n", id,
                         cell(entry->objectForStringKey("sender")).c_str(),
                         cell(entry->objectForStringKey("sheet")).c_str(),
                         cell(entry->objectForStringKey("action")).c_str(),
                         cell(entry->objectForStringKey("reason")).c_str(),
                         timeCell(entry->objectForStringKey("time")).c_str());
        }
    }
};

} // namespace

QEL_ADMIN_COMMAND(ParkedCommand);
