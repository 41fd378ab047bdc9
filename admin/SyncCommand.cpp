// qel-admin sync DIR [--timeout SECONDS] [--discard-unknown]: runs the
// client's transceiver cycles against the relay until everything queued has
// been sent and the relay holds nothing more for this user, applying what
// arrives as the client does.
#include "admin/AdminArguments.h"
#include "admin/AdminCommand.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSString.h"
#include "sync/LXRelay.h"
#include "sync/LXTransceiver.h"
#include "workspace/Q3Workspace.h"

#include <chrono>
#include <cstdlib>
#include <memory>

namespace {

// Keeps no state of its own: run() holds the whole exchange in local variables and the two static
// helpers just print. Once the first cycle has run, each way out of run() prints the "sent,
// received" line first, so the counts are there on failure too.
class SyncCommand : public AdminCommand {
public:
    const char* name() const override { return "sync"; }
    const char* summary() const override { return "send queued changes, receive waiting ones"; }
    const char* usage() const override {
        return "Usage: qel-admin sync DIR [--timeout SECONDS] [--discard-unknown]\n"
               "Exchanges changes with the relay named in DIR/transceiver.txt (port\n"
               "QEL_RELAY_PORT, default 8888) as the client does: sends every queued change,\n"
               "then applies every change waiting for this user, until nothing is left on\n"
               "either side or SECONDS (default 60) have passed. Prints how many changes went\n"
               "out and came in.\n"
               "A change that cannot be applied here (a sheet this configuration lacks, an\n"
               "unknown action, contents that do not decode) is parked in DIR/_parked_ and\n"
               "reported, and the changes behind it are applied; see 'qel-admin parked'.\n"
               "--discard-unknown is still accepted and changes nothing: such changes are\n"
               "parked, never dropped.\n"
               "Exit status 1 when the relay cannot be reached (queued changes are kept),\n"
               "when a change stays on the relay (it could not even be parked), or on\n"
               "timeout.\n";
    }

    // The command line is checked in full before the session is opened, so a bad option or a
    // second operand ends in a usage error without DIR being opened.
    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {"--timeout"}, {"--discard-unknown"});
        if (!a.error().empty()) return usageError(a.error());
        if (a.operands().size() != 1) return usageError("sync needs DIR");
        char* end = nullptr;
        std::string timeoutText = a.value("--timeout", "60");
        double timeout = std::strtod(timeoutText.c_str(), &end);
        // *end refuses trailing text such as "60s". The test is written !(timeout > 0) rather than
        // timeout <= 0 because strtod also reads "nan", which compares false with everything;
        // "inf" falls to the upper limit. A fraction such as 0.5 passes.
        if (timeoutText.empty() || *end || !(timeout > 0) || timeout > 86400)
            return usageError("--timeout takes a number of seconds (up to 86400)");

        AdminSession session;
        // A non-zero result is already the exit status and is passed on as it is.
        if (int rc = session.open(a.operands()[0])) return rc;
        Q3Workspace* workspace = session.workspace();
        Ref<NSString> host = workspace->prepareTransceiver();
        // As the client does at login: the configuration may take them now.
        uint32_t retried = 0;
        // Comes before the first cycle. If it fails, the command ends without contacting the relay
        // and without a "sent, received" line.
        Status retry = workspace->retryParkedDeltas(&retried);
        if (!retry) {
            AdminSession::error("parked changes: %s", retry.message().c_str());
            return kExitFailure;
        }
        if (retried) AdminSession::error("%u parked change(s) applied", retried);
        LXTransceiver* transceiver = LXTransceiver::defaultTransceiver();
        uint16_t port = LXRelay::defaultPort();
        // For the messages: the host and port transceiver.txt names.
        LXTransceiver::RelayAddress address = LXTransceiver::relayAddressOf(host);
        // Points into address.host, so address has to live as long as the messages in the loop. An
        // address with no host and port 0 is shown as localhost with the default port.
        const char* hostText = address.host.empty() ? "localhost" : address.host.c_str();
        uint16_t shownPort = address.port ? address.port : port;

        // Set after the session is open and the parked changes are retried, so their time does not
        // count. The steady clock keeps a change of the system time from moving the deadline.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        uint32_t sent = 0, received = 0;
        // The order of the checks matters: unreachable, refused, finished, and the deadline last.
        // At least one cycle therefore runs, and a cycle that finds nothing left is a success even
        // when it ends after the deadline. The deadline is looked at between cycles and does not
        // interrupt one.
        for (;;) {
            // One pool for each turn, so that what a cycle autoreleases does not pile up over a
            // long exchange.
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            LXTransceiver::CycleResult cycle = transceiver->checkWithPort_host(port, host);
            sent += cycle.sent;
            // Parked changes count as received: 3 applied and 1 kept aside add 4. reportParked()
            // names the parked ones separately.
            received += cycle.received + cycle.keptAside;
            // Failing in either direction ends the command, with no second try. What this cycle
            // did manage to send or receive has already been added to the totals.
            if (!cycle.sendReached || !cycle.receiveReached) {
                report(sent, received);
                if (!cycle.failure.empty())
                    AdminSession::error("the relay %s:%u refused the connection: %s; %u change(s) "
                                        "stay queued",
                                        hostText, static_cast<unsigned>(shownPort),
                                        cycle.failure.c_str(), transceiver->queuedCount());
                else
                    AdminSession::error(
                        "the relay %s:%u cannot be reached; %u change(s) stay queued", hostText,
                        static_cast<unsigned>(shownPort), transceiver->queuedCount());
                return kExitFailure;
            }
            // Ends the loop because a further cycle would meet the same change first again. The
            // number printed is what is left behind it, itself included: 5 waiting, 2 received and
            // 1 kept aside leave 2.
            if (cycle.refused) {
                report(sent, received);
                reportParked(workspace);
                AdminSession::error(
                    "%u change(s) wait on the relay: the first could not be applied or parked "
                    "(see the log above)",
                    cycle.waiting - cycle.received - cycle.keptAside);
                return kExitFailure;
            }
            // Applying changes may queue receipts: done after a quiet cycle.
            if (cycle.sent == 0 && cycle.waiting == 0 && transceiver->queuedCount() == 0) break;
            if (std::chrono::steady_clock::now() > deadline) {
                report(sent, received);
                AdminSession::error("timed out after %g s; %u change(s) stay queued", timeout,
                                    transceiver->queuedCount());
                return kExitFailure;
            }
        }
        report(sent, received);
        // Parked changes are mentioned but do not alter the exit status, which stays kExitOk.
        reportParked(workspace);
        return kExitOk;
    }

private:
    // Prints nothing when the count is zero.
    static void reportParked(Q3Workspace* workspace) {
        if (uint32_t parked = workspace->parkedSinceStart())
            AdminSession::error("%u change(s) could not be applied and were parked; see "
                                "'qel-admin parked DIR'",
                                parked);
    }

    // Goes to the session's output stream, while the explanations in run() go through
    // AdminSession::error().
    static void report(uint32_t sent, uint32_t received) {
        std::fprintf(AdminSession::out(), "sent %u, received %u\n", sent, received);
    }
};

} // namespace

// Nothing else here refers to the class; this line hands it to the command table.
QEL_ADMIN_COMMAND(SyncCommand);
