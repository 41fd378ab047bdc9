// The actions' side of qel-admin: "key" writes the key file of a user of the
// user sheet as the generator writes it; "export" writes what the export
// action writes.
#include "ActionsTestSupport.h"

#ifdef QEL_ADMIN_PROGRAM

#include "actions/Q3ActionCSVExport.h"
#include "actions/Q3ActionUserKeyGenerator.h"
#include "app/Q3StartUp.h"
#include "foundation/NSConstantString.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "store/LXContainer.h"
#include "workspace/Q3Password.h"

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace actiontest;

const char* kConfiguration = R"((
 ((name user) (field firstName as string) (field lastName as string) (field orgUnit as string)
  (field company as string) (field role as string) (field groups as string)
  (restrict update (Keymaker)) (restrict read (Everyone))
  (action (Generate key) Q3ActionUserKeyGenerator perform))
 ((name role) (field name as string))
 ((name group) (field name as string) (field roles as string))
 ((name customer) (field name as string) (field city as string))
 ((name order) (field (number labelled No.) as string)
  (field (customer labelled Customer) as multireference customer (name city))
  (hiddenfield note as string) (restrict read (Everyone)))
))";

class AdminCommandTest : public ActionsTest {
protected:
    void SetUp() override {
        ActionsTest::SetUp();
        if (!exists(QEL_ADMIN_PROGRAM)) GTEST_SKIP() << "qel-admin not built";
        writeFile("conf/cro.qel", kConfiguration);
        // The installation's own key: its user becomes the first user record.
        ASSERT_TRUE(Q3ActionUserKeyGenerator::writeKeyFileAtPath_userId_uniqueId_password(
            NSSTR("userkey/jan.quk"), NSSTR("Jan Novak/Sales/Acme"), NSSTR("u-1"),
            NSSTR("admin pw")));
    }
    // Exit status of qel-admin with the arguments and QEL_PASSWORD; its
    // standard output in out, its standard error in err. Run in a session
    // of its own, so no terminal is there to ask.
    int admin(const std::string& arguments, const char* password, std::string* out = nullptr,
              std::string* err = nullptr) {
        std::string command = std::string(password ? "QEL_PASSWORD='" + std::string(password) + "' "
                                                   : "env -u QEL_PASSWORD ") +
                              "setsid -w " + QEL_ADMIN_PROGRAM + " " + arguments +
                              " >out.txt 2>err.txt </dev/null";
        int status = std::system(command.c_str());
        if (out) *out = readFile("out.txt");
        if (err) *err = readFile("err.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Puts the key's user (the first user record) into a group "All" with
    // the role of that name; its id.
    Ref<NSString> giveJanTheRole(const char* role) {
        EXPECT_TRUE(openWorkspace(kConfiguration));
        Ref<NSString> roleId = addRecord("role", {{"name", S(role)}});
        Ref<NSString> all = addRecord("group", {{"name", S("All")}, {"roles", roleId}});
        Q3Matrix* users = matrix("user");
        EXPECT_EQ(users->numberOfRows(), 1);
        users->beginTransaction();
        users->setValue_inRow_column(all, 0, NSSTR("groups"));
        EXPECT_TRUE(users->commitTransaction_(false).ok());
        workspace = nullptr;
        // The pairs go to the child qel-admin: this process lets them go.
        EXPECT_TRUE(LXContainer::closeAll().ok());
        return roleId;
    }
};

// A key opens an installation as its user: the command needs the right of
// the client's "Generate key" button, and so does push.
TEST_F(AdminCommandTest, KeyAndPushNeedTheRightOfTheirActions) {
    giveJanTheRole("Everyone");
    struct Case {
        const char* arguments;
        const char* message;
    } cases[] = {
        {"key . 'Jan Novak/Sales/Acme'",
         "qel-admin: Jan Novak/Sales/Acme may not run Q3ActionUserKeyGenerator on sheet 'user': "
         "Only for users with the right 'update' on User (roles: Keymaker).\n"},
        {"push . 'Jan Novak/Sales/Acme'",
         "qel-admin: Jan Novak/Sales/Acme may not run Q3ActionPushSpaces on sheet 'user': "
         "Only for users with the right 'update' on User (roles: Keymaker).\n"},
    };
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_EQ(admin(c.arguments, "admin pw", &out, &err), 1) << c.arguments;
        EXPECT_EQ(out, "");
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    EXPECT_FALSE(exists("Jan_Novak__Sales__Acme.quk"));
}

TEST_F(AdminCommandTest, WritesTheUsersKeyWithTheTrimmedPasswordHashed) {
    giveJanTheRole("Keymaker");
    std::string out;
    ASSERT_EQ(admin("key . 'Jan Novak/Sales/Acme'", "  new pw ", &out), 0) << readFile("err.txt");
    EXPECT_EQ(out, "Jan_Novak__Sales__Acme.quk\n");
    Ref<NSMutableDictionary> info = Q3StartUp::readUserKey(NSSTR("Jan_Novak__Sales__Acme.quk"));
    ASSERT_TRUE(info);
    EXPECT_STREQ(info->objectForStringKey("UserID")->description()->UTF8String(),
                 "Jan Novak/Sales/Acme");
    EXPECT_STREQ(info->objectForStringKey("UniqueID")->description()->UTF8String(), "u-1");
    EXPECT_TRUE(Q3Password::checkPassword_against(
        NSSTR("new pw"), as<NSString>(info->objectForStringKey("Password"))));
    struct stat st {};
    ASSERT_EQ(::stat("Jan_Novak__Sales__Acme.quk", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AdminCommandTest, UnknownUsersEmptyPasswordsAndBadUsageAreRefused) {
    giveJanTheRole("Keymaker");
    struct Case {
        const char* arguments;
        const char* password;
        int status;
        const char* message;
    } cases[] = {
        {"key . 'Eva Nova/Sales/Acme'", "pw", 1,
         "qel-admin: no user 'Eva Nova/Sales/Acme' in the user sheet\n"},
        {"key . 'Jan Novak/Sales/Acme'", "   ", 1, "qel-admin: the password must not be empty\n"},
        {"key . 'Jan Novak/Sales/Acme'", nullptr, 1,
         "qel-admin: no password: set QEL_PASSWORD or run on a terminal\n"},
        {"key .", "pw", 2, nullptr},
    };
    for (const Case& c : cases) {
        std::string out, err;
        EXPECT_EQ(admin(c.arguments, c.password, &out, &err), c.status) << c.arguments << err;
        EXPECT_EQ(out, "");
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        EXPECT_FALSE(exists("Jan_Novak__Sales__Acme.quk"));
    }
}

TEST_F(AdminCommandTest, ExportWritesWhatTheExportActionWrites) {
    // The key's user, made by the first start, may read orders through the
    // group "All".
    ASSERT_TRUE(openWorkspace(kConfiguration));
    Ref<NSString> role = addRecord("role", {{"name", S("Everyone")}});
    Ref<NSString> all = addRecord("group", {{"name", S("All")}, {"roles", role}});
    Q3Matrix* users = matrix("user");
    ASSERT_EQ(users->numberOfRows(), 1);
    users->beginTransaction();
    users->setValue_inRow_column(all, 0, NSSTR("groups"));
    EXPECT_TRUE(users->commitTransaction_(false).ok());
    Ref<NSString> acme = addRecord("customer", {{"name", S("Acme")}, {"city", S("Brno")}});
    addRecord("order", {{"number", S("2")}, {"customer", S(acme->stdString() + " gone")}});
    addRecord("order", {{"number", S("1")}, {"note", S("say \"hi\"")}});
    // Read back as a fresh start sorts them.
    ASSERT_TRUE(openWorkspace(kConfiguration));
    ASSERT_TRUE(Q3ActionCSVExport::writeMatrix_toPath(matrix("order"), NSSTR("export/a.csv")));
    workspace = nullptr;
    // As this program's end would: the pairs are given up for the tool.
    ASSERT_TRUE(LXContainer::closeAll().ok());
    std::string out;
    ASSERT_EQ(admin("export . order", "admin pw", &out), 0) << readFile("err.txt");
    EXPECT_EQ(out, readFile("export/a.csv"));
    EXPECT_NE(out.find("\"say \"\"hi\"\"\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"Acme; Brno; NULL; NULL\""), std::string::npos) << out;
}

} // namespace

#endif
