/*
 * Writes index changes as checksummed records to a file and reads them back after a crash. start
 * or open must succeed first: they leave fd_ open on a file that begins with a base record.
 * append, appendAll and mark then write at size_, which moves on once the sync has succeeded; a
 * failed append cuts the file back to size_, or closes the journal when it cannot. Reading runs
 * through wholeRecords, which stops at the first bytes that do not check out, and firstChangeFor,
 * which picks the changes past the base naming the index.
 */
#include "store/LXJournal.h"

#include "foundation/Coding.h"
#include "foundation/FileIO.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by every journal in the process; append and appendAll take one from it, and mark does
// through append.
std::atomic<int> failingAppends{0};

// A payload larger than this is damage: type names are class names, and
// carried entries are bounded.
constexpr uint32_t kMaxPayload = LXJournal::kMaxEntry + (1 << 16);

// A signal may interrupt the sync, so EINTR tries again; another error means the data may not be
// on disk.
bool syncData(int fd) {
    while (::fdatasync(fd) != 0)
        if (errno != EINTR) return false;
    return true;
}

} // namespace

LXJournal::~LXJournal() {
    close();
}

// Zeroing the sizes makes hasChanges() false on a closed journal; the file itself stays as it is.
void LXJournal::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    allocated_ = 0;
    baseSize_ = 0;
}

void LXJournal::failAppendsForTesting(int n) {
    failingAppends = n;
}

uint32_t LXJournal::crc32(const uint8_t* bytes, size_t length) {
    // Eight bytes per step (slicing by eight): an index is checksummed whole
    // each time a container opens. table[0] is the plain byte table.
    using Tables = std::array<std::array<uint32_t, 256>, 8>;
    static const Tables table = [] {
        Tables t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // t[s][i] is the effect of byte i followed by s zero bytes, which lets eight lookups be
        // combined by xor into one step.
        for (size_t s = 1; s < 8; ++s)
            for (uint32_t i = 0; i < 256; ++i)
                t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        // Built by shifts, so the sum is the same on a machine of either byte order; the running
        // sum enters with the first four bytes.
        uint32_t lo = c ^ (uint32_t{bytes[i]} | uint32_t{bytes[i + 1]} << 8 |
                           uint32_t{bytes[i + 2]} << 16 | uint32_t{bytes[i + 3]} << 24);
        uint32_t hi = uint32_t{bytes[i + 4]} | uint32_t{bytes[i + 5]} << 8 |
                      uint32_t{bytes[i + 6]} << 16 | uint32_t{bytes[i + 7]} << 24;
        c = table[7][lo & 0xFF] ^ table[6][(lo >> 8) & 0xFF] ^ table[5][(lo >> 16) & 0xFF] ^
            table[4][lo >> 24] ^ table[3][hi & 0xFF] ^ table[2][(hi >> 8) & 0xFF] ^
            table[1][(hi >> 16) & 0xFF] ^ table[0][hi >> 24];
    }
    // Takes the up to seven bytes left over: 20 bytes make two steps of eight and four turns here.
    for (; i < length; ++i)
        c = table[0][(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> LXJournal::encode(const Change& change) {
    std::vector<uint8_t> payload;
    // Callers set Store; the entry's presence chooses the kind written. A base record with no type
    // comes to 37 bytes: 8 of header, 25 of fixed fields and 4 for the type's length.
    bool carries = change.kind == Change::Store && !change.entry.empty();
    payload.reserve(32 + change.type.size() + change.entry.size());
    payload.push_back(carries ? Change::StoreWithEntry : change.kind);
    coding::PutFixed32(&payload, static_cast<uint32_t>(change.identifier));
    coding::PutFixed64(&payload, static_cast<uint64_t>(change.position));
    coding::PutFixed32(&payload, static_cast<uint32_t>(change.length));
    coding::PutFixed32(&payload, static_cast<uint32_t>(change.fileSize));
    coding::PutFixed32(&payload, static_cast<uint32_t>(change.maxId));
    coding::PutBlock(&payload, change.type.data(), static_cast<uint32_t>(change.type.size()));
    if (carries) payload.insert(payload.end(), change.entry.begin(), change.entry.end());
    std::vector<uint8_t> record;
    record.reserve(8 + payload.size());
    coding::PutFixed32(&record, static_cast<uint32_t>(payload.size()));
    coding::PutFixed32(&record, crc32(payload.data(), payload.size()));
    record.insert(record.end(), payload.begin(), payload.end());
    return record;
}

bool LXJournal::decode(const uint8_t* payload, size_t length, Change* change) {
    std::string_view in(reinterpret_cast<const char*>(payload), length);
    // This refusal is what ends the records at the zero fill: eight zeros read as length 0 and sum
    // 0, and the checksum of no bytes is 0 too.
    if (in.empty()) return false;
    uint8_t kind = static_cast<uint8_t>(in[0]);
    if (kind != Change::Store && kind != Change::Remove && kind != Change::Base &&
        kind != Change::StoreWithEntry)
        return false;
    in.remove_prefix(1);
    uint32_t identifier, size, fileSize, maxId;
    uint64_t position;
    std::string_view type;
    if (!coding::GetFixed32(&in, &identifier) || !coding::GetFixed64(&in, &position) ||
        !coding::GetFixed32(&in, &size) || !coding::GetFixed32(&in, &fileSize) ||
        !coding::GetFixed32(&in, &maxId) || !coding::GetBlock(&in, &type))
        return false;
    bool carries = kind == Change::StoreWithEntry;
    // A carried entry is exactly as long as the record says.
    if (carries ? in.empty() || in.size() != size : !in.empty()) return false;
    change->kind = carries ? Change::Store : static_cast<Change::Kind>(kind);
    if (carries)
        change->entry.assign(reinterpret_cast<const uint8_t*>(in.data()),
                             reinterpret_cast<const uint8_t*>(in.data()) + in.size());
    else
        change->entry.clear();
    change->identifier = static_cast<int32_t>(identifier);
    change->position = static_cast<int64_t>(position);
    change->length = static_cast<int32_t>(size);
    change->fileSize = static_cast<int32_t>(fileSize);
    change->maxId = static_cast<int32_t>(maxId);
    change->type.assign(type);
    // A base holds a checksum as its position and no object, so the ranges for changes do not
    // apply to it.
    if (change->kind == Change::Base) return true;
    return change->identifier > 0 && change->position >= 0 && change->length >= 0;
}

size_t LXJournal::wholeRecords(const std::vector<uint8_t>& bytes, std::vector<Change>* changes) {
    size_t at = 0;
    while (bytes.size() - at >= 8) {
        uint32_t length = coding::DecodeFixed32(&bytes[at]);
        uint32_t sum = coding::DecodeFixed32(&bytes[at + 4]);
        // The length comes from the file and is held against the bytes left before the payload is
        // read; at never passes the end, so the subtractions cannot wrap.
        if (length > kMaxPayload || length > bytes.size() - at - 8) break;
        const uint8_t* payload = &bytes[at + 8];
        Change change;
        if (crc32(payload, length) != sum || !decode(payload, length, &change)) break;
        if (changes) changes->push_back(std::move(change));
        at += 8 + length;
    }
    return at;
}

bool LXJournal::wholeRecordAfter(const std::vector<uint8_t>& bytes, size_t at) {
    // Records are a few dozen bytes: nearly every position fails on its
    // length before any checksum is computed.
    for (size_t p = at + 1; p + 8 <= bytes.size(); ++p) {
        uint32_t length = coding::DecodeFixed32(&bytes[p]);
        if (length == 0 || length > kMaxPayload || length > bytes.size() - p - 8) continue;
        const uint8_t* payload = &bytes[p + 8];
        Change change;
        if (crc32(payload, length) == coding::DecodeFixed32(&bytes[p + 4]) &&
            decode(payload, length, &change))
            return true;
    }
    return false;
}

int64_t LXJournal::read(const std::string& path, std::vector<Change>* changes) {
    std::vector<uint8_t> bytes;
    if (!FileIO::readFile(path, bytes)) return errno == ENOENT ? 0 : -1;
    return static_cast<int64_t>(wholeRecords(bytes, changes));
}

size_t LXJournal::firstChangeFor(const std::vector<Change>& records, uint32_t indexSum) {
    if (records.empty() || records.front().kind != Change::Base) return kNotOurs;
    // The last base naming the index: a fold names the index it is about to
    // install, so after the replace only the changes after that mark count.
    size_t first = kNotOurs;
    // With base A, two changes and a mark B, sum B gives 4, past the end, so nothing is replayed;
    // sum A gives 1 and both changes count.
    for (size_t i = 0; i < records.size(); ++i)
        if (records[i].kind == Change::Base && static_cast<uint32_t>(records[i].position) == indexSum)
            first = i + 1;
    return first;
}

LXJournal::Found LXJournal::inspect(const std::string& path, uint32_t indexSum,
                                    std::vector<Change>* changes, int64_t* damageAt) {
    std::vector<uint8_t> bytes;
    if (!FileIO::readFile(path, bytes)) return errno == ENOENT ? Found::None : Found::Unreadable;
    std::vector<Change> records;
    size_t whole = wholeRecords(bytes, &records);
    bool based = !records.empty() && records.front().kind == Change::Base;
    size_t first = firstChangeFor(records, indexSum);
    if (based && first == kNotOurs) return Found::Stale;
    bool damaged = whole < bytes.size() && wholeRecordAfter(bytes, whole);
    // Without a leading base, the file is reported as damaged if a whole record follows the bad
    // bytes; a file of zeros alone ends here as Stale.
    if (!based && !damaged) return bytes.empty() ? Found::None : Found::Stale;
    for (size_t i = based ? first : 0; i < records.size(); ++i)
        if (records[i].kind != Change::Base) changes->push_back(std::move(records[i]));
    if (!damaged) return Found::Ours;
    if (damageAt) *damageAt = static_cast<int64_t>(whole);
    return Found::Damaged;
}

bool LXJournal::start(const std::string& path, uint32_t indexSum) {
    close();
    // Whatever is left there (a journal already folded) goes; a link
    // planted in its place is removed, never followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    // O_EXCL makes the open fail if something appeared at the path after the unlink.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    if (!reset(indexSum)) return false;
    // The new name lives in the directory, so syncing the file alone might lose it in a crash.
    FileIO::syncDirectoryOf(path);
    return true;
}

bool LXJournal::open(const std::string& path, uint32_t indexSum, std::vector<Change>* changes,
                     bool* stale) {
    close();
    *stale = false;
    struct stat existing;
    // Must come before the open: O_CREAT makes the file exist, and a new name needs its directory
    // synced.
    bool created = ::stat(path.c_str(), &existing) != 0;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    std::vector<Change> records;
    int64_t whole = read(path, &records);
    struct stat st;
    if (whole < 0 || ::fstat(fd_, &st) != 0) {
        close();
        return false;
    }
    size_t first = firstChangeFor(records, indexSum);
    if (first == kNotOurs) {
        *stale = st.st_size != 0;
        bool ok = reset(indexSum);
        if (ok && created) FileIO::syncDirectoryOf(path);
        if (!ok) close();
        return ok;
    }
    // The zero fill counts as tail as well: 500 bytes of records in a 65536-byte file are cut to
    // 500, and the next append fills up again.
    if (st.st_size != whole) {
        // A torn tail: later records must follow the last whole one.
        if (::ftruncate(fd_, static_cast<off_t>(whole)) != 0 || !syncData(fd_)) {
            close();
            return false;
        }
    }
    // Everything up to the last matching base counts as held by the index, so with nothing after
    // it size_ equals baseSize_ and hasChanges() is false.
    baseSize_ = 0;
    for (size_t i = 0; i < first; ++i)
        baseSize_ += encode(records[i]).size();
    size_ = static_cast<uint64_t>(whole);
    allocated_ = size_;
    for (size_t i = first; i < records.size(); ++i)
        if (records[i].kind != Change::Base) changes->push_back(std::move(records[i]));
    return true;
}

bool LXJournal::append(const Change& change) {
    if (fd_ < 0) return false;
    std::vector<uint8_t> record = encode(change);
    bool written;
    if (failingAppends > 0) {
        --failingAppends;
        // Half a record, as a full disk leaves it.
        written = false;
        ssize_t half = ::pwrite(fd_, record.data(), record.size() / 2, static_cast<off_t>(size_));
        (void)half;
    } else {
        // Record, zeros, then one sync; size_ stays put until that succeeds, so a retry writes
        // over the same place.
        uint64_t end = size_ + record.size();
        written =
            FileIO::writeAllAt(fd_, record.data(), record.size(), static_cast<int64_t>(size_)) &&
            zeroFill(end) && syncData(fd_);
    }
    if (written) {
        size_ += record.size();
        allocated_ = std::max(allocated_, size_);
        return true;
    }
    // The cut below takes the zeros with it. If it fails the journal closes, since a record
    // reported as not written could still be read back.
    allocated_ = size_;
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) close();
    return false;
}

bool LXJournal::appendAll(const std::vector<Change>& changes) {
    if (fd_ < 0) return false;
    std::vector<uint8_t> records;
    // One buffer means one write and one sync for the batch, and a failure cuts off the whole of
    // it.
    for (const Change& change : changes) {
        std::vector<uint8_t> one = encode(change);
        records.insert(records.end(), one.begin(), one.end());
    }
    bool written = false;
    if (failingAppends > 0)
        --failingAppends;
    else
        written =
            FileIO::writeAllAt(fd_, records.data(), records.size(), static_cast<int64_t>(size_)) &&
            zeroFill(size_ + records.size()) && syncData(fd_);
    if (written) {
        size_ += records.size();
        allocated_ = std::max(allocated_, size_);
        return true;
    }
    allocated_ = size_;
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) close();
    return false;
}

bool LXJournal::zeroFill(uint64_t end) {
    if (end <= allocated_) return true;
    // Zeros read as the end of the records (a record is never empty), and a
    // write into them changes no size: its sync writes the record alone.
    uint64_t to = (end + kRoom - 1) / kRoom * kRoom;
    static const std::vector<uint8_t> zeros(kRoom, 0);
    // With end 37, to is 65536 and 65499 zeros are written; with end 70000 it is 131072.
    for (uint64_t at = end; at < to;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(to - at, zeros.size()));
        if (!FileIO::writeAllAt(fd_, zeros.data(), n, static_cast<int64_t>(at))) return false;
        at += n;
    }
    allocated_ = to;
    return true;
}

bool LXJournal::mark(uint32_t indexSum) {
    Change base;
    base.kind = Change::Base;
    base.position = indexSum;
    // The changes stay counted until reset: the index may still fail.
    return append(base);
}

bool LXJournal::reset(uint32_t indexSum) {
    if (fd_ < 0) return false;
    Change base;
    base.kind = Change::Base;
    base.position = indexSum;
    std::vector<uint8_t> record = encode(base);
    size_ = 0;
    allocated_ = 0;
    baseSize_ = record.size();
    // The cut destroys the old changes before the new base is on disk, so the index must hold them
    // durably by now. On failure the file may have no base, and closing stops appends to it.
    if (::ftruncate(fd_, 0) != 0 || !FileIO::writeAllAt(fd_, record.data(), record.size(), 0) ||
        !zeroFill(record.size()) || !syncData(fd_)) {
        close();
        return false;
    }
    size_ = record.size();
    return true;
}
