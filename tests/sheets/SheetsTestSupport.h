// Helpers shared by the sheet tests: a private working directory per test
// (the process works inside it while the test runs), small inline
// configurations opened as a headless workspace, and record fillers.
#pragma once

#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3TableDataSource.h"
#include "workspace/Q3Workspace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace sheetstest {

inline Ref<NSString> S(const std::string& text) {
    return NSString::stringWithStdString(text);
}

inline std::string text(NSObject* value) {
    return value ? value->description()->stdString() : std::string("<none>");
}

// Makes a temporary directory with "conf" and "data" and works inside it
// until destroyed.
class Workdir {
public:
    Workdir() {
        char pattern[] = "/tmp/qel-sheets-XXXXXX";
        path_ = mkdtemp(pattern);
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
        std::filesystem::create_directories("conf");
        std::filesystem::create_directories("data");
    }
    ~Workdir() {
        std::filesystem::current_path(previous_);
        std::filesystem::remove_all(path_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::filesystem::path previous_;
};

// The user, group and role sheets the rights and filters read.
inline const char* kPeopleSheets = R"(
 ((name role) (field name as string))
 ((name group) (field name as string) (field roles as string))
 ((name user) (field firstName as string) (field lastName as string)
   (field orgUnit as string) (field company as string) (field role as string)
   (field groups as string))
)";

inline void writeConfiguration(const std::string& sheets) {
    std::ofstream out("conf/cro.qel", std::ios::trunc);
    out << "(\n" << sheets << "\n)\n";
}

inline Ref<NSMutableDictionary> userInfo(const char* userId = "Anna Novak/Sales/Acme",
                                         const char* uniqueId = "u-anna") {
    Ref<NSMutableDictionary> info = NSMutableDictionary::dictionary();
    info->setObject_forKey(S(userId), NSSTR("UserID"));
    info->setObject_forKey(S(uniqueId), NSSTR("UniqueID"));
    info->setObject_forKey(NSSTR("secret"), NSSTR("Password"));
    info->setObject_forKey(NSSTR("0"), NSSTR("Admin"));
    return info;
}

inline Ref<Q3Workspace> openWorkspace(const std::string& sheets,
                                      Ref<NSMutableDictionary> info = userInfo()) {
    writeConfiguration(sheets);
    return Q3Workspace::workspaceWithFile_userInfo(NSSTR("conf/cro.qel"), info);
}

inline Q3Sheet* sheetNamed(Q3Workspace* workspace, const char* name) {
    return as<Q3Sheet>(workspace->sheets()->objectForKey(S(name)));
}

using Values = std::vector<std::pair<std::string, std::string>>;

// Appends one record with text values, committed without synchronisation;
// its identifier.
inline Ref<NSString> addRecord(Q3Matrix* matrix, const Values& values) {
    int row = matrix->numberOfRows();
    matrix->beginTransaction();
    for (auto& [key, value] : values)
        matrix->setValue_inRow_column(S(value), row, S(key));
    EXPECT_TRUE(matrix->commitTransaction_(false).ok());
    return Ref<NSString>(as<NSString>(matrix->valueInRow_column(row, NSSTR("__recordId"))));
}

// The column's values in display order, as texts.
inline std::vector<std::string> column(Q3Matrix* matrix, const char* field) {
    std::vector<std::string> values;
    for (int row = 0; row < matrix->numberOfRows(); ++row)
        values.push_back(text(matrix->valueInRow_column(row, S(field))));
    return values;
}

// The cells of the data source's column for every shown row.
inline std::vector<std::string> shown(Q3TableDataSource* source, const char* field) {
    std::vector<std::string> cells;
    for (int row = 0; row < source->numberOfRowsInTableView(nullptr); ++row)
        cells.push_back(text(source->cellValue_row(S(field), row)));
    return cells;
}

} // namespace sheetstest
