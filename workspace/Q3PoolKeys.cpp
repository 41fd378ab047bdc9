#include "workspace/Q3PoolKeys.h"

#include "foundation/FileIO.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "foundation/Settings.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "workspace/Q3Workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

QEL_DEFINE_CLASS(Q3PoolKeys)

namespace fs = std::filesystem;

namespace {

std::string inFolder(const std::string& folder, const char* name) {
    return folder.empty() ? std::string(name) : (fs::path(folder) / name).string();
}

// The user's row, or an error naming the id.
Status userRow(Q3Workspace* workspace, NSString* uniqueId, Q3Matrix** matrix, int* row) {
    Q3Sheet* users = workspace ? workspace->sheetNamed("user") : nullptr;
    *matrix = users ? users->matrix() : nullptr;
    if (!*matrix) return Status::Error("the installation has no user sheet");
    *row = workspace->rowOfUserWithUniqueId(uniqueId);
    if (*row < 0)
        return Status::Error("no user record '" + std::string(uniqueId ? uniqueId->UTF8String() : "") +
                             "'");
    return Status::OK();
}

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
    std::error_code ignored;
    return fs::exists(inFolder(folder, kCertificateFile), ignored) ||
           fs::exists(inFolder(folder, kKeyFile), ignored);
}

Status Q3PoolKeys::recordCertificate(Q3Workspace* workspace, NSString* uniqueId,
                                     NSString* certificate, bool synchronise) {
    Q3Matrix* matrix = nullptr;
    int row = -1;
    if (Status found = userRow(workspace, uniqueId, &matrix, &row); !found) return found;
    // A new certificate is a new grant: an earlier revocation ends with it.
    return commitFields(matrix, row,
                        {{"__certificate", certificate},
                         {"__revoked", matrix->objectInRow(row)->objectForStringKey("__revoked")
                                           ? NSSTR("")
                                           : nullptr}},
                        synchronise);
}

Status Q3PoolKeys::revoke(Q3Workspace* workspace, NSString* uniqueId) {
    Q3Matrix* matrix = nullptr;
    int row = -1;
    if (Status found = userRow(workspace, uniqueId, &matrix, &row); !found) return found;
    return commitFields(matrix, row, {{"__revoked", NSDate::date()->description()}}, true);
}

Status Q3PoolKeys::writeSecretFile(const std::string& path, const std::string& text) {
    std::string temporary;
    int fd = FileIO::createTemporary(path, &temporary, 0600);
    if (fd < 0) return Status::Error("cannot write " + path + ": " + std::strerror(errno));
    bool written = ::fchmod(fd, 0600) == 0 && FileIO::writeAll(fd, text.data(), text.size()) &&
                   ::fsync(fd) == 0;
    int cause = errno;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        if (written) cause = errno;
        ::unlink(temporary.c_str());
        return Status::Error("cannot write " + path + ": " + std::strerror(cause));
    }
    FileIO::syncDirectoryOf(path);
    return Status::OK();
}
