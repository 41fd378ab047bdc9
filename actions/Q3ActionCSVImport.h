// Q3ActionCSVImport: the sheet action that brings the records of a
// comma-separated file into a sheet, and the importer that the shell tool
// uses without the window.
//
// The file is read as the export writes it: every declared field in order
// (then the creation stamps, which are ignored), "???" or nothing unquoted
// for a value not given (the field keeps its default; "" is the empty
// text), reference fields as record identifiers or as the display values
// the export writes ("NULL" for each key of a record that is not there);
// or with a first line naming the columns (field names or the labels the
// export's title line holds, in any order). Quoting
// follows RFC 4180; lines end with LF or CR LF. Every line goes through the
// sheet's one editing path (Q3RecordEditor: New defaults, rights, field
// access, values, validation). All or nothing: when any line is refused,
// nothing is stored; otherwise every record is stored in one transaction
// and queued for the other users. A caller that is the only thread using
// the containers (or holds the transceiver's queue, as the window does)
// may wrap the import in an LXStoreBatch, so that each container is synced
// once for all records.
//
// Owns its file-name window; refers to the matrix (not retained). The
// window part runs on the event-loop thread; the static importer runs on
// the thread that may change the sheet's records.
#pragma once

#include "foundation/NSObject.h"
#include "foundation/Status.h"

#include <string>
#include <string_view>
#include <vector>

class NSNumber;
class NSString;
class NSTextField;
class NSWindow;
class Q3Matrix;
class Q3Sheet;

class Q3ActionCSVImport : public NSObject {
    QEL_CLASS(Q3ActionCSVImport, NSObject)
public:
    // A line of the file that was not taken, and why.
    struct Refusal {
        int line; // counting from 1, where the record starts
        std::string reason;
    };
    // What an import came to.
    struct Outcome {
        int records = 0;              // data lines read
        int stored = 0;               // records stored (0 when any line was refused)
        std::vector<Refusal> refused; // in line order
    };

    Q3ActionCSVImport();
    ~Q3ActionCSVImport() override;

    // Builds and shows the file-name window and keeps the matrix. The row is
    // not used. Without a matrix nothing is shown.
    void perform(NSNumber* row, Q3Matrix* matrix);
    // Answered: the action takes the whole sheet, so it runs without a
    // selected record (on an empty sheet too).
    void actsOnWholeSheet() {}
    // The action of "Import" and Return: imports the file named in the field
    // (see importPathForFileName; the sheet's name when empty). Success
    // closes the window and says how many records came in; refused lines
    // (with their numbers and reasons) or a file that cannot be read are
    // one alert, nothing is stored and the window stays. True when stored.
    bool importData();
    // The action of "Close" and Escape.
    void close();
    bool windowShouldClose(NSObject* window);

    // "export/" + name (where the export writes), with ".csv" appended when
    // the name has no dot; nothing when that path would leave the
    // installation.
    static Ref<NSString> importPathForFileName(NSString* name);

    // Imports text into the sheet as described above; with dryRun every
    // line is checked and nothing is stored. An error when nothing could be
    // tried (no right to add records, a header naming no field, the store
    // failing: its cause); refused lines are in *outcome and make no error.
    [[nodiscard]] static Status importText_intoSheet(std::string_view text, Q3Sheet* sheet,
                                                     bool dryRun, Outcome* outcome);
    // The same for a file; an error when it cannot be read.
    [[nodiscard]] static Status importPath_intoSheet(const std::string& path, Q3Sheet* sheet,
                                                     bool dryRun, Outcome* outcome);

    // One record of CSV text: its values (the first kMaximumValues), whether
    // each was quoted, how many there were, and the line it starts on. An
    // unterminated quote ends the text with that record marked unfinished.
    static constexpr size_t kMaximumValues = 1024;
    struct Row {
        int line = 0;
        std::vector<std::string> values;
        std::vector<bool> quoted;
        size_t count = 0;
        bool unfinished = false;
    };
    // The record starting at *at (line *line), both moved past it; false at
    // the end of the text.
    static bool nextRow(std::string_view text, size_t* at, int* line, Row* row);
    // Every record of the text.
    static std::vector<Row> parse(std::string_view text);

    NSWindow* window() const { return window_.get(); }
    NSTextField* fileNameEditbox() const { return fileNameEditbox_.get(); }

private:
    Ref<NSWindow> window_;
    Ref<NSTextField> fileNameEditbox_;
    Q3Matrix* matrix_ = nullptr; // not retained
};
