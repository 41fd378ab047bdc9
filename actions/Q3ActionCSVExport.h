// Q3ActionCSVExport: the sheet action that writes the records a sheet's
// table shows the current user (its filters, readOwn and the current-user
// filter applied) to "export/<name>" as comma-separated text, and the
// export writer that the shell tool uses without the window.
//
// Owns its file-name window (a name field, a "column titles in the first
// line" check box and the save-file dialog behind "Choose…"); refers to
// the matrix (not retained: the sheet keeps it alive for the process). The
// window part runs on the event-loop thread; the static writer may run on
// any thread that may read the matrix, and while it waits the shared
// worker threads read the records with it (they change nothing).
//
// Line format: one line per shown record in the table's order, every
// declared field (hidden ones too) quoted, "???" unquoted for a missing
// value, reference fields as their display values joined with "; " ("NULL"
// for a missing record or key), then the quoted "__created" and "__creator"
// ("(null)" when missing), ended by a line feed. Quotes inside a value are
// doubled (RFC 4180). With titles, a first line holds the column labels
// the table shows (a field's label, else its name; then the localised
// "created" and "creator"), quoted like the values.
#pragma once

#include "foundation/NSObject.h"

#include <cstdio>
#include <string>
#include <string_view>

class NSButton;
class NSMutableArray;
class NSNumber;
class NSString;
class NSTextField;
class NSWindow;
class Q3Matrix;

class Q3ActionCSVExport : public NSObject {
    QEL_CLASS(Q3ActionCSVExport, NSObject)
public:
    Q3ActionCSVExport();
    ~Q3ActionCSVExport() override;

    // Builds and shows the file-name window and keeps the matrix. The row
    // is not used. Without a matrix nothing is shown.
    void perform(NSNumber* row, Q3Matrix* matrix);
    // Answered: the action takes the whole sheet, so it runs without a
    // selected record (on an empty sheet too).
    void actsOnWholeSheet() {}
    // The action of "Export" and Return: writes the file named in the field
    // (the sheet's name when empty), with the title line when the check box
    // is on. On success the window closes, the hint line says how many records
    // went to which file and true is returned; when the file cannot be
    // created, or the name leads outside the installation, an "Invalid file
    // name" alert says which and what to do, nothing is written, the window
    // stays open and false is returned.
    bool exportData();
    // The action of "Choose…": the save-file dialog, proposing
    // "export/<sheet>.csv" (or the name typed); the path chosen there is the
    // user's own and is written at once as exportData writes. A relative
    // answer must stay inside the installation. False when cancelled or not
    // written.
    bool chooseFile();
    // The action of "Close" and Escape: hides the window.
    void close();
    // Closing the window by its title bar: as close; always true.
    bool windowShouldClose(NSObject* window);

    // "export/" + name, with ".csv" appended when the name has no dot;
    // nothing when that path would leave the installation (an absolute
    // name, a ".." part).
    static Ref<NSString> exportPathForFileName(NSString* name);

    // The records the table of the matrix's sheet shows the current user,
    // in display order (a fresh data source, filtered now).
    static Ref<NSMutableArray> shownRecordsOfMatrix(Q3Matrix* matrix);
    // Writes the line of every shown record of the matrix to file, after
    // the title line when withTitles. True when every byte was written; a
    // matrix without a sheet writes nothing and succeeds.
    [[nodiscard]] static bool writeMatrix_toFile(Q3Matrix* matrix, std::FILE* file,
                                                 bool withTitles = false);
    // Creates or truncates path and writes the lines. False, with one log
    // line, when the file cannot be created or written; a file that could
    // not be completed is removed.
    [[nodiscard]] static bool writeMatrix_toPath(Q3Matrix* matrix, NSString* path,
                                                 bool withTitles = false);
    // The title line, line feed included; empty for a matrix without a sheet.
    static std::string titleLineOfMatrix(Q3Matrix* matrix);
    // The line of one record, line feed included.
    static std::string lineForRecord_ofMatrix(NSObject* record, Q3Matrix* matrix);
    // text in double quotes, each double quote inside doubled (RFC 4180).
    static void appendQuoted(std::string& out, std::string_view text);

    NSWindow* window() const { return window_.get(); }
    NSTextField* fileNameEditbox() const { return fileNameEditbox_.get(); }
    NSButton* titlesCheckbox() const { return titlesCheckbox_.get(); }

private:
    // The name in the field, or the sheet's name when the field is empty.
    Ref<NSString> typedName() const;
    // Writes path (nothing: a bad name) and tells the user; see exportData.
    bool exportToPath(NSString* path);

    Ref<NSWindow> window_;
    Ref<NSTextField> fileNameEditbox_;
    Ref<NSButton> titlesCheckbox_;
    Q3Matrix* matrix_ = nullptr; // not retained
};
