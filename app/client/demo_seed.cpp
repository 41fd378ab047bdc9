// qel-demo-seed DIR CONFIG: makes the demonstration installation of
// ./run-demo in DIR: the relay's folder and two users' working directories,
// "admin" (the demonstration administrator) and "bob" (a sales clerk), both
// with the configuration CONFIG, the relay host 127.0.0.1, their own user
// key and the same seeded records (roles, groups, users, contacts, orders,
// messages, a draft form), and the secure protocol's files: the pool's
// authority with the administrator, each user's certificate in their key
// and record, the relay's certificate for 127.0.0.1 in the relay's folder.
// Prints the two user ids and passwords.
#include "actions/Q3ActionUserKeyGenerator.h"
#include "app/Q3StartUp.h"
#include "foundation/Functions.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableDictionary.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "workspace/Q3PoolKeys.h"
#include "workspace/Q3Workspace.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The three parts repeat fields of the user records. For Bob, seedRecords stores firstName "Bob",
// lastName "Baker", orgUnit "Sales" and company "Acme", so a change to one must be made in the
// other.
constexpr const char* kAdminId = "Demo Admin/Demo/Admin";
constexpr const char* kAdminPassword = "admin";
constexpr const char* kBobId = "Bob Baker/Sales/Acme";
constexpr const char* kBobPassword = "bob";

using Fields = std::vector<std::pair<std::string, Ref<NSObject>>>;

// Wraps plain text as an object, so that it fits the value side of Fields; numbers such as
// quantities and field orders are stored as text in this way too.
Ref<NSObject> text(const std::string& value) {
    return Ref<NSObject>(NSString::stringWithStdString(value));
}

// A moment that keeps the present time of day. A day counts as 86,400 seconds and a negative
// number lies in the past: 2 gives now plus 172,800 seconds, -20 gives twenty days ago.
Ref<NSObject> daysFromNow(double days) {
    return Ref<NSObject>(NSDate::date()->addTimeInterval(days * 86400.0));
}

// A day for a date-only field: local midnight, as the date picker stores it.
Ref<NSObject> dayFromNow(double days) {
    // The shift comes first and the clock fields are cleared after it, so the calendar day is that
    // of the shifted moment: at 15:20, a shift of 3 gives 00:00 three days on.
    SystemTime t = NSDate::date()->addTimeInterval(days * 86400.0)->systemTime();
    t.hour = t.minute = t.second = t.milliseconds = 0;
    return Ref<NSObject>(NSDate::alloc()->initWithSystemTime(t));
}

// Gives an empty string when there is no record or when it has no id text, so callers need no null
// check.
std::string idOf(NSDictionary* record) {
    auto* id = record ? as<NSString>(record->objectForKey(NSSTR("__recordId"))) : nullptr;
    return id ? id->UTF8String() : "";
}

// Appends one record to the sheet, committed without synchronisation (both
// installations get the same files, so nobody needs a delta); its id.
// A demonstration that cannot be written is no demonstration: stop.
void mustStore(const Status& stored) {
    // std::exit ends the program from any depth without returning through the callers, so add and
    // set need not pass a failed commit upwards. What was written to DIR before stays there.
    if (stored.ok()) return;
    std::fprintf(stderr, "qel-demo-seed: %s\n", stored.message().c_str());
    std::exit(1);
}

// Returns the new record's id, which the caller puts into later records that refer to this one. A
// missing sheet is reported but does not stop the seeding: the caller gets an empty id and goes
// on.
std::string add(Q3Workspace* workspace, const char* sheetName, const Fields& fields) {
    Q3Sheet* sheet = workspace->sheetNamed(sheetName);
    if (!sheet || !sheet->matrix()) {
        std::fprintf(stderr, "qel-demo-seed: no sheet '%s'\n", sheetName);
        return "";
    }
    Q3Matrix* matrix = sheet->matrix();
    // Rows count from 0, so the number of rows is the index just past the last one. Setting fields
    // there makes the new record: with 3 rows present, the values go to row 3.
    int row = matrix->numberOfRows();
    matrix->beginTransaction();
    for (const auto& [field, value] : fields)
        matrix->setValue_inRow_column(value, row, NSString::stringWithStdString(field));
    // Read inside the transaction, while row is still known to be the new record's place. This
    // relies on the record having its id as soon as its fields are set.
    std::string id = idOf(matrix->objectInRow(row));
    mustStore(matrix->commitTransaction_(false));
    return id;
}

// Changes one text field of an existing record in a transaction of its own. The sheet must exist
// and hold the id, as neither is checked here; the one call is for the administrator, whose sheet
// and record main has checked.
void set(Q3Workspace* workspace, const char* sheetName, const std::string& id, const char* field,
         const std::string& value) {
    Q3Matrix* matrix = workspace->sheetNamed(sheetName)->matrix();
    int row = matrix->rowForRecordId(NSString::stringWithStdString(id));
    matrix->beginTransaction();
    matrix->setValue_inRow_column(text(value), row, NSString::stringWithUTF8String(field));
    mustStore(matrix->commitTransaction_(false));
}

// Used twice for the administrator, first without extras and later with his credentials, and once
// for Bob. A relative path is resolved against the current directory, which main sets to the
// administrator's folder.
bool writeKey(const fs::path& path, const char* userId, const std::string& uniqueId,
              const char* password, NSDictionary* extras = nullptr) {
    return Q3ActionUserKeyGenerator::writeKeyFileAtPath_userId_uniqueId_password_extras(
        NSString::stringWithStdString(path.string()), NSString::stringWithUTF8String(userId),
        NSString::stringWithStdString(uniqueId), NSString::stringWithUTF8String(password), extras);
}

// The pool's authority in the administrator's folder, both users' key pairs
// and certificates (in their keys and records) and the relay's files: the
// demo speaks the secure protocol. The credentials go into *admin, *bob.
bool makePoolKeys(Q3Workspace* workspace, const std::string& adminId, const std::string& bobId,
                  const std::string& carolId, const fs::path& relayDir, NSMutableDictionary* admin,
                  NSMutableDictionary* bob) {
    // The authority comes first because the certificates below are issued by it. The calls that
    // issue users run whatever came before, and their results are merged into made; recording the
    // certificates and issuing the relay's files are skipped once made has failed.
    Status made = Q3PoolKeys::createAuthority("", "Acme");
    made.update(Q3PoolKeys::issueUser("", NSString::stringWithStdString(adminId), admin));
    made.update(Q3PoolKeys::issueUser("", NSString::stringWithStdString(bobId), bob));
    // Carol has no folder in the demo; her certificate seals what waits for her.
    Ref<NSMutableDictionary> carol = NSMutableDictionary::dictionary();
    made.update(Q3PoolKeys::issueUser("", NSString::stringWithStdString(carolId), carol));
    // Each certificate goes into its owner's user record, so all three ids must already be in the
    // user sheet. carol.get() gives the third pair the same type as the others, which a braced
    // list in a range-for needs.
    for (auto [id, credentials] :
         {std::pair{&adminId, admin}, std::pair{&bobId, bob}, std::pair{&carolId, carol.get()}})
        if (made)
            made = Q3PoolKeys::recordCertificate(
                workspace, NSString::stringWithStdString(*id),
                as<NSString>(credentials->objectForKey(NSSTR("Certificate"))), false);
    if (made) made = Q3PoolKeys::issueRelay("", "127.0.0.1", relayDir.string());
    // Only reports the failure; the false result returned below makes main stop before it writes
    // the final keys or copies any data to Bob's folder.
    if (!made) std::fprintf(stderr, "qel-demo-seed: %s\n", made.message().c_str());
    // Bob's key was issued by the administrator.
    bob->setObject_forKey(NSString::stringWithStdString(adminId), NSSTR("Issuer"));
    return made.ok();
}

void makeInstallation(const fs::path& dir, const fs::path& config) {
    // Parent folders are made as needed and folders that exist are left alone, so this can be
    // repeated on a partly made installation.
    for (const char* sub : {"conf", "data/init", "userkey", "export", "layout", "tmp", "fonts"})
        fs::create_directories(dir / sub);
    // Whatever CONFIG is called, the copy is named cro.qel, the name under which main opens the
    // workspace.
    fs::copy_file(config, dir / "conf" / "cro.qel", fs::copy_options::overwrite_existing);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file.
    std::ofstream(dir / "transceiver.txt") << "127.0.0.1\n";
}

// Records refer to each other by id, and an id exists only once its record has been added. Hence
// the order: roles, then groups, then users, then contacts, then the orders that point to
// contacts. A field with several references holds the ids in one text, separated by spaces.
void seedRecords(Q3Workspace* w, const std::string& adminId) {
    std::string admin = add(w, "role", {{"name", text("admin")}});
    std::string sales = add(w, "role", {{"name", text("sales")}});
    std::string staff = add(w, "role", {{"name", text("staff")}});
    // The Admins group carries all three roles, while Designers has admin alone, Sales has sales
    // and staff, and All has staff.
    std::string admins = add(
        w, "group", {{"name", text("Admins")}, {"roles", text(admin + " " + sales + " " + staff)}});
    add(w, "group", {{"name", text("Designers")}, {"roles", text(admin)}});
    std::string salesGroup =
        add(w, "group", {{"name", text("Sales")}, {"roles", text(sales + " " + staff)}});
    std::string all = add(w, "group", {{"name", text("All")}, {"roles", text(staff)}});
    set(w, "user", adminId, "groups", admins + " " + all);

    // The groups field holds record ids, but role holds a plain word and not the id of one of the
    // role records made above. main later finds this record by its first name.
    std::string bob = add(w, "user",
                          {{"firstName", text("Bob")},
                           {"lastName", text("Baker")},
                           {"orgUnit", text("Sales")},
                           {"company", text("Acme")},
                           {"role", text("editor")},
                           {"groups", text(salesGroup + " " + all)}});
    // Carol gets the same groups as Bob but the role "author". She owns some of the contacts, so
    // that not all records belong to the two users who have a folder.
    std::string carol = add(w, "user",
                            {{"firstName", text("Carol")},
                             {"lastName", text("Clark")},
                             {"orgUnit", text("Sales")},
                             {"company", text("Acme")},
                             {"role", text("author")},
                             {"groups", text(salesGroup + " " + all)}});

    // Times are relative to the moment of seeding, so the demonstration looks current whenever it
    // is made. A negative meetingInDays is a meeting already held.
    struct Contact {
        const char* name;
        const char* company;
        const char* status;
        double bornYearsAgo, meetingInDays;
        int owner; // 0 admin, 1 bob, 2 carol
    };
    // The position in this table matters: orders name their contact by its index here. Append new
    // contacts at the end, or the orders below will point to others.
    const Contact contacts[] = {
        {"Anna Novak", "Baltic Timber", "open", 34, 2, 1},
        {"Ben Ortiz", "Ortiz & Sons", "busy", 51, 5, 1},
        {"Clara Weiss", "Weiss Optics", "closed", 45, -20, 0},
        {"David Kim", "Kim Logistics", "open", 29, 9, 2},
        {"Eva Horak", "Horak Bakery", "open", 38, 1, 1},
        {"Felix Brandt", "Brandt Motors", "busy", 62, 14, 0},
        {"Greta Lind", "Lind Design", "open", 27, 3, 2},
        {"Hugo Martin", "Martin Wines", "closed", 55, -5, 1},
        {"Ines Costa", "Costa Travel", "open", 41, 21, 0},
        {"Jonas Berg", "Berg Steel", "busy", 48, 7, 1},
        {"Karla Dvorak", "Dvorak Print", "open", 33, 12, 2},
        {"Lukas Meier", "Meier Foods", "open", 36, 4, 1},
    };
    // Indexed by Contact::owner, so the order must stay administrator, Bob, Carol.
    const std::string owners[] = {adminId, bob, carol};
    // Filled in table order, which lets an order's contact number serve as the index.
    std::vector<std::string> contactIds;
    // The fields are built before push_back runs, so size() is the number of contacts already
    // stored: the first gets L-1000 and a phone ending in 0110, the twelfth L-1011 and 0121. The
    // team is the owner and the next in owners, wrapping round: for Carol, (2 + 1) % 3 = 0 adds
    // the administrator. Born 34 years ago is 34 * 365.25 = 12,418.5 days back, cut to midnight.
    // Carol's contacts are entered as created by the administrator.
    for (const Contact& c : contacts)
        contactIds.push_back(
            add(w, "contacts",
                {{"name", text(c.name)},
                 {"company", text(c.company)},
                 {"notes", text(std::string("Met at the spring fair.\rPrefers e-mail."))},
                 {"born", dayFromNow(-365.25 * c.bornYearsAgo)},
                 {"meeting", daysFromNow(c.meetingInDays)},
                 {"status", text(c.status)},
                 {"owner", text(owners[c.owner])},
                 {"team", text(owners[c.owner] + " " + owners[(c.owner + 1) % 3])},
                 {"phone", text("+420 555 01" + std::to_string(10 + contactIds.size()))},
                 {"legacyId", text("L-" + std::to_string(1000 + contactIds.size()))},
                 {"__creator", text(c.owner == 1 ? kBobId : kAdminId)}}));

    // contact is an index into contactIds, not a record id, and must stay within 0 to 11 for the
    // twelve contacts, since the lookup below does not check it. A negative dueInDays is a date
    // gone by.
    struct Order {
        const char* product;
        const char* quantity;
        double dueInDays;
        int contact;
        const char* state;
        bool byBob;
    };
    // Each contact has at least one order; contacts 0 and 2 have two, so that a list of orders by
    // contact shows more than one entry.
    const Order orders[] = {
        {"Oak planks", "40", 3, 0, "new", true},
        {"Gear box", "2", 12, 1, "shipped", true},
        {"Lens set", "10", -30, 2, "paid", false},
        {"Pallets", "120", 8, 3, "new", false},
        {"Flour mill", "1", 25, 4, "new", true},
        {"Brake pads", "16", -3, 5, "shipped", false},
        {"Poster print", "500", 45, 6, "new", false},
        {"Wine crates", "30", -60, 7, "paid", true},
        {"Tour booklet", "200", 15, 8, "new", false},
        {"Steel beams", "12", 5, 9, "shipped", true},
        {"Business cards", "1000", 2, 10, "new", false},
        {"Cold storage", "1", 90, 11, "new", true},
        {"Oak veneer", "25", 20, 0, "new", true},
        {"Spare lenses", "4", 1, 2, "shipped", false},
    };
    // The contact's index is turned into its record id here. Only the two users with a folder
    // appear as creators.
    for (const Order& o : orders)
        add(w, "orders",
            {{"product", text(o.product)},
             {"quantity", text(o.quantity)},
             {"due", dayFromNow(o.dueInDays)},
             {"contact", text(contactIds[static_cast<size_t>(o.contact)])},
             {"state", text(o.state)},
             {"notes", text("")},
             {"__creator", text(o.byBob ? kBobId : kAdminId)}});

    // whom takes the addressee's record id, while __creator takes the identifier text with
    // slashes; the two forms are not interchangeable.
    add(w, "message",
        {{"whom", text(bob)},
         {"message", text("Welcome to QEL, Bob. Your contacts are in the first tab.")},
         {"status", text("read")},
         {"__creator", text(kAdminId)}});
    // The answer in the other direction. The Baltic Timber order it speaks of is among those above
    // entered as created by Bob for contact 0.
    add(w, "message",
        {{"whom", text(adminId)},
         {"message", text("Thanks! I added the Baltic Timber order.")},
         {"status", text("read")},
         {"__creator", text(kBobId)}});

    // readers, updaters and removers hold role ids, not group or user ids: staff may read, sales
    // update and admin remove. The id returned ties the field records below to this form.
    std::string form = add(w, "form",
                           {{"name", text("visits")},
                            {"label", text("Customer visits")},
                            {"source", text("")},
                            {"status", text("draft")},
                            {"readers", text(staff)},
                            {"updaters", text(sales)},
                            {"removers", text(admin)}});
    // Each field of the form is a record of its own that points back to the form by id. Its place
    // is given by the order text, counted from 1.
    add(w, "formfield",
        {{"form", text(form)},
         {"order", text("1")},
         {"name", text("visitor")},
         {"label", text("Visitor")},
         {"type", text("string")},
         {"location", text("table")},
         {"required", text("yes")}});
    add(w, "formfield",
        {{"form", text(form)},
         {"order", text("2")},
         {"name", text("day")},
         {"label", text("Day")},
         {"type", text("datepicker")},
         {"location", text("form")},
         {"required", text("no")}});
    // The other kinds, so that trying the form shows one field of each.
    add(w, "formfield",
        {{"form", text(form)},
         {"order", text("3")},
         {"name", text("purpose")},
         {"label", text("Purpose")},
         {"type", text("enumeration")},
         {"location", text("table")},
         {"required", text("yes")},
         {"default", text("sale")},
         {"parameters", text("sale, support, training")}});
    // The parameters name a sheet and, after the colon, the field in it: here the name field of
    // the contacts sheet seeded above.
    add(w, "formfield",
        {{"form", text(form)},
         {"order", text("4")},
         {"name", text("contact")},
         {"label", text("Customer")},
         {"type", text("reference")},
         {"location", text("table")},
         {"required", text("no")},
         {"parameters", text("contacts:name")},
         {"tooltip", text("The contact who was visited")}});
    // Two fields of the user sheet follow the colon, separated by a space.
    add(w, "formfield",
        {{"form", text(form)},
         {"order", text("5")},
         {"name", text("team")},
         {"label", text("Visited by")},
         {"type", text("multireference")},
         {"location", text("form")},
         {"required", text("no")},
         {"parameters", text("user:firstName lastName")}});
    add(w, "formfield",
        {{"form", text(form)},
         {"order", text("6")},
         {"name", text("notes")},
         {"label", text("Notes")},
         {"type", text("multiline")},
         {"location", text("form")},
         {"required", text("no")}});
}

} // namespace

// Builds the administrator's installation completely, with its records and keys, and then derives
// Bob's from it. Ends with 2 for wrong arguments, 1 when a step reports failure and 0 when both
// installations are made.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qel-demo-seed DIR CONFIG\n");
        return 2;
    }
    // Declared before the workspace and the dictionaries, so it is destroyed after them.
    Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
    // Both paths are made absolute before the current directory changes below; a relative DIR or
    // CONFIG would otherwise be looked up inside the administrator's folder.
    fs::path root = fs::absolute(argv[1]);
    fs::path config = fs::absolute(argv[2]);
    fs::path adminDir = root / "admin", bobDir = root / "bob";
    // Checked before anything is created, so an existing demonstration is left untouched.
    if (fs::exists(adminDir / "data" / "user.qci")) {
        std::fprintf(stderr, "qel-demo-seed: %s holds a demo already\n", root.c_str());
        return 1;
    }
    fs::create_directories(root / "relay");
    makeInstallation(adminDir, config);
    makeInstallation(bobDir, config);

    // The demonstration administrator's key: the first start of a workspace
    // with an empty user sheet makes his record and rewrites the key with it.
    fs::current_path(adminDir);
    // The record's id is not known before the workspace has started, so the key carries "pending"
    // for now. It is written again below with the real id and the certificate.
    if (!writeKey("userkey/admin.quk", kAdminId, "pending", kAdminPassword)) return 1;
    Ref<NSMutableDictionary> info =
        Q3StartUp::readUserKey(NSString::stringWithUTF8String("userkey/admin.quk"));
    // The relative path works because the current directory is now the administrator's folder.
    Ref<Q3Workspace> workspace = Q3Workspace::workspaceWithFile_userInfo(
        NSString::stringWithUTF8String("conf/cro.qel"), info);
    Q3Sheet* users = workspace->sheetNamed("user");
    // Exactly one row is expected, the administrator's. None means he was not made, and more would
    // leave it open which record is his.
    if (!users || users->matrix()->numberOfRows() != 1) {
        std::fprintf(stderr, "qel-demo-seed: the administrator was not made\n");
        return 1;
    }
    // Must be read before seedRecords adds Bob and Carol, while row 0 is the only row.
    std::string adminId = idOf(users->matrix()->objectInRow(0));
    seedRecords(workspace, adminId);

    // seedRecords returns no ids, so the two users are found again by first name. Were a name to
    // occur twice, the last row would win.
    std::string bobId, carolId;
    Q3Matrix* matrix = users->matrix();
    for (int row = 0; row < matrix->numberOfRows(); ++row) {
        auto* first = as<NSString>(matrix->valueInRow_column(row, NSSTR("firstName")));
        if (first && std::string(first->UTF8String()) == "Bob")
            bobId = idOf(matrix->objectInRow(row));
        if (first && std::string(first->UTF8String()) == "Carol")
            carolId = idOf(matrix->objectInRow(row));
    }
    // makePoolKeys fills these with the users' credentials, and writeKey then stores them in the
    // key files as extras.
    Ref<NSMutableDictionary> adminKeys = NSMutableDictionary::dictionary();
    Ref<NSMutableDictionary> bobKeys = NSMutableDictionary::dictionary();
    if (!makePoolKeys(workspace, adminId, bobId, carolId, root / "relay", adminKeys, bobKeys))
        return 1;
    // The first path is relative to the administrator's folder, the second absolute. If the first
    // key cannot be written, the second is not tried.
    if (!writeKey("userkey/admin.quk", kAdminId, adminId, kAdminPassword, adminKeys) ||
        !writeKey(bobDir / "userkey" / "bob.quk", kBobId, bobId, kBobPassword, bobKeys))
        return 1;
    // Let go before the copy below, so that this function no longer holds the workspace while its
    // data files are read.
    workspace = nullptr;

    // Bob's installation starts from the same records; seen marks and the
    // outgoing queue are each user's own.
    for (const auto& entry : fs::directory_iterator(adminDir / "data")) {
        std::string name = entry.path().filename().string();
        // rfind with position 0 can match only at the start, so this tests for a prefix: "_seen_x"
        // is left out, "my_seen_x" would be copied. Subfolders are left out as well.
        if (!entry.is_regular_file() || name.rfind("_seen_", 0) == 0 ||
            name.rfind("_deltas_", 0) == 0)
            continue;
        fs::copy_file(entry.path(), bobDir / "data" / name, fs::copy_options::overwrite_existing);
    }
    // One user per line, id and password parted by a tab. Errors go to standard error, so this
    // output can be read by a script.
    std::printf("%s\t%s\n%s\t%s\n", kAdminId, kAdminPassword, kBobId, kBobPassword);
    return 0;
}
