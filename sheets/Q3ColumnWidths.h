// Q3ColumnWidths: the column widths each user gave each sheet's table, kept
// in one small file of the installation ("layout/column-widths"), one line
// per column: user id, sheet name, column identifier and width in pixels,
// separated by tabs.
//
// The file is read whole (bounded in size and lines) at every call and
// replaced atomically when a width changes, so two windows of one process
// never lose each other's widths. Names holding a tab or a line break are
// not kept; the path never comes from the names. Owns nothing but its
// path; interface thread.
#pragma once

#include "foundation/Status.h"

#include <map>
#include <string>
#include <tuple>

class Q3ColumnWidths {
public:
    static constexpr const char* kPath = "layout/column-widths";
    static constexpr int kMinimumWidth = 8;
    static constexpr int kMaximumWidth = 4000;

    explicit Q3ColumnWidths(std::string path = kPath) : path_(std::move(path)) {}

    // Column identifier -> width for the user's table of the sheet; empty
    // when nothing is kept (or the file cannot be read).
    std::map<std::string, int> widthsOf(const std::string& user, const std::string& sheet) const;
    // Keeps one width (bounded to the limits above), replacing the one kept
    // before; the cause when the file cannot be written.
    [[nodiscard]] Status remember(const std::string& user, const std::string& sheet,
                                  const std::string& column, int width) const;

private:
    std::map<std::tuple<std::string, std::string, std::string>, int> readAll() const;

    std::string path_;
};
