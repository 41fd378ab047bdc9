/*
 * Finds the relay's certificate, key, authority and revocation files and turns them into a server
 * TLS context or a revocation list. load resolves the paths and hands them to loadFrom, which
 * reads the main pair, then the further pairs in the same folder, then the authorities, and builds
 * the context last. File contents pass through readText, and the first failure ends the load with
 * a status that names the file. Nothing is kept between calls, so a later call sees the files as
 * they are then.
 */
#include "sync/LXRelayFiles.h"

#include "foundation/FileIO.h"
#include "foundation/NSString.h"
#include "foundation/Settings.h"
#include "sync/LXPrivateKey.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Far above any certificate or key of ours.
constexpr off_t kMaxFileBytes = 1 << 20;
constexpr const char* kCertificatePrefix = "relay-certificate-";
constexpr const char* kKeyPrefix = "relay-key-";

// Only a null setting selects the fallback. The fallback names are relative, so they resolve
// against the working directory at the time of the call.
std::string settingOr(NSString* setting, const char* fallback) {
    return setting ? setting->stdString() : std::string(fallback);
}

// Checks type, size and, for a secret, the permissions before reading, so a folder or an oversized
// file is refused without loading it. *out is replaced only on success.
Status readText(const std::string& path, std::string* out, bool secret = false) {
    struct stat info {};
    // stat follows symbolic links, so the type, size and mode checked below are those of the
    // target.
    if (::stat(path.c_str(), &info) != 0) return Status::Error(path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return Status::Error(path + ": not a file");
    if (info.st_size > kMaxFileBytes) return Status::Error(path + ": too large");
    // The mask covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0
    // and passes.
    if (secret && (info.st_mode & 077))
        return Status::Error(path + ": readable by others (chmod 600 " + path + ")");
    std::vector<uint8_t> bytes;
    if (!FileIO::readFile(path, bytes)) return Status::Error(path + ": " + std::strerror(errno));
    out->assign(bytes.begin(), bytes.end());
    return Status::OK();
}

// Each step runs only while the ones before it succeeded, so the first cause is the one returned.
// On failure *out may already hold the certificate and must not be used.
Status identityOf(const std::string& certificatePath, const std::string& keyPath,
                  LXTLSContext::Identity* out) {
    std::string text;
    Status read = readText(certificatePath, &text);
    if (read.ok()) read = LXCertificate::fromPEM(text, &out->certificate).prefixed(certificatePath);
    if (read.ok()) read = readText(keyPath, &text, true);
    if (read.ok()) read = LXPrivateKey::fromPEM(text, &out->key).prefixed(keyPath);
    // Two well-formed files can still belong to different pairs; comparing them here reports the
    // mix-up at load time, with both paths.
    if (read.ok() && !out->key.matches(out->certificate))
        read = Status::Error(keyPath + ": not the key of " + certificatePath);
    return read;
}

} // namespace

std::string LXRelayFiles::certificatePath() {
    return settingOr(Settings::relayCertificatePath(), kCertificate);
}

std::string LXRelayFiles::privateKeyPath() {
    return settingOr(Settings::relayPrivateKeyPath(), kPrivateKey);
}

std::string LXRelayFiles::authoritiesPath() {
    return settingOr(Settings::relayAuthoritiesPath(), kAuthorities);
}

std::string LXRelayFiles::revokedPath() {
    return settingOr(Settings::relayRevokedPath(), kRevoked);
}

Status LXRelayFiles::loadRevoked(const std::string& path, LXRevocationList* out) {
    std::error_code ignored;
    // The file is optional. Without one, *out becomes an empty list, so entries of an earlier load
    // do not linger.
    if (!fs::exists(path, ignored)) {
        *out = LXRevocationList();
        return Status::OK();
    }
    std::string text;
    Status read = readText(path, &text);
    // fromText assigns *out only when the whole text parses, so after a failed read or parse the
    // caller still has its previous list.
    if (read.ok()) read = LXRevocationList::fromText(text, out).prefixed(path);
    return read;
}

bool LXRelayFiles::configured() {
    std::error_code ignored;
    // A named certificate counts even when its file is missing: load then fails and says so,
    // instead of the relay appearing not to be configured.
    return Settings::relayCertificatePath() || fs::exists(kCertificate, ignored);
}

Status LXRelayFiles::load(LXTLSContext* out) {
    return loadFrom(certificatePath(), privateKeyPath(), authoritiesPath(), out);
}

Status LXRelayFiles::loadFrom(const std::string& certificate, const std::string& privateKey,
                              const std::string& authorities, LXTLSContext* out) {
    // The pair given by the caller takes the first place; the pairs found in the folder are
    // appended after it.
    std::vector<LXTLSContext::Identity> identities(1);
    Status read = identityOf(certificate, privateKey, &identities.front());
    if (!read.ok()) return read;
    // Further pools' pairs beside the first, in name order.
    fs::path folder = fs::path(certificate).parent_path();
    std::error_code error;
    std::vector<std::string> names;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(folder.empty() ? fs::path(".") : folder, error)) {
        std::string name = entry.path().filename().string();
        // The main "relay-certificate.pem" has a dot where the prefix has its last hyphen, so it
        // is not picked up a second time.
        if (name.rfind(kCertificatePrefix, 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".pem") == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // The rest keeps the extension: "relay-certificate-east.pem" leaves "east.pem", which
        // gives the key name "relay-key-east.pem" in the certificate's folder.
        std::string rest = name.substr(std::strlen(kCertificatePrefix));
        LXTLSContext::Identity identity;
        read = identityOf((folder / name).string(), (folder / (kKeyPrefix + rest)).string(),
                          &identity);
        // One broken further pair fails the whole load, so no context is built that lacks a pool's
        // certificate.
        if (!read.ok()) return read;
        identities.push_back(identity);
    }
    std::vector<LXCertificate> trusted;
    read = loadAuthorities(authorities, &trusted);
    if (!read.ok()) return read;
    return LXTLSContext::server(identities, trusted, out);
}

Status LXRelayFiles::loadAuthorities(const std::string& path, std::vector<LXCertificate>* out) {
    std::error_code error;
    std::vector<std::string> files;
    // A path that does not exist is no directory either; it goes on as a single file, and readText
    // reports it as missing.
    if (fs::is_directory(path, error)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(path, error))
            if (entry.path().extension() == ".pem") files.push_back(entry.path().string());
        // A directory is listed in no particular order; sorting makes the order of the
        // authorities, and which bad file is reported first, the same on each run.
        std::sort(files.begin(), files.end());
        if (files.empty()) return Status::Error(path + ": no pool authority (*.pem) in it");
    } else {
        files.push_back(path);
    }
    // Gathered apart from *out, which therefore stays untouched when a later file fails.
    std::vector<LXCertificate> found;
    for (const std::string& file : files) {
        std::string text;
        std::vector<LXCertificate> some;
        Status read = readText(file, &text);
        if (read.ok()) read = LXCertificate::listFromPEM(text, &some).prefixed(file);
        if (!read.ok()) return read;
        for (const LXCertificate& certificate : some) {
            // A single certificate that is no authority refuses the whole set, so a relay's or
            // user's own certificate put here by mistake does not become a trust root.
            if (!certificate.isAuthority())
                return Status::Error(file + ": holds a certificate that is no authority");
            found.push_back(certificate);
        }
    }
    *out = std::move(found);
    return Status::OK();
}
