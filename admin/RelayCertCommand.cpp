// qel-admin relay-cert DIR HOST OUTDIR: the relay's certificate for its host,
// issued by the pool's authority that DIR keeps, with its key and the
// authority's certificate, into OUTDIR under the names the relay reads.
#include "admin/AdminArguments.h"
#include "admin/AdminCommand.h"
#include "admin/AdminCommandTable.h"
#include "admin/AdminSession.h"
#include "sync/LXRelayFiles.h"
#include "workspace/Q3PoolKeys.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace {

// A host name or dotted address: one printable word without a path.
bool isHost(const std::string& host) {
    // The empty name needs its own test, because all_of is true for an empty range.
    if (host.empty() || host.size() > 253) return false;
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
    });
}

// Works on the folder DIR directly through Q3PoolKeys and, unlike the commands that touch records,
// opens no AdminSession. The host and the authority are checked before the issue step, so those
// two mistakes get messages of their own and OUTDIR is not touched for them.
class RelayCertCommand : public AdminCommand {
public:
    const char* name() const override { return "relay-cert"; }
    const char* summary() const override { return "issue the relay's certificate for its host"; }
    const char* usage() const override {
        return "Usage: qel-admin relay-cert DIR HOST OUTDIR\n"
               "Issues the relay a certificate for HOST (the name or IPv4 address the\n"
               "members' transceiver.txt holds), signed by the pool's authority that the\n"
               "installation DIR keeps (pool-authority.pem and .key, made by init), valid\n"
               "for QEL_CERTIFICATE_DAYS days (730). Writes into OUTDIR (made when missing)\n"
               "the files the relay reads in its working directory:\n"
               "  relay-certificate.pem  the relay's certificate\n"
               "  relay-key.pem          its private key, readable by its owner only\n"
               "  authorities/pool-*.pem the pool's authority, whose members it serves\n"
               "Existing files of those names are replaced. 'relay --port N' started in\n"
               "OUTDIR then serves the secure protocol. Run it again to renew.\n";
    }

    int run(const std::vector<std::string>& args) override {
        AdminArguments a(args, {});
        if (!a.error().empty()) return usageError(a.error());
        // The count is checked before the operands are taken by index below.
        if (a.operands().size() != 3) return usageError("relay-cert needs DIR, HOST and OUTDIR");
        const std::string& dir = a.operands()[0];
        const std::string& host = a.operands()[1];
        const std::string& outDir = a.operands()[2];
        if (!isHost(host)) {
            AdminSession::error("'%s' is not a host name or address", host.c_str());
            return kExitFailure;
        }
        // Only an installation that holds the authority can sign; the message names the
        // certificate file that was looked for.
        if (!Q3PoolKeys::hasAuthority(dir)) {
            AdminSession::error("'%s' keeps no pool authority (%s): only the installation "
                                "made by 'qel-admin init' does",
                                dir.c_str(), Q3PoolKeys::kCertificateFile);
            return kExitFailure;
        }
        // Status converts to true on success, so the branch is taken on failure; issued exists
        // only within this if.
        if (Status issued = Q3PoolKeys::issueRelay(dir, host, outDir); !issued) {
            AdminSession::error("%s", issued.message().c_str());
            return kExitFailure;
        }
        // Prints the certificate's path so that a script can pick it up. Joining through path puts
        // in a separator only where one is lacking: "out" and "out/" give the same result. The
        // joined path is a temporary that lives until fprintf returns.
        std::fprintf(AdminSession::out(), "%s\n",
                     (std::filesystem::path(outDir) / LXRelayFiles::kCertificate).c_str());
        return kExitOk;
    }
};

} // namespace

QEL_ADMIN_COMMAND(RelayCertCommand);
