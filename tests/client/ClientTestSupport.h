// Helpers of the client tests: a fixture that copies the test installation
// into a temporary working directory, starts the real client's start-up
// routine there, answers and records its alerts and beeps, and reaches the
// windows and forms the client made.
#pragma once

#include "app/Q3Client.h"
#include "tests/fixtures/FixtureInstallation.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class NSControl;
class Q3MainWindows;
class Q3Sheet;
class Q3SheetForm;
class Q3Workspace;

class ClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes userkey/user.quk for the user and runs the start-up routine;
    // its result (-1: ready for the event loop).
    int prepareClient(const std::string& userId = qelfixture::kUserId,
                      const std::string& password = "secret");
    // prepareClient, expecting success, then the login with the password.
    void startAndLogin(const std::string& userId = qelfixture::kUserId,
                       const std::string& password = "secret");
    // Starts over in a new installation (the client made so far is kept).
    void freshInstallation();
    // Types the password and presses the Login button.
    bool login(const std::string& password);

    Q3MainWindows* windows() const;
    Q3Workspace* workspace() const;
    Q3Sheet* sheet(const char* name) const;
    Q3SheetForm* form(const char* name) const;
    // The form of the sheet built into its own (hidden) window.
    Q3SheetForm* formInOwnWindow(const char* name) const;

    // Appends a record (field/value texts) to the sheet's records, committed
    // without synchronisation; its identifier.
    std::string addRecord(const char* sheetName,
                          std::initializer_list<std::pair<const char*, const char*>> fields);
    // The sheet's stored value of the field for the record, "" when none.
    std::string valueOf(const char* sheetName, const std::string& recordId,
                        const char* field) const;
    // Selects the table row as a user's click does (the native selection).
    void selectTableRow(const char* sheetName, int tableRow);
    // The table row showing the record, or -1.
    int tableRowOf(const char* sheetName, const std::string& recordId) const;
    // The first-column mark of the table row as the native list shows it.
    std::string markOfTableRow(const char* sheetName, int tableRow) const;
    void setText(const char* sheetName, const char* field, const std::string& text) const;
    std::string textOf(const char* sheetName, const char* field) const;

    // Every alert shown, as "title: text"; answered with alertAnswer (1 OK
    // or the first of three, 0 Cancel, -1 the second of three).
    std::vector<std::string> alerts;
    int alertAnswer = 1;
    // Runs while an alert is up, before it is answered (changes arriving
    // while the user reads it).
    std::function<void()> whileAlertIsUp;
    int beeps() const;

    std::unique_ptr<qelfixture::Installation> installation;
    Ref<Q3Client> client;
};

// Waits (bounded) until the condition holds, handling events meanwhile.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 3000);
// Waits until the control has its native widget (tab pages make them late).
bool waitForNative(NSControl* control);
// The fixture's configuration with more sheet lists before its end.
std::string configurationWith(const std::string& moreSheets);
