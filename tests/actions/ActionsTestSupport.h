// Helpers shared by the action tests: a private working directory per test
// holding an installation (configuration, data, export, layout, fonts, tmp),
// a workspace built over it, records added directly to sheets, and a record
// of the alerts shown.
#pragma once

#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "workspace/Q3Workspace.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

class Q3Matrix;
class Q3Sheet;
class Q3Workspace;

namespace actiontest {

inline Ref<NSString> S(const std::string& text) {
    return NSString::stringWithStdString(text);
}

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool exists(const std::string& path);
// Output of a shell command line run in the working directory, or "" when
// it fails.
std::string run(const std::string& command);

using Fields = std::vector<std::pair<std::string, Ref<NSObject>>>;

class ActionsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes conf/cro.qel and builds the workspace over it as the user
    // "Jan Novak/Sales/Acme" with the unique id "u-1".
    Q3Workspace* openWorkspace(const std::string& configuration);
    Q3Sheet* sheet(const char* name) const;
    Q3Matrix* matrix(const char* name) const;
    // A new record committed without synchronisation; its identifier.
    Ref<NSString> addRecord(const char* sheetName, const Fields& fields);
    // A record with a chosen identifier, entered in memory only.
    void addRecordWithId(const char* sheetName, const char* recordId, const Fields& fields);
    // Copies the Liberation and DejaVu fonts under the eight report names;
    // false when the system lacks them.
    bool installFonts();

    // Every alert shown is answered with OK and noted as "title: text".
    std::vector<std::string> alerts;

    std::string dir;
    Ref<NSAutoreleasePool> pool;
    Ref<Q3Workspace> workspace;

private:
    std::string previous_;
};

} // namespace actiontest
