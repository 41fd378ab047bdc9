// Q3ClientScript: drives a running client from a file of commands, for the
// end-to-end tests (the file named by the environment variable
// QEL_CLIENT_SCRIPT). One command per line, run in order on a timer:
//   login PASSWORD        type the password and press Login
//   new SHEET             press New of the sheet's form
//   set SHEET FIELD TEXT  put TEXT into the field's text control
//   save SHEET            press Save
//   press SHEET TITLE     press the sheet's button of that title
//   select SHEET ROW      select the table row (a number, or the first
//                         row with a cell of exactly that text)
//   await SHEET TEXT      wait until a row has a cell of exactly that text
//   compose NAME TEXT     send TEXT through the compose window to the first
//                         addressee whose name starts with NAME
//   sort SHEET FIELD      click the column header
//   report SHEET FILE     from now on write the sheet's table (one line per
//                         row, cells separated by tabs), a line "--form--",
//                         what the form's controls show (field, tab, text),
//                         a line "--hint--" and the hint line's text to FILE
//                         after every step, atomically
//   shot FILE             save a picture of the main window (PNG)
//   wait MS               pause
//   quit                  end the client as the Quit item does
// An unknown or failing command is one log line and stops the script; the
// line names the command and its position but masks its arguments (a login
// carries the password).
//
// Refers to the client's windows. Interface thread only.
#pragma once

#include "foundation/NSMutableArray.h"

#include <string>
#include <vector>

class Q3MainWindows;
class Q3Sheet;
class QTimer;

class Q3ClientScript : public NSObject {
    QEL_CLASS(Q3ClientScript, NSObject)
public:
    Q3ClientScript();
    ~Q3ClientScript() override;

    static constexpr const char* kVariable = "QEL_CLIENT_SCRIPT";

    // Reads the file; nothing when it cannot be read.
    static Ref<Q3ClientScript> scriptWithFile_windows(const char* path, Q3MainWindows* windows);
    // Starts running on the event loop.
    void start();
    // Runs the next command; false when the script is over or stopped.
    bool step();

    // The table of a sheet as written by report.
    static std::string tableText(Q3Sheet* sheet);
    // What the sheet's form controls show, one "field\ttext" line each.
    static std::string formText(Q3Sheet* sheet);
    // The first table row with a cell of exactly that text, or -1.
    static int tableRowWith(Q3Sheet* sheet, const std::string& text);
    // A command as the log shows it: its word, then "***" for any
    // arguments.
    static std::string maskedLine(const std::vector<std::string>& words);

private:
    bool run(const std::vector<std::string>& words);
    Q3Sheet* sheetNamed(const std::string& name) const;
    void writeReport();

    Q3MainWindows* windows_ = nullptr; // not owned
    std::vector<std::string> lines_;
    size_t next_ = 0;
    long long resumeAtMs_ = 0;
    std::string reportSheet_, reportFile_;
    QTimer* timer_ = nullptr; // owned
};
