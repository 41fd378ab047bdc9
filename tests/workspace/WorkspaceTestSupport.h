// Helpers of the workspace tests: the fixture installation entered as the
// working directory, seeded, with the localised texts installed, and a few
// shorthands for records.
#pragma once

#include "app/Q3Localization.h"
#include "foundation/Functions.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "tests/fixtures/FixtureInstallation.h"
#include "workspace/Q3Workspace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace wstest {

using qelfixture::record;
using qelfixture::S;

inline Ref<NSMutableDictionary> userInfo(const std::string& userId, const std::string& uniqueId,
                                         const std::string& password = "secret") {
    Ref<NSMutableDictionary> info = NSMutableDictionary::dictionary();
    info->setObject_forKey(S(userId), S("UserID"));
    if (!uniqueId.empty()) info->setObject_forKey(S(uniqueId), S("UniqueID"));
    info->setObject_forKey(S(password), S("Password"));
    return info;
}

inline std::string text(NSObject* value) {
    return value ? value->description()->stdString() : "<none>";
}

// The value of a field of the record with that id in a sheet.
inline std::string fieldOf(Q3Workspace* ws, const char* sheet, const std::string& id,
                           const char* field) {
    Q3Sheet* s = ws->sheetNamed(sheet);
    NSDictionary* r = s && s->matrix() ? s->matrix()->objectWithRecordId(S(id)) : nullptr;
    return r ? text(r->objectForStringKey(field)) : "<no record>";
}

// Sets fields of one record (by id; a new one when absent) and commits
// without synchronisation, as data arriving from elsewhere.
inline void putRecord(Q3Workspace* ws, const char* sheet, const std::string& id,
                      std::initializer_list<std::pair<const char*, const char*>> fields) {
    Q3Matrix* m = ws->sheetNamed(sheet)->matrix();
    int row = m->rowForRecordId(S(id));
    if (row < 0) {
        Ref<NSMutableDictionary> r = NSMutableDictionary::dictionary();
        r->setObject_forKey(S(id), S("__recordId"));
        row = m->rowForObject(r);
    }
    m->beginTransaction();
    for (auto& [k, v] : fields)
        m->setValue_inRow_column(S(v), row, S(k));
    EXPECT_TRUE(m->commitTransaction_(false).ok());
}

class WorkspaceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetLocalizationTable(Q3Localization::localizedStringsForLanguage(NSSTR("en")));
        install_ = std::make_unique<qelfixture::Installation>(
            qelfixture::Installation::Options{.enter = true, .seed = false});
        install_->seedRightsRecords("data");
    }
    void TearDown() override {
        workspace_ = nullptr;
        install_.reset();
    }
    // A workspace over the fixture for that user; an earlier one is closed
    // first, so the containers are opened once at a time.
    Q3Workspace* open(const std::string& userId = qelfixture::kUserId,
                      const std::string& uniqueId = "user-jan") {
        workspace_ = nullptr;
        info_ = userInfo(userId, uniqueId);
        workspace_ = Q3Workspace::workspaceWithFile_userInfo(NSSTR("conf/cro.qel"), info_);
        return workspace_.get();
    }
    qelfixture::Installation& install() { return *install_; }

    std::unique_ptr<qelfixture::Installation> install_;
    Ref<NSMutableDictionary> info_;
    Ref<Q3Workspace> workspace_;
};

} // namespace wstest
