/*
 * Gives each action test an installation of its own in a fresh temporary directory and makes that
 * the working directory, so the relative paths used here land inside it. SetUp must have run
 * before the other helpers; openWorkspace then builds the workspace that sheet, matrix and the
 * record helpers look things up in. Before that call the lookups give null and the record helpers
 * do nothing. TearDown undoes the steps and deletes the directory.
 */
#include "ActionsTestSupport.h"

#include "app/Q3Localization.h"
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSNumber.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "ui/NSAlert.h"
#include "workspace/Q3Workspace.h"

#include <QAbstractButton>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace actiontest {

// A file that cannot be opened reads as the empty text, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool exists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::string run(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return std::string();
    std::string out;
    char buffer[4096];
    // The output is read to its end before pclose, so a command that fills the pipe is not left
    // blocked. Only standard output is caught, and a non-zero exit status discards what was read.
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    return ::pclose(pipe) == 0 ? out : std::string();
}

void ActionsTest::SetUp() {
    pool = NSAutoreleasePool::alloc();
    // mkdtemp writes the chosen name over the X's, so the pattern must be a writable array and not
    // a literal.
    char pattern[] = "/tmp/qel-actions-XXXXXX";
    dir = ::mkdtemp(pattern);
    char cwd[4096];
    previous_ = ::getcwd(cwd, sizeof cwd) ? cwd : "/tmp";
    // A failed assertion returns from SetUp here, before any directory is created in the wrong
    // place.
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    for (const char* sub : {"conf", "data", "export", "layout", "fonts", "tmp", "userkey"})
        std::filesystem::create_directory(sub);
    // The actions say what they did in the client's words.
    SetLocalizationTable(Q3Localization::localizedStringsForLanguage(NSSTR("en")));
    // Answers each box in place of a user, whose click the test would otherwise wait for. The
    // responder holds this fixture, so TearDown takes it away first.
    NSAlert::setTestResponder([this](QMessageBox* box) -> QAbstractButton* {
        alerts.push_back(box->windowTitle().toStdString() + ": " + box->text().toStdString());
        return box->button(QMessageBox::Ok);
    });
}

void ActionsTest::TearDown() {
    NSAlert::setTestResponder({});
    // The workspace is let go while the autorelease pool still exists, and the working directory
    // is left before it is deleted.
    workspace = nullptr;
    pool = nullptr;
    if (::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << previous_;
    std::filesystem::remove_all(dir);
}

Q3Workspace* ActionsTest::openWorkspace(const std::string& configuration) {
    writeFile("conf/cro.qel", configuration);
    Ref<NSMutableDictionary> info = NSMutableDictionary::dictionary();
    info->setObject_forKey(NSSTR("Jan Novak/Sales/Acme"), NSSTR("UserID"));
    info->setObject_forKey(NSSTR("u-1"), NSSTR("UniqueID"));
    info->setObject_forKey(NSSTR("secret"), NSSTR("Password"));
    info->setObject_forKey(NSNumber::numberWithBool(false), NSSTR("Admin"));
    // The fixture owns the workspace and the caller gets a plain pointer, good until TearDown or
    // the next openWorkspace.
    workspace = Q3Workspace::workspaceWithFile_userInfo(NSSTR("conf/cro.qel"), info);
    return workspace.get();
}

Q3Sheet* ActionsTest::sheet(const char* name) const {
    return workspace ? workspace->sheetNamed(name) : nullptr;
}

Q3Matrix* ActionsTest::matrix(const char* name) const {
    Q3Sheet* s = sheet(name);
    return s ? s->matrix() : nullptr;
}

Ref<NSString> ActionsTest::addRecord(const char* sheetName, const Fields& fields) {
    Q3Matrix* m = matrix(sheetName);
    if (!m) return {};
    m->beginTransaction();
    // The index one past the last row: with 3 rows the values go to row 3, the new one. The
    // identifier is read from that same index after the commit.
    const int row = m->numberOfRows();
    for (const auto& [key, value] : fields)
        m->setValue_inRow_column(value, row, S(key));
    EXPECT_TRUE(m->commitTransaction_(false).ok());
    NSObject* id = m->valueInRow_column(row, NSSTR("__recordId"));
    return Ref<NSString>(as<NSString>(id));
}

void ActionsTest::addRecordWithId(const char* sheetName, const char* recordId,
                                  const Fields& fields) {
    Q3Matrix* m = matrix(sheetName);
    if (!m) return;
    Ref<NSMutableDictionary> record = NSMutableDictionary::dictionary();
    record->setObject_forKey(S(recordId), NSSTR("__recordId"));
    for (const auto& [key, value] : fields)
        record->setObject_forKey(value, S(key));
    m->rowForObject(record);
}

bool ActionsTest::installFonts() {
    const std::string liberation = "/usr/share/fonts/truetype/liberation2/";
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/";
    const std::pair<std::string, std::string> copies[] = {
        {liberation + "LiberationSans-Regular.ttf", "fonts/arial.ttf"},
        {liberation + "LiberationSans-Bold.ttf", "fonts/arialbold.ttf"},
        {liberation + "LiberationSerif-Regular.ttf", "fonts/times.ttf"},
        {liberation + "LiberationSerif-Bold.ttf", "fonts/timesbold.ttf"},
        {dejavu + "DejaVuSans.ttf", "fonts/tahoma.ttf"},
        {dejavu + "DejaVuSans-Bold.ttf", "fonts/tahomabold.ttf"},
        {dejavu + "DejaVuSans.ttf", "fonts/verdana.ttf"},
        {dejavu + "DejaVuSans-Bold.ttf", "fonts/verdanabold.ttf"},
    };
    // With an error code a missing font makes copy_file answer false and not throw. Copying stops
    // there, and the fonts copied before it stay.
    std::error_code failed;
    for (const auto& [from, to] : copies)
        if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing,
                                        failed))
            return false;
    return true;
}

} // namespace actiontest
