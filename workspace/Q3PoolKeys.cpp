/*
 * Creates the pool's certificate authority as two PEM files and issues user and relay certificates
 * from it. Each issuing call loads both files again, generates a fresh key pair and signs a
 * certificate for it; a user's results go into a dictionary, a relay's into a directory.
 * Separately, a user's certificate or revocation is written to his row of the "user" sheet in one
 * matrix transaction. The first failing step ends a call with its Status, and every file goes
 * through writeSecretFile().
 */
#include "workspace/Q3PoolKeys.h"

#include "foundation/FileIO.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "foundation/Settings.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sync/LXPoolAuthority.h"
#include "sync/LXRelayFiles.h"
#include "workspace/Q3Workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

QEL_DEFINE_CLASS(Q3PoolKeys)

namespace fs = std::filesystem;

namespace {

// With folder "pool" the key's path becomes "pool/pool-authority.key"; an empty folder gives the
// bare name, which resolves against the working directory.
std::string inFolder(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : (fs::path(folder) / name).string();
}

// The user's row, or an error naming the id.
Status userRow(Q3Workspace* workspace, NSString* uniqueId, Q3Matrix** matrix, int* row) {
    // A missing workspace, a missing sheet and a sheet without a matrix all end in the same error
    // below.
    Q3Sheet* users = workspace ? workspace->sheetNamed("user") : nullptr;
    *matrix = users ? users->matrix() : nullptr;
    if (!*matrix) return Status::Error("the installation has no user sheet");
    *row = workspace->rowOfUserWithUniqueId(uniqueId);
    if (*row < 0)
        return Status::Error("no user record '" +
                             std::string(uniqueId ? uniqueId->UTF8String() : "") + "'");
    // On OK the matrix is not null and the row is at least 0; the callers use both without testing
    // again.
    return Status::OK();
}

// The authority outlives the certificates it issues several times over.
constexpr int kAuthorityDays = 3650;

Status readText(const std::string& path, std::string* text) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Status::Error("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream bytes;
    bytes << file.rdbuf();
    *text = bytes.str();
    // A text of exactly kMaxPEMBytes still passes. *text is already filled when this fails, so
    // callers have to go by the Status.
    if (text->size() > LXCertificate::kMaxPEMBytes) return Status::Error(path + " is too large");
    return Status::OK();
}

Status loadAuthority(const std::string& folder, LXPoolAuthority* authority) {
    std::string certificate, key;
    std::string certificatePath = inFolder(folder, Q3PoolKeys::kCertificateFile);
    std::string keyPath = inFolder(folder, Q3PoolKeys::kKeyFile);
    if (Status read = readText(certificatePath, &certificate); !read) return read;
    if (Status read = readText(keyPath, &key); !read) return read;
    // Parsing takes both texts together, so the error names both paths: the cause may lie in
    // either file, or in a key that does not belong to the certificate.
    return LXPoolAuthority::fromPEM(certificate, key, authority)
        .prefixed("the pool's authority in " + certificatePath + " and " + keyPath);
}

// One transaction covers all the fields, so a new certificate and the end of a revocation are
// committed together. The pairs hold plain pointers: the values must live until this returns,
// which a temporary in the caller's argument list does.
Status commitFields(Q3Matrix* matrix, int row,
                    std::initializer_list<std::pair<const char*, NSObject*>> values,
                    bool synchronise) {
    matrix->beginTransaction();
    for (const auto& [field, value] : values)
        matrix->setValue_inRow_column(value, row, NSString::stringWithUTF8String(field));
    return matrix->commitTransaction_(synchronise);
}

} // namespace

bool Q3PoolKeys::hasAuthority(const std::string& folder) {
    // With an error code, exists() reports a failed lookup as false instead of throwing. Either
    // file counts, so createAuthority() refuses a folder in which only one of the two is left.
    std::error_code ignored;
    return fs::exists(inFolder(folder, kCertificateFile), ignored) ||
           fs::exists(inFolder(folder, kKeyFile), ignored);
}

Status Q3PoolKeys::createAuthority(const std::string& folder, const std::string& organisation) {
    if (hasAuthority(folder))
        return Status::Error("a pool authority is there already (" +
                             inFolder(folder, kCertificateFile) + ")");
    // The authority is made completely in memory before the first write, so a failure to create it
    // leaves the folder as it was.
    LXPoolAuthority authority;
    if (Status made =
            LXPoolAuthority::create("QEL pool " + organisation, kAuthorityDays, &authority);
        !made)
        return made.prefixed("the pool's authority");
    // The key first: a certificate alone is never taken for an authority.
    if (Status written = writeSecretFile(inFolder(folder, kKeyFile), authority.key().pem());
        !written)
        return written;
    return writeSecretFile(inFolder(folder, kCertificateFile), authority.certificate().pem());
}

Status Q3PoolKeys::issueUser(const std::string& folder, NSString* uniqueId,
                             NSMutableDictionary* credentials) {
    if (!uniqueId || !credentials) return Status::Error("the user has no unique id");
    LXPoolAuthority authority;
    if (Status loaded = loadAuthority(folder, &authority); !loaded) return loaded;
    LXPrivateKey key;
    if (Status made = LXPrivateKey::generate(&key); !made) return made;
    LXCertificate certificate;
    if (Status issued = authority.issueUserCertificate(uniqueId->stdString(), key,
                                                       Settings::certificateDays(), &certificate);
        !issued)
        return issued;
    // The dictionary is filled only after signing has succeeded, so an error leaves the caller's
    // credentials unchanged.
    credentials->setObject_forKey(NSString::stringWithStdString(certificate.pem()),
                                  NSSTR("Certificate"));
    credentials->setObject_forKey(NSString::stringWithStdString(key.pem()), NSSTR("PrivateKey"));
    // Just the authority's certificate is handed out, for checking signatures; its private key
    // stays in the folder.
    credentials->setObject_forKey(NSString::stringWithStdString(authority.certificate().pem()),
                                  NSSTR("Authority"));
    return Status::OK();
}

Status Q3PoolKeys::issueRelay(const std::string& folder, const std::string& host,
                              const std::string& outDir) {
    LXPoolAuthority authority;
    if (Status loaded = loadAuthority(folder, &authority); !loaded) return loaded;
    LXPrivateKey key;
    if (Status made = LXPrivateKey::generate(&key); !made) return made;
    LXCertificate certificate;
    if (Status issued =
            authority.issueRelayCertificate(host, key, Settings::certificateDays(), &certificate);
        !issued)
        return issued;
    std::error_code failed;
    fs::path out(outDir);
    // Creating the inner directory also makes outDir and any missing parents. Directories that
    // exist already are no error, so a relay's certificate can be issued again into the same
    // place.
    fs::create_directories(out / LXRelayFiles::kAuthorities, failed);
    if (failed)
        return Status::Error("cannot make " + (out / LXRelayFiles::kAuthorities).string() + ": " +
                             failed.message());
    // One file per pool: a relay serving several keeps each authority.
    std::string authorityName =
        "pool-" + authority.certificate().fingerprint().substr(0, 16) + ".pem";
    if (Status written = writeSecretFile((out / LXRelayFiles::kPrivateKey).string(), key.pem());
        !written)
        return written;
    if (Status written =
            writeSecretFile((out / LXRelayFiles::kCertificate).string(), certificate.pem());
        !written)
        return written;
    // The name takes the first 16 characters of the fingerprint: issuing again from the same
    // authority replaces its file, while another authority's certificate lands beside it.
    return writeSecretFile((out / LXRelayFiles::kAuthorities / authorityName).string(),
                           authority.certificate().pem());
}

Status Q3PoolKeys::recordCertificate(Q3Workspace* workspace, NSString* uniqueId,
                                     NSString* certificate, bool synchronise) {
    Q3Matrix* matrix = nullptr;
    int row = -1;
    // commitFields() addresses the record by row index, so the row is looked up immediately before
    // the transaction. Any value in "__revoked" is then replaced by an empty text.
    if (Status found = userRow(workspace, uniqueId, &matrix, &row); !found) return found;
    // A new certificate is a new grant: an earlier revocation ends with it.
    return commitFields(
        matrix, row,
        {{"__certificate", certificate},
         {"__revoked",
          matrix->objectInRow(row)->objectForStringKey("__revoked") ? NSSTR("") : nullptr}},
        synchronise);
}

Status Q3PoolKeys::revoke(Q3Workspace* workspace, NSString* uniqueId) {
    Q3Matrix* matrix = nullptr;
    int row = -1;
    if (Status found = userRow(workspace, uniqueId, &matrix, &row); !found) return found;
    // The date is stored as its text. Synchronising is fixed to true here, whereas
    // recordCertificate() leaves that choice to its caller.
    return commitFields(matrix, row, {{"__revoked", NSDate::date()->description()}}, true);
}

// The text goes to a temporary file that is synced and then renamed over path, so a reader finds
// either the old contents or the complete new ones.
Status Q3PoolKeys::writeSecretFile(const std::string& path, const std::string& text) {
    std::string temporary;
    int fd = FileIO::createTemporary(path, &temporary, 0600);
    if (fd < 0) return Status::Error("cannot write " + path + ": " + std::strerror(errno));
    // The chain stops at the first failure, so errno still belongs to that step when it is saved
    // below.
    bool written = ::fchmod(fd, 0600) == 0 && FileIO::writeAll(fd, text.data(), text.size()) &&
                   ::fsync(fd) == 0;
    // Saved at once, because close() may overwrite errno.
    int cause = errno;
    // close() stands first in the condition so that it runs even after a failed write; the other
    // order would leak the descriptor.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // If written is still true here, the rename failed, and its errno is the cause to report.
        if (written) cause = errno;
        ::unlink(temporary.c_str());
        return Status::Error("cannot write " + path + ": " + std::strerror(cause));
    }
    // The rename is a change to the directory, which needs its own sync to outlast a power loss.
    FileIO::syncDirectoryOf(path);
    return Status::OK();
}
