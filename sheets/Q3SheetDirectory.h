// Q3SheetDirectory: the other sheets of the workspace as one sheet sees
// them: by name, and told to show their records afresh.
//
// An interface: owns nothing. The directory is filled once at start-up and
// only read afterwards (interface and transceiver threads); refreshing is
// for the interface thread.
#pragma once

class NSMutableDictionary;
class Q3Sheet;

class Q3SheetDirectory {
public:
    // Every sheet by name.
    virtual NSMutableDictionary* sheets() const = 0;
    // The sheet registered under name, or nullptr.
    virtual Q3Sheet* sheetNamed(const char* name) const = 0;
    // Sends refresh to every sheet except sheet.
    virtual void refreshSheetsExceptThisOne(Q3Sheet* sheet) = 0;

protected:
    ~Q3SheetDirectory() = default;
};
