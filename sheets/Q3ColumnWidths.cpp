/*
 * Keeps column widths as tab-separated lines that are parsed afresh for each query and written
 * back whole for each change. Both directions start from readAll, which skips lines it cannot
 * accept, so the next rewrite leaves those lines out. The map is keyed by user, sheet and column,
 * which gives one width per column and a file in sorted order.
 */
#include "sheets/Q3ColumnWidths.h"

#include "foundation/FileIO.h"
#include "foundation/NSData.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <tuple>
#include <vector>

namespace {

// Far more than any installation's tables need; a larger file is not ours.
constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kMaxLines = 20000;
constexpr size_t kMaxNameBytes = 400;

// Tab and line break are the file's separators: a name holding one would split into extra fields
// or lines when read back.
bool fitsInLine(const std::string& name) {
    return !name.empty() && name.size() <= kMaxNameBytes &&
           name.find_first_of("\t\n\r") == std::string::npos;
}

} // namespace

std::map<std::tuple<std::string, std::string, std::string>, int> Q3ColumnWidths::readAll() const {
    std::map<std::tuple<std::string, std::string, std::string>, int> all;
    std::vector<uint8_t> bytes;
    if (!FileIO::readFile(path_, bytes) || bytes.size() > kMaxFileBytes) return all;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    size_t lines = 0;
    // Skipped lines count towards the limit too.
    while (!text.empty() && lines++ < kMaxLines) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string_view parts[4];
        size_t count = 0;
        // A line with fewer than three tabs leaves the loop early with count below four and is
        // skipped.
        while (count < 4) {
            size_t tab = line.find('\t');
            parts[count++] = line.substr(0, tab);
            if (tab == std::string_view::npos) break;
            line = line.substr(tab + 1);
        }
        if (count != 4 || line.find('\t') != std::string_view::npos) continue;
        int width = 0;
        auto [at, error] =
            std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), width);
        // from_chars stops at the first character that is no digit: "120px" yields 120 but ends
        // short of the field, so the line is dropped.
        if (error != std::errc() || at != parts[3].data() + parts[3].size()) continue;
        if (width < kMinimumWidth || width > kMaximumWidth) continue;
        std::string user(parts[0]), sheet(parts[1]), column(parts[2]);
        if (!fitsInLine(user) || !fitsInLine(sheet) || !fitsInLine(column)) continue;
        // When a key occurs twice, the later line wins.
        all[{user, sheet, column}] = width;
    }
    return all;
}

std::map<std::string, int> Q3ColumnWidths::widthsOf(const std::string& user,
                                                    const std::string& sheet) const {
    std::map<std::string, int> widths;
    for (const auto& [key, width] : readAll())
        if (std::get<0>(key) == user && std::get<1>(key) == sheet) widths[std::get<2>(key)] = width;
    return widths;
}

Status Q3ColumnWidths::remember(const std::string& user, const std::string& sheet,
                                const std::string& column, int width) const {
    if (!fitsInLine(user) || !fitsInLine(sheet) || !fitsInLine(column))
        return Status::Error("column width of '" + column +
                             "' not kept: the name cannot be stored");
    auto all = readAll();
    // Clamped to the range readAll accepts, or the line would be dropped at the next read: 5 is
    // kept as 8, 9000 as 4000.
    all[{user, sheet, column}] = std::clamp(width, kMinimumWidth, kMaximumWidth);
    std::string out;
    for (const auto& [key, w] : all)
        out += std::get<0>(key) + '\t' + std::get<1>(key) + '\t' + std::get<2>(key) + '\t' +
               std::to_string(w) + '\n';
    size_t slash = path_.rfind('/');
    // Creates the last folder of the path only; its parents must exist. A folder already there is
    // no failure.
    if (slash != std::string::npos) {
        std::string folder = path_.substr(0, slash);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return Status::Error("cannot create " + folder + ": " + std::strerror(errno));
    }
    // Cleared so that a failed write that sets no errno is not reported with an older cause, such
    // as EEXIST from mkdir.
    errno = 0;
    if (!NSData::writeBytesToFile(path_.c_str(), out.data(), out.size(), true))
        return Status::Error("cannot write " + path_ + ": " +
                             (errno ? std::strerror(errno) : "write failed"));
    return Status::OK();
}
