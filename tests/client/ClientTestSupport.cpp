/*
 * Gives each client test a fresh installation, a client working in it, and short ways to drive its
 * windows and sheets. SetUp builds the installation and hooks beeps and alerts, so that message
 * boxes are recorded and answered without a user. A test then calls prepareClient() and login(),
 * or startAndLogin() for both, before it uses the sheet helpers, which reach the data through the
 * client's workspace. Clients outlive their test in a list of the process, while the installation
 * is removed with it.
 */
#include "tests/client/ClientTestSupport.h"

#include "app/Q3MainWindows.h"
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3SheetForm.h"
#include "sheets/Q3TableDataSource.h"
#include "ui/NSAlert.h"
#include "ui/NSApplication.h"
#include "ui/NSButton.h"
#include "ui/NSSecureTextField.h"
#include "ui/NSTableView.h"
#include "workspace/Q3Workspace.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QTest>

#include <atomic>
#include <fstream>
#include <sstream>

namespace {

// The beep handler is a plain function without access to a fixture, so the count lives at file
// scope and SetUp sets it back to zero.
std::atomic<int> beepCount{0};

void countBeep() {
    ++beepCount;
}

// Clients keep threads and windows that refer to their workspace, so none
// is destroyed while the test process runs.
std::vector<Ref<Q3Client>>& keptClients() {
    static std::vector<Ref<Q3Client>> clients;
    return clients;
}

} // namespace

// Qt events are processed while waiting, so timers and queued calls can make the condition true.
// It returns false once the time is up.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    return QTest::qWaitFor(condition, timeoutMs);
}

// A null control gives false at once instead of waiting for the whole timeout.
bool waitForNative(NSControl* control) {
    return control && waitUntil([control] { return control->currentHWnd() != nullptr; });
}

// The new sheets go in before the last closing bracket, which is then written again. For example
// "(a)" with " b" becomes "(a b", a line break and ")". Whatever followed that bracket in the file
// is dropped.
std::string configurationWith(const std::string& moreSheets) {
    std::ifstream in(qelfixture::fixtureDir() / "conf" / "cro.qel");
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    size_t end = all.rfind(')');
    return all.substr(0, end) + moreSheets + "\n)\n";
}

void ClientTest::SetUp() {
    installation = std::make_unique<qelfixture::Installation>();
    SetBeepHandler(&countBeep);
    beepCount = 0;
    // The responder captures this fixture, so TearDown has to remove it before the fixture goes.
    NSAlert::setTestResponder([this](QMessageBox* box) -> QAbstractButton* {
        // Title and text are joined as in "Error: No user key has been found.", the form the tests
        // compare with.
        alerts.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
        // The hook runs after the alert is recorded and before it is answered, so a test can act
        // while the box is still open.
        if (whileAlertIsUp) whileAlertIsUp();
        QAbstractButton* cancel = box->button(QMessageBox::Cancel);
        // An alertAnswer of 0 picks Cancel and -1 picks Discard, but only if the box has that
        // button; otherwise the answer is Ok.
        if (alertAnswer == 0 && cancel) return cancel;
        QAbstractButton* discard = box->button(QMessageBox::Discard);
        if (alertAnswer == -1 && discard) return discard;
        return box->button(QMessageBox::Ok);
    });
}

void ClientTest::TearDown() {
    NSAlert::setTestResponder({});
    if (client) keptClients().push_back(client);
    installation.reset();
}

// Starts over within one test: the client is put away, the alerts are emptied so that indexes
// count from zero again, and a new installation follows. The reset is a step of its own because
// plain assignment would build the new copy before destroying the old one.
void ClientTest::freshInstallation() {
    if (client) keptClients().push_back(client);
    client = nullptr;
    alerts.clear();
    // The old copy first gives the working directory back.
    installation.reset();
    installation = std::make_unique<qelfixture::Installation>();
}

int ClientTest::beeps() const {
    return beepCount.load();
}

// The key has to be written before prepare() looks for it. The client is stored even when
// prepare() fails, so a test can still ask for its windows.
int ClientTest::prepareClient(const std::string& userId, const std::string& password) {
    installation->writeKey(userId, "user-" + std::to_string(reinterpret_cast<uintptr_t>(this)),
                           password);
    client = Q3Client::alloc();
    return client->prepare();
}

// A failed ASSERT leaves only this helper, and the calling test runs on.
void ClientTest::startAndLogin(const std::string& userId, const std::string& password) {
    ASSERT_EQ(prepareClient(userId, password), -1);
    ASSERT_TRUE(login(password));
}

// Takes the path of a user: fill in the password, then fire the button's action. It needs the
// windows of a client whose prepare() gave -1.
bool ClientTest::login(const std::string& password) {
    windows()->passwordField()->setStringValue(NSString::stringWithStdString(password));
    windows()->loginButton()->performAction(windows()->loginButton());
    return windows()->mainWindow() == NSApplication::sharedApplication()->mainWindow();
}

Q3MainWindows* ClientTest::windows() const {
    return client ? client->windows() : nullptr;
}

Q3Workspace* ClientTest::workspace() const {
    return client ? client->workspace() : nullptr;
}

// Null is passed along from client to workspace to sheet to form, so these lookups may be called
// before a login.
Q3Sheet* ClientTest::sheet(const char* name) const {
    return workspace() ? workspace()->sheetNamed(name) : nullptr;
}

Q3SheetForm* ClientTest::form(const char* name) const {
    Q3Sheet* s = sheet(name);
    return s ? s->form() : nullptr;
}

// The form is prepared only while it has no window, so repeated calls give the same form without
// preparing it again.
Q3SheetForm* ClientTest::formInOwnWindow(const char* name) const {
    Q3SheetForm* f = form(name);
    if (f && !f->window()) f->prepare(false);
    return f;
}

std::string
ClientTest::addRecord(const char* sheetName,
                      std::initializer_list<std::pair<const char*, const char*>> fields) {
    Q3Matrix* matrix = sheet(sheetName)->matrix();
    // Rows count from zero, so the row count is the index just past the end: with three records
    // the new one is written to row 3.
    int row = matrix->numberOfRows();
    matrix->beginTransaction();
    for (auto& [field, value] : fields)
        matrix->setValue_inRow_column(NSString::stringWithUTF8String(value), row,
                                      NSString::stringWithUTF8String(field));
    std::string id =
        as<NSString>(matrix->objectInRow(row)->objectForKey(NSSTR("__recordId")))->UTF8String();
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. The refresh
    // afterwards brings the sheet up to date with the new record.
    EXPECT_TRUE(matrix->commitTransaction_(false).ok());
    sheet(sheetName)->refresh();
    return id;
}

// Reads the stored record, not the form. An unknown record and a field without a value both give
// an empty string.
std::string ClientTest::valueOf(const char* sheetName, const std::string& recordId,
                                const char* field) const {
    NSDictionary* record = sheet(sheetName)->matrix()->objectWithRecordId(recordId);
    NSObject* value =
        record ? record->objectForKey(NSString::stringWithUTF8String(field)) : nullptr;
    return value ? std::string(value->description()->UTF8String()) : std::string();
}

void ClientTest::selectTableRow(const char* sheetName, int tableRow) {
    NSTableView* table = sheet(sheetName)->tableView();
    auto* list = static_cast<QAbstractItemView*>(table->currentHWnd());
    ASSERT_NE(list, nullptr);
    QModelIndex at = list->model()->index(tableRow, 0);
    // The index names column 0 only; the Rows flag widens it to the whole row, and ClearAndSelect
    // drops any earlier selection.
    list->selectionModel()->select(at,
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// The table may show records in another order than the matrix holds them, so the matrix row is
// translated. An unknown record gives -1.
int ClientTest::tableRowOf(const char* sheetName, const std::string& recordId) const {
    Q3Sheet* s = sheet(sheetName);
    int row = s->matrix()->rowForRecordId(NSString::stringWithStdString(recordId));
    return row < 0 ? -1 : s->tableDataSource()->translateIndexReversely(row);
}

std::string ClientTest::markOfTableRow(const char* sheetName, int tableRow) const {
    return sheet(sheetName)->tableView()->cellText_row_column(tableRow, 0)->UTF8String();
}

void ClientTest::setText(const char* sheetName, const char* field, const std::string& text) const {
    form(sheetName)
        ->controlForField(NSString::stringWithUTF8String(field))
        ->setStringValue(NSString::stringWithStdString(text));
}

// Gives what the control shows at the moment, which can differ from the stored value that
// valueOf() reads.
std::string ClientTest::textOf(const char* sheetName, const char* field) const {
    return form(sheetName)
        ->controlForField(NSString::stringWithUTF8String(field))
        ->stringValue()
        ->UTF8String();
}
