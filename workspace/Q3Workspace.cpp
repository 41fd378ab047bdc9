/*
 * Starts a workspace and then serves it: it reads the configuration, builds the sheets, loads
 * their records, and answers questions about users, rights and seen marks. The start runs in a
 * fixed order, since released forms come from a loaded sheet and the first user needs the group
 * ids. Rights are worked out from the "user", "group" and "role" sheets at each question, so a
 * changed record counts at the next one. Incoming changes are checked against those rights,
 * applied to the source sheet, and reported back as done, parked or refused.
 */
#include "workspace/Q3Workspace.h"

#include "foundation/FileIO.h"
#include "foundation/Functions.h"
#include "foundation/InstallationPath.h"
#include "foundation/NSArchiver.h"
#include "foundation/NSAutoreleasePool.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSDate.h"
#include "foundation/NSFileManager.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableData.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSMutableString.h"
#include "foundation/NSNumber.h"
#include "foundation/NSUnarchiver.h"
#include "foundation/Settings.h"
#include "foundation/TextValues.h"
#include "foundation/WorkerPool.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sheets/Q3Tombstones.h"
#include "store/LXContainer.h"
#include "sync/LXDelta.h"
#include "sync/LXUser.h"
#include "ui/NSAlert.h"
#include "ui/NSApplication.h"
#include "ui/NSWindow.h"
#include "workspace/LXListParser.h"
#include "workspace/Q3IncomingRights.h"
#include "workspace/Q3SheetSelection.h"
#include "workspace/Q3UserKey.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>

QEL_DEFINE_CLASS(Q3Workspace, QEL_METHOD("menuFileQuit:", &Q3Workspace::menuFileQuit)
                                  QEL_METHOD("menuIMCompose:", &Q3Workspace::menuIMCompose)
                                      QEL_METHOD("processDelta:", &Q3Workspace::processDelta)
                                          QEL_METHOD("runDataServer", &Q3Workspace::runDataServer))

namespace {

constexpr const char* kCompiledPath = "conf/conf.qel";
constexpr const char* kAdminKeyPath = "userkey/admin.quk";

// The text helpers under the names this file reads with; textOf is the
// text printf gives a value, "(null)" when absent.
std::string textOf(NSObject* value) {
    return TextValues::descriptionOf(value);
}
constexpr auto stringIn = &TextValues::textIn;
constexpr auto isWord = &TextValues::isText;

// The user id "First Last/Unit/Company" in its four parts; missing parts
// stay absent so they match nothing.
struct UserIdParts {
    Ref<NSString> firstName, lastName, orgUnit, company;
};

// "Ann Lee/Sales/Acme" gives Ann, Lee, Sales and Acme. With fewer than three pieces between
// slashes nothing is filled in, not even the name. A third word in the name or a fourth piece is
// ignored, and a single-word name leaves lastName absent.
UserIdParts splitUserId(NSString* userId) {
    UserIdParts parts;
    if (!userId) return parts;
    Ref<NSMutableArray> pieces = userId->componentsSeparatedByString(NSSTR("/"));
    if (pieces->count() < 3) return parts;
    Ref<NSMutableArray> names = as<NSString>(pieces->objectAtIndex(0))->split();
    if (names->count() >= 1) parts.firstName = as<NSString>(names->objectAtIndex(0));
    if (names->count() >= 2) parts.lastName = as<NSString>(names->objectAtIndex(1));
    parts.orgUnit = as<NSString>(pieces->objectAtIndex(1));
    parts.company = as<NSString>(pieces->objectAtIndex(2));
    return parts;
}

// Text from a peer fit for a log line or a reason.
std::string printable(NSString* text) {
    return text ? LoggableText(text->view(), 64) : std::string("(null)");
}

// Looks for the keyword alone, whatever follows it. buildSheets uses this to tell a list that
// lacks a name from one whose name was refused, so that one problem is not reported twice.
bool hasNameEntry(NSArray* sheetList) {
    for (NSObject* item : *sheetList)
        if (auto* entry = as<NSArray>(item); entry && entry->count() > 0)
            if (isWord(entry->objectAtIndex(0), "name")) return true;
    return false;
}

// Two absent values do not count as equal, so a user record with an empty column cannot match an
// id that lacks the same part.
bool equalValue(NSObject* value, NSString* expected) {
    return value && expected && value->isEqual(expected);
}

} // namespace

Ref<Q3Workspace> Q3Workspace::workspaceWithFile_userInfo(NSString* path, NSDictionary* userInfo) {
    return alloc()->initWithFile_userInfo(path, userInfo);
}

Ref<Q3Workspace> Q3Workspace::workspaceWithFile_userInfo_only(NSString* path,
                                                              NSDictionary* userInfo,
                                                              const std::set<std::string>& names) {
    return workspaceWithFile_userInfo_only(path, userInfo, names, Prepared());
}

Ref<Q3Workspace> Q3Workspace::workspaceWithFile_userInfo_only(NSString* path,
                                                              NSDictionary* userInfo,
                                                              const std::set<std::string>& names,
                                                              Prepared prepared) {
    // The members are set between alloc and init because initWithFile_userInfo does the whole
    // start and reads them on the way. Setting them on the finished workspace would come too late.
    Ref<Q3Workspace> workspace = alloc();
    workspace->onlySome_ = true;
    workspace->onlyNames_ = names;
    workspace->prepared_ = std::move(prepared);
    return workspace->initWithFile_userInfo(path, userInfo);
}

Ref<Q3Workspace> Q3Workspace::workspaceWithFile_userInfo_loadingLater(NSString* path,
                                                                      NSDictionary* userInfo) {
    Ref<Q3Workspace> workspace = alloc();
    // This too has to be set before init, which loads only the sheets its own steps need while the
    // flag is on and clears it at the end.
    workspace->loadingLater_ = true;
    return workspace->initWithFile_userInfo(path, userInfo);
}

Ref<Q3Workspace> Q3Workspace::initWithFile_userInfo(NSString* path, NSDictionary* userInfo) {
    path_ = path ? path : NSSTR("conf/cro.qel");
    // Without the folder no container of a sheet could store anything.
    NSFileManager::defaultManager()->createDirectoryAtPath(NSSTR("data"));
    containerForSeen_ = LXContainer::containerWithName(NSSTR("_seen_"));
    // Its own container, read by nothing else until setsForSeen; a start
    // told to load on one thread reads them when they are asked for.
    if (prepared_.seenMarks && containerForSeen_ && WorkerPool::shared().parallelism() > 1)
        seenAhead_ = std::async(std::launch::async, [seen = containerForSeen_] {
            // The other thread gets a pool of its own for what the query autoreleases. The result
            // outlives it because the future holds a counted reference.
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            return seen->query(NSMutableDictionary::classObject());
        });
    tombstones_ = Q3Tombstones::tombstonesWithName(NSSTR("_tombstones_"));
    // The same sheets are kept twice: the dictionary answers lookups by name, the array keeps the
    // display order and is what the loading passes walk.
    sheets_ = NSMutableDictionary::dictionary();
    listOfSheets_ = NSMutableArray::array();
    // The bootstrap writes the new record id into the caller's user info.
    if (auto* mutableInfo = as<NSMutableDictionary>(userInfo))
        userInfo_ = mutableInfo;
    else if (userInfo)
        userInfo_ =
            Ref<NSMutableDictionary>(as<NSMutableDictionary>(userInfo->mutableCopy().get()));
    adminGroupIds_ = NSMutableArray::array();
    allGroupIds_ = NSMutableArray::array();

    Ref<NSArray> topLevel;
    // A failed read does not stop the start. With no top-level list no sheet is built, the steps
    // below find nothing to work on, and hasConfiguration_ tells the caller.
    hasConfiguration_ = readConfiguration(&topLevel);
    topLevel_ = topLevel;
    // A command's few sheets are read side by side, then each takes its
    // records in display order, as a start that loads one by one leaves
    // them.
    loadingTogether_ = onlySome_ && !loadingLater_;
    if (topLevel) buildSheets(topLevel);
    if (loadingTogether_) {
        // Cleared before any record is read, so the flag covers the building of the sheets and
        // nothing after it.
        loadingTogether_ = false;
        readStoredRecords();
        loadRemainingSheets();
    }
    // Waits until every list is built, because a field may refer to a sheet that stands further
    // down in the configuration.
    checkReferences();
    // What the steps below read: the forms, the groups, the users.
    if (loadingLater_)
        loadSheetsFor(sheetNamed("form") ? std::set<std::string>{"form"} : std::set<std::string>{});
    renderReleasedForms();
    // Must come before the bootstrap, which puts the ids gathered here into the first user's
    // groups field.
    collectGroupIds();
    bootstrapFirstUser();
    // Sheets made later (a form tried out) load at once.
    loadingLater_ = false;
    return Ref<Q3Workspace>(this);
}

void Q3Workspace::loadSheetsFor(const std::set<std::string>& names) {
    // The selection adds "user", "group" and "role" by itself, so even an empty set of names loads
    // these three. A name that no configured sheet carries selects every sheet.
    Q3SheetSelection selection(topLevel_, names);
    // Views share their source's records and each sorts them when loaded:
    // every sheet over the same records loads in this one pass, in order.
    std::set<std::string> sources;
    // The first pass only gathers the sources behind the chosen sheets; the second loads. If two
    // sheets have the same primary source and one of them is asked for, both load in the second
    // pass, in display order.
    for (NSObject* item : *listOfSheets_) {
        auto* sheet = as<Q3Sheet>(item);
        if (sheet->name() && selection.includesName(sheet->name()->stdString()) &&
            sheet->primarySourceName())
            sources.insert(sheet->primarySourceName()->stdString());
    }
    for (NSObject* item : *listOfSheets_) {
        auto* sheet = as<Q3Sheet>(item);
        // Sheets that have their records are passed over, so asking again for the same names does
        // no further loading.
        if (!sheet->recordsPending()) continue;
        NSString* source = sheet->primarySourceName();
        if ((sheet->name() && selection.includesName(sheet->name()->stdString())) ||
            (source && sources.count(source->stdString())))
            sheet->loadRecords();
    }
}

// Fills the matrices that own stored records, one per container, before any sheet takes its
// records. The sheets themselves are served afterwards by loadRemainingSheets, which can then go
// through them in order without waiting for each read in turn.
void Q3Workspace::readStoredRecords() {
    std::vector<Q3Matrix*> matrices;
    for (NSObject* item : *listOfSheets_) {
        auto* sheet = as<Q3Sheet>(item);
        Q3Matrix* matrix = sheet->recordsPending() ? sheet->waitingMatrix() : nullptr;
        // A view reads nothing of its own; a container is read once.
        if (!matrix || matrix->source() || matrix->isLoaded() || !matrix->container()) continue;
        if (std::any_of(matrices.begin(), matrices.end(),
                        [&](Q3Matrix* other) { return other->container() == matrix->container(); }))
            continue;
        matrices.push_back(matrix);
    }
    // Each load shares the worker threads with the others; a start told to
    // load on one thread reads them one after the other here.
    const size_t here = WorkerPool::shared().parallelism() > 1
                            ? std::min<size_t>(1, matrices.size())
                            : matrices.size();
    // With five matrices and several worker threads, here is 1: four loads start on other threads
    // and one stays on this thread. With a single worker thread here is 5 and no thread is
    // started. With no matrices it is 0 and both loops do nothing.
    std::vector<std::future<void>> others;
    for (size_t i = here; i < matrices.size(); ++i)
        others.push_back(std::async(std::launch::async, [matrix = matrices[i]] {
            Ref<NSAutoreleasePool> pool = NSAutoreleasePool::alloc();
            matrix->load();
        }));
    // This thread's own share starts only after the others are under way, so they overlap. The
    // waits that follow keep the method from returning while a matrix is still being filled.
    for (size_t i = 0; i < here; ++i)
        matrices[i]->load();
    for (std::future<void>& other : others)
        other.wait();
}

// A null name loads nothing. Otherwise the sheets it builds on and those sharing its source load
// along with it, as loadSheetsFor decides.
void Q3Workspace::loadRecordsForSheetNamed(NSString* name) {
    if (name) loadSheetsFor({name->stdString()});
}

// Loads in display order and returns how many sheets were still waiting, so a second call in a row
// returns 0 once all of them have their records.
uint32_t Q3Workspace::loadRemainingSheets() {
    uint32_t loaded = 0;
    for (NSObject* item : *listOfSheets_) {
        auto* sheet = as<Q3Sheet>(item);
        if (!sheet->recordsPending()) continue;
        sheet->loadRecords();
        ++loaded;
    }
    return loaded;
}

bool Q3Workspace::hasSheetsToLoad() const {
    for (NSObject* item : *listOfSheets_)
        if (as<Q3Sheet>(item)->recordsPending()) return true;
    return false;
}

// ---- configuration ----

Ref<NSMutableData> Q3Workspace::compiledConfiguration(NSArray* parsed) {
    // The dictionary is archived even when parsed is null. It then has no "Workspace" entry, which
    // readConfiguration recognises as a form that holds no configuration.
    Ref<NSMutableDictionary> compiled = NSMutableDictionary::dictionary();
    if (parsed) compiled->setObject_forKey(parsed, NSSTR("Workspace"));
    Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(compiled);
    if (archive) archive->encryptWithKey(Settings::fileKey());
    return archive;
}

// Compares the enciphered bytes, so it depends on the same configuration giving the same archive
// and the same cipher text each time. The lengths are compared first because std::equal reads as
// many bytes from compiled as were read from the file.
bool Q3Workspace::compiledFileHolds(NSData* compiled) {
    std::vector<uint8_t> written;
    return compiled && FileIO::readFile(kCompiledPath, written) &&
           written.size() == compiled->length() &&
           std::equal(written.begin(), written.end(), compiled->bytes());
}

// A file that is missing or cannot be read counts as different and is written. A failed write is
// only logged, since the start already has the parsed lists in hand.
void Q3Workspace::writeCompiledFormOf(NSArray* parsed) {
    Ref<NSMutableData> archive = compiledConfiguration(parsed);
    // A start that only reads leaves the same compiled form alone.
    if (archive && !compiledFileHolds(archive) &&
        !archive->writeToFile_atomically(NSSTR(kCompiledPath), true))
        LogWarning("could not write %s", kCompiledPath);
}

bool Q3Workspace::readConfiguration(Ref<NSArray>* topLevel) {
    // The sources are tried in a fixed order: lists handed over by the caller, the text file, then
    // the compiled file. The compiled file is used only when the text file does not exist; a text
    // file that is there but cannot be read or parsed ends in false, not in an older compiled
    // configuration.
    NSFileManager* files = NSFileManager::defaultManager();
    if (prepared_.parsed) {
        // Read, parsed and compared by the start already.
        if (!prepared_.compiledIsCurrent) writeCompiledFormOf(prepared_.parsed);
        *topLevel = prepared_.parsed;
        return true;
    }
    if (files->fileExistsAtPath(path_)) {
        std::vector<uint8_t> bytes;
        if (!FileIO::readFile(path_->stdString(), bytes)) {
            // The text of errno is fetched as an argument, before the reporting method does any
            // work that could change it.
            configurationError_entry_problem(nullptr, nullptr, std::strerror(errno));
            return false;
        }
        Ref<NSString> text = NSString::stringWithStdString(std::string(bytes.begin(), bytes.end()));
        Ref<NSMutableArray> parsed = LXListParser::listParserWithString(text)->parse();
        if (!parsed)
            configurationError_entry_problem(nullptr, nullptr,
                                             "does not parse (unbalanced parentheses?)");
        // The compiled form follows the text at every start, even a broken
        // one (it then holds no "Workspace" entry).
        writeCompiledFormOf(parsed);
        *topLevel = Ref<NSArray>(parsed.get());
        // For a text that does not parse, *topLevel has been set to null and the result is false,
        // so the caller builds no sheets.
        return parsed != nullptr;
    }
    if (!files->fileExistsAtPath(NSSTR(kCompiledPath))) {
        configurationError_entry_problem(nullptr, nullptr, "missing (and no conf/conf.qel)");
        return false;
    }
    Ref<NSData> data = NSData::dataWithContentsOfFile(NSSTR(kCompiledPath));
    // Deciphering happens in place, hence the mutable copy of the data read.
    Ref<NSMutableData> bytes = Ref<NSMutableData>(as<NSMutableData>(data->mutableCopy().get()));
    Ref<NSObject> root;
    if (bytes) {
        bytes->decryptWithKey(Settings::fileKey());
        root = NSUnarchiver::unarchiveObjectWithData(bytes);
    }
    auto* list = as<NSArray>(as<NSDictionary>(root.get())
                                 ? as<NSDictionary>(root.get())->objectForStringKey("Workspace")
                                 : nullptr);
    // Several cases end here alike: bytes that do not unarchive, a root that is no dictionary, and
    // an archive without a "Workspace" entry, such as the one written for a text that did not
    // parse.
    if (!list) {
        // The line is put together here because configurationError_entry_problem would begin it
        // with path_, while the problem lies in the compiled file.
        std::string line = std::string(kCompiledPath) + ": does not decode";
        LogWarning("%s", line.c_str());
        configurationErrors_.push_back(line);
        return false;
    }
    *topLevel = list;
    return true;
}

// Puts a problem into one line, from the general to the particular: the file, then the sheet and
// the entry when given, then the problem. A missing sheet target reads like conf/cro.qel: sheet
// 'order': entry, the entry's text, and the problem. The line goes to the log and to
// configurationErrors_, and the start goes on.
void Q3Workspace::configurationError_entry_problem(NSString* sheetName, NSObject* entry,
                                                   const char* problem) {
    std::string line = path_ ? path_->stdString() : std::string("conf/cro.qel");
    if (sheetName) line += ": sheet '" + sheetName->stdString() + "'";
    if (entry) {
        line += ": entry " + LXListParser::textOfList(entry);
    }
    line += ": ";
    line += problem ? problem : "error";
    // Names from peers (released forms) may carry line breaks: one problem
    // stays one line.
    line = LoggableText(line, line.size());
    // Passed as an argument and not as the format, because names in the line may contain percent
    // signs.
    LogWarning("%s", line.c_str());
    configurationErrors_.push_back(std::move(line));
}

void Q3Workspace::buildSheets(NSArray* topLevel) {
    std::optional<Q3SheetSelection> selection;
    // Built only when a few sheets were asked for. Without a selection every list in the
    // configuration is built.
    if (onlySome_) selection.emplace(topLevel, onlyNames_);
    for (NSObject* element : *topLevel) {
        auto* list = as<NSArray>(element);
        if (!list) {
            configurationError_entry_problem(nullptr, element, "is not a sheet list");
            continue;
        }
        // A list that begins with the word "#" is left out without a message, which lets a
        // configuration carry remarks or switched-off sheets.
        if (list->count() > 0 && isWord(list->objectAtIndex(0), "#")) continue;
        // Asked before the sheet is made, so the lists left out cost nothing and report no
        // problems of their own.
        if (selection && !selection->includes(list)) continue;
        // The sheet receives this workspace while later lists are not built yet, so during its
        // init it cannot count on finding them by name.
        Ref<Q3Sheet> sheet = Q3Sheet::alloc()->initWithArray_workspace(list, this);
        if (!sheet || !sheet->name()) {
            // A refused name entry has said why already.
            if (!hasNameEntry(list))
                configurationError_entry_problem(nullptr, list, "sheet without a name entry");
            continue;
        }
        addSheet(sheet);
    }
}

// The sheet must have a name, since that is its key in the dictionary; both callers in this file
// check that first.
void Q3Workspace::addSheet(Q3Sheet* sheet) {
    // A later sheet of the same name replaces the earlier one here; both
    // stay in the display list.
    sheets_->setObject_forKey(sheet, sheet->name());
    listOfSheets_->addObject(sheet);
}

Q3Sheet* Q3Workspace::sheetNamed(const char* name) const {
    return name ? as<Q3Sheet>(sheets_->objectForStringKey(name)) : nullptr;
}

// Only reports: a field whose target is missing stays in its sheet. It runs before the released
// forms are rendered, so it covers the configured sheets. Every sheet of the display list is
// checked, including one whose name a later sheet has taken over.
void Q3Workspace::checkReferences() {
    for (NSObject* item : *listOfSheets_) {
        auto* sheet = as<Q3Sheet>(item);
        for (const Q3FieldDefinition& field : sheet->fieldDefinitions()) {
            NSString* target = field.referencedSheet();
            if (!target || sheets_->objectForKey(target)) continue;
            std::string problem = "reference to a missing sheet '" + textOf(target) + "'";
            configurationError_entry_problem(sheet->name(), field.positionalList(), problem.c_str());
        }
    }
}

void Q3Workspace::renderReleasedForms() {
    Q3Sheet* form = sheetNamed("form");
    Q3Matrix* matrix = form ? form->matrix() : nullptr;
    if (!matrix) return;
    matrix->load();
    // A rendered form may share and re-sort these records, so walk a copy
    // and ask each record's row when it is rendered.
    Ref<NSMutableArray> records = NSArray::arrayWithArray(matrix->allObjectsSorted());
    Ref<NSObject> renderer;
    for (NSObject* item : *records) {
        auto* record = as<NSDictionary>(item);
        if (!record || !isWord(record->objectForStringKey("status"), "released")) continue;
        // The renderer is made at the first released record and used for the rest. Without
        // released forms the class is not looked up at all, and its absence is not logged.
        if (!renderer) {
            Class* cls = ClassFromString(NSSTR("Q3ActionTestForm"));
            if (!cls || !cls->canAlloc()) {
                LogMessage("no form renderer: released forms are not shown");
                return;
            }
            renderer = cls->alloc()->init();
        }
        // The row can differ from the record's place in the copied list, because rendering an
        // earlier form may have sorted the records again. A negative row means the record is no
        // longer found, and it is skipped.
        int row = matrix->rowForObjectUnlocked(record);
        if (row < 0) continue;
        // The renderer is reached by class and selector name, so the result comes back untyped. It
        // counts only if it is a sheet with a name; anything else is logged and the next record is
        // tried.
        Ref<NSObject> result = renderer->performSelector_withObject_withObject(
            SelectorFromString(NSSTR("render::")), NSNumber::numberWithInt(row), matrix);
        auto* sheet = as<Q3Sheet>(result.get());
        if (!sheet || !sheet->name()) {
            LogWarning("released form %s could not be rendered",
                       textOf(record->objectForStringKey("name")).c_str());
            continue;
        }
        // A rendered form joins the configured sheets on equal terms, so sheetNamed finds it from
        // now on, even in place of a configured sheet with the same name.
        addSheet(sheet);
    }
}

// Sorts the group ids into two lists by fixed group names: "Admins" and "Designers" go into one,
// "All" into the other. Several records with the same name all contribute, other names are
// ignored, and without a "group" sheet both lists stay empty.
void Q3Workspace::collectGroupIds() {
    Q3Sheet* groups = sheetNamed("group");
    Q3Matrix* matrix = groups ? groups->matrix() : nullptr;
    if (!matrix) return;
    for (NSObject* item : *matrix->allObjectsSorted()) {
        auto* record = as<NSDictionary>(item);
        NSObject* name = record->objectForStringKey("name");
        NSObject* id = record->objectForStringKey("__recordId");
        if (!id) continue;
        if (isWord(name, "Admins") || isWord(name, "Designers"))
            adminGroupIds_->addObject(id);
        else if (isWord(name, "All"))
            allGroupIds_->addObject(id);
    }
}

// ---- first-user bootstrap ----

void Q3Workspace::bootstrapFirstUser() {
    Q3Sheet* users = sheetNamed("user");
    Q3Matrix* matrix = users ? users->matrix() : nullptr;
    // Only an empty "user" sheet gets a first user. As soon as one record exists this returns at
    // once, so later starts leave users and key file alone.
    if (!matrix || matrix->numberOfRows() != 0) return;
    NSString* userId = stringIn(userInfo_, "UserID");
    UserIdParts parts = splitUserId(userId);
    if (!parts.firstName || !parts.lastName || !parts.orgUnit || !parts.company) {
        LogWarning("user id '%s' is not of the form First Last/Unit/Company: no first user",
                   textOf(userId).c_str());
        return;
    }
    // An id such as "Ann Lee/Demo/Admin" makes the first user an administrator with the ids in
    // adminGroupIds_. Any other complete id gets those in allGroupIds_. Both words must match
    // exactly, including case.
    bool demo = parts.company->view() == "Admin" && parts.orgUnit->view() == "Demo";
    LogDebug("first admin: %s", demo ? "yes" : "no");

    // Row 0 stands for the record to be made, since the matrix is empty. When the branch below is
    // not taken, the record does not get its id from the key.
    int row = 0;
    NSString* uniqueId = stringIn(userInfo_, "UniqueID");
    if (!demo && uniqueId) {
        // Entering the record under the key's id keeps the matrix's index
        // keyed by the id the record carries.
        Ref<NSMutableDictionary> record = NSMutableDictionary::dictionary();
        record->setObject_forKey(uniqueId, NSSTR("__recordId"));
        row = matrix->rowForObject(record);
    }
    // The ids are joined with blanks, "g1 g2" for two groups, which is the form groupsOfUserRow
    // splits again. With no matching group the text is empty and the user starts without groups.
    Ref<NSMutableString> groupIds =
        (demo ? adminGroupIds_ : allGroupIds_)->componentsJoinedByString(NSSTR(" "));
    // The six values are written inside one transaction, so a failure shows up once, at the
    // commit, and not after each column.
    matrix->beginTransaction();
    matrix->setValue_inRow_column(parts.firstName, row, NSSTR("firstName"));
    matrix->setValue_inRow_column(parts.lastName, row, NSSTR("lastName"));
    matrix->setValue_inRow_column(parts.company, row, NSSTR("company"));
    matrix->setValue_inRow_column(parts.orgUnit, row, NSSTR("orgUnit"));
    matrix->setValue_inRow_column(NSSTR("manager"), row, NSSTR("role"));
    matrix->setValue_inRow_column(groupIds, row, NSSTR("groups"));
    if (Status stored = matrix->commitTransaction_(false); !stored.ok()) {
        // Without its record the user has no rights: the login refuses.
        LogWarning("first user not stored: %s", stored.message().c_str());
        return;
    }
    // Set only after the commit went through: 1 for the administrator, 2 for an ordinary first
    // user. The early returns above leave it as it was.
    bootstrapKind_ = demo ? 1 : 2;
    if (!demo) return;

    // The matrix had no rows before, so the record at index 0 is the one just made, and its id can
    // be read back.
    auto* first = as<NSDictionary>(matrix->allObjectsSorted()->objectAtIndex(0));
    auto* newId = as<NSString>(first ? first->objectForStringKey("__recordId") : nullptr);
    if (newId && userInfo_) {
        // The key has to carry the record's id, or the next start would come with an id that
        // belongs to no user record. The other kind of first user needs no such step when the
        // record was entered under the key's id.
        userInfo_->setObject_forKey(newId, NSSTR("UniqueID"));
        if (!rewriteAdminKey()) LogWarning("could not write %s", kAdminKeyPath);
    }
}

// Writes the whole user info, not just the changed id, and makes the folder first because the key
// file is created inside it.
bool Q3Workspace::rewriteAdminKey() {
    NSFileManager::defaultManager()->createDirectoryAtPath(NSSTR("userkey"));
    return Q3UserKey::writeUserKey_toFile(userInfo_, NSSTR(kAdminKeyPath));
}

// ---- small commands ----

void Q3Workspace::refreshSheetsExceptThisOne(Q3Sheet* sheet) {
    // allValues gives an array of its own, so a refresh that touches the dictionary does not
    // disturb this loop.
    Ref<NSMutableArray> all = sheets_->allValues();
    for (NSObject* item : *all) {
        auto* other = as<Q3Sheet>(item);
        if (other && other != sheet) other->refresh();
    }
}

void Q3Workspace::menuFileQuit(NSObject*) {
    NSApplication::sharedApplication()->terminate(nullptr);
}

void Q3Workspace::menuIMCompose(NSObject*) {
    Ref<NSWindow> window = NSWindow::alloc()->initWithContentRect_styleMask_backing_defer(
        MakeRect(80, 80, 360, 230), 1, 2, true);
    window->setTitle(NSSTR("New instant message"));
    window->makeKeyAndOrderFront(nullptr);
    // The array keeps a reference to each window, so that it does not depend on the local one,
    // which ends with this method.
    if (!composeWindows_) composeWindows_ = NSMutableArray::array();
    composeWindows_->addObject(window);
}

// ---- users and rights ----

Ref<NSString> Q3Workspace::currentUserId() {
    return stringIn(userInfo_, "UserID");
}

Ref<NSString> Q3Workspace::currentUserUniqueId() {
    // Has the same shape as the entries of allUsersWithUniqueID, for example "Ann
    // Lee/Sales/Acme-17", so the two can be compared as text. An absent part appears as "(null)".
    return NSString::stringWithFormat("%s-%s", textOf(stringIn(userInfo_, "UserID")).c_str(),
                                      textOf(stringIn(userInfo_, "UniqueID")).c_str());
}

namespace {

Q3Matrix* matrixOf(Q3Workspace* ws, const char* name) {
    Q3Sheet* sheet = ws->sheetNamed(name);
    return sheet ? sheet->matrix() : nullptr;
}

// Puts together from four columns what splitUserId takes apart. The format has to stay the same as
// that of the "UserID" in the key, because allOtherUsers removes the current user by comparing the
// texts.
Ref<NSString> userIdOfRow(Q3Matrix* users, int row) {
    return NSString::stringWithFormat(
        "%s %s/%s/%s", textOf(users->valueInRow_column(row, NSSTR("firstName"))).c_str(),
        textOf(users->valueInRow_column(row, NSSTR("lastName"))).c_str(),
        textOf(users->valueInRow_column(row, NSSTR("orgUnit"))).c_str(),
        textOf(users->valueInRow_column(row, NSSTR("company"))).c_str());
}

// Takes out one entry at most: if two users have the same text, the second stays in the list. A
// null entry leaves the list as it is. The loop ends after the removal, which has shifted the
// later entries.
Ref<NSMutableArray> withoutFirst(Ref<NSMutableArray> list, NSString* entry) {
    if (!entry) return list;
    for (uint32_t i = 0; i < list->count(); ++i) {
        if (list->objectAtIndex(i)->isEqual(entry)) {
            list->removeObjectAtIndex(i);
            break;
        }
    }
    return list;
}

} // namespace

Ref<NSMutableArray> Q3Workspace::allUsers() {
    Ref<NSMutableArray> result = NSMutableArray::array();
    Q3Matrix* users = matrixOf(this, "user");
    if (!users) return result;
    for (int row = 0; row < users->numberOfRows(); ++row)
        result->addObject(userIdOfRow(users, row));
    return result;
}

Ref<NSMutableArray> Q3Workspace::allUsersWithUniqueID() {
    Ref<NSMutableArray> result = NSMutableArray::array();
    Q3Matrix* users = matrixOf(this, "user");
    if (!users) return result;
    for (int row = 0; row < users->numberOfRows(); ++row) {
        result->addObject(NSString::stringWithFormat(
            "%s-%s", userIdOfRow(users, row)->UTF8String(),
            textOf(users->valueInRow_column(row, NSSTR("__recordId"))).c_str()));
    }
    return result;
}

Ref<NSMutableArray> Q3Workspace::allOtherUsers() {
    return withoutFirst(allUsers(), currentUserId());
}

Ref<NSMutableArray> Q3Workspace::allOtherUsersWithUniqueID() {
    // The record id is part of the compared text, so another user with the same name, unit and
    // company stays in the list.
    return withoutFirst(allUsersWithUniqueID(), currentUserUniqueId());
}

// Finds the user by name, unit and company, all four of which must match, and not by record id.
// The first matching row wins. The rows are searched at each call, so the result is good only
// until the user records change or are sorted again.
int32_t Q3Workspace::currentUserRow() {
    Q3Matrix* users = matrixOf(this, "user");
    UserIdParts parts = splitUserId(currentUserId());
    if (users && parts.firstName && parts.lastName) {
        for (int row = 0; row < users->numberOfRows(); ++row) {
            if (equalValue(users->valueInRow_column(row, NSSTR("firstName")), parts.firstName) &&
                equalValue(users->valueInRow_column(row, NSSTR("lastName")), parts.lastName) &&
                equalValue(users->valueInRow_column(row, NSSTR("orgUnit")), parts.orgUnit) &&
                equalValue(users->valueInRow_column(row, NSSTR("company")), parts.company))
                return row;
        }
    }
    LogMessage("%s", LocalizedString("nouserrow_error")->UTF8String());
    // Reached only when no row matched. Without endsWithoutUserRow_ the caller just gets -1, which
    // the methods below turn into no role and no groups, and so no rights.
    if (endsWithoutUserRow_ && !endingWithoutUserRow_) {
        // Once: the alert's own events may ask for the rights again.
        endingWithoutUserRow_ = true;
        Ref<NSAlert> alert = NSAlert::
            alertWithMessageText_defaultButton_alternateButton_otherButton_informativeTextWithFormat(
                LocalizedString("error"), nullptr, nullptr, nullptr,
                LocalizedString("nouserrow_error"));
        alert->runModal();
        NSApplication::sharedApplication()->terminate(nullptr);
    }
    return -1;
}

Ref<NSString> Q3Workspace::currentUserRole() {
    // This is the "role" column of the user's own record. The rights methods do not use it; they
    // go by the roles that come through the groups.
    int row = currentUserRow();
    if (row < 0) return {};
    return as<NSString>(matrixOf(this, "user")->valueInRow_column(row, NSSTR("role")));
}

Ref<NSMutableArray> Q3Workspace::currentUserGroups() {
    // The sheets are checked before the row is looked up, because currentUserRow reports a missing
    // user and may end the application. A configuration without these sheets simply yields no
    // groups.
    if (!matrixOf(this, "group") || !matrixOf(this, "user")) return NSMutableArray::array();
    int row = currentUserRow();
    return groupsOfUserRow(row);
}

namespace {

// The names of the roles that the groups of those names grant (every group
// record of such a name contributes; unknown role ids are skipped).
Ref<NSMutableSet> rolesOfGroups(Q3Matrix* groups, Q3Matrix* roleMatrix, NSArray* groupNames) {
    // A set, because two groups may grant the same role. If group "Sales" has the roles field "r1
    // r9", r1 is a role record named "reader" and r9 has no record, the result is just "reader".
    Ref<NSMutableSet> roles = NSMutableSet::set();
    for (NSObject* groupName : *groupNames) {
        Ref<NSMutableArray> records = groups->objectsWithValue_inColumn(groupName, NSSTR("name"));
        for (NSObject* item : *records) {
            auto* field = as<NSString>(as<NSDictionary>(item)->objectForStringKey("roles"));
            if (!field) continue;
            Ref<NSMutableArray> words = field->split();
            for (NSObject* word : *words) {
                NSDictionary* role = roleMatrix->objectWithRecordId(as<NSString>(word));
                NSObject* name = role ? role->objectForStringKey("name") : nullptr;
                if (name) roles->addObject(name);
            }
        }
    }
    return roles;
}

} // namespace

// Follows the chain from user row to group names, to group records, to role ids, to role names. A
// missing "group" or "role" sheet gives an empty set, and with it no rights.
Ref<NSMutableSet> Q3Workspace::rolesForCurrentUser() {
    Q3Matrix* groups = matrixOf(this, "group");
    Q3Matrix* roleMatrix = matrixOf(this, "role");
    if (!groups || !roleMatrix) return NSMutableSet::set();
    return rolesOfGroups(groups, roleMatrix, currentUserGroups());
}

// Looks up by record id, unlike currentUserRow. An absent or empty id gives -1, which
// groupsOfUserRow and rolesForUserRow accept and answer with nothing.
int32_t Q3Workspace::rowOfUserWithUniqueId(NSString* uniqueId) {
    Q3Matrix* users = matrixOf(this, "user");
    if (!users || !uniqueId || uniqueId->byteLength() == 0) return -1;
    return users->rowForRecordId(uniqueId);
}

// Turns the record ids in the user's groups field into group names, in the order of the field. An
// id without a group record, or a group without a name, is skipped. A negative row is allowed, so
// a failed lookup can be passed straight in.
Ref<NSMutableArray> Q3Workspace::groupsOfUserRow(int32_t row) {
    Ref<NSMutableArray> names = NSMutableArray::array();
    Q3Matrix* groups = matrixOf(this, "group");
    Q3Matrix* users = matrixOf(this, "user");
    if (!groups || !users || row < 0) return names;
    auto* field = as<NSString>(users->valueInRow_column(row, NSSTR("groups")));
    if (!field) return names;
    Ref<NSMutableArray> words = field->split();
    for (NSObject* word : *words) {
        NSDictionary* group = groups->objectWithRecordId(as<NSString>(word));
        NSObject* name = group ? group->objectForStringKey("name") : nullptr;
        if (name) names->addObject(name);
    }
    return names;
}

// The counterpart of rolesForCurrentUser for a given row. It does not go through currentUserRow,
// so an unknown user leads to an empty set and not to an alert.
Ref<NSMutableSet> Q3Workspace::rolesForUserRow(int32_t row) {
    Q3Matrix* groups = matrixOf(this, "group");
    Q3Matrix* roleMatrix = matrixOf(this, "role");
    if (!groups || !roleMatrix || row < 0) return NSMutableSet::set();
    return rolesOfGroups(groups, roleMatrix, groupsOfUserRow(row));
}

bool Q3Workspace::currentUserCanDoAction_inSheet(NSString* action, Q3Sheet* sheet) {
    if (!sheet || !action) return false;
    Ref<NSMutableSet> granted = sheet->rolesForAction(action);
    // An action for which the sheet names no roles is denied to everyone, not open to everyone.
    // Checking this first also saves looking up the user for it.
    if (!granted || granted->count() == 0) return false;
    return granted->intersectsSet(rolesForCurrentUser());
}

bool Q3Workspace::currentUserCanDoAction_inSheet(const char* action, Q3Sheet* sheet) {
    return currentUserCanDoAction_inSheet(NSString::stringWithUTF8String(action), sheet);
}

bool Q3Workspace::currentUserCanUpdate(Q3Sheet* sheet) {
    return currentUserCanDoAction_inSheet("update", sheet);
}

bool Q3Workspace::currentUserCanUpdateOwn(Q3Sheet* sheet) {
    return currentUserCanDoAction_inSheet("updateown", sheet);
}

bool Q3Workspace::currentUserCanRemove(Q3Sheet* sheet) {
    return currentUserCanDoAction_inSheet("remove", sheet);
}

bool Q3Workspace::currentUserCanRemoveOwn(Q3Sheet* sheet) {
    return currentUserCanDoAction_inSheet("removeown", sheet);
}

// From here down each right includes the stronger ones: who may update, even only own records, may
// also deposit. The reverse does not hold, as "deposit" alone grants no update.
bool Q3Workspace::currentUserCanDeposit(Q3Sheet* sheet) {
    return currentUserCanUpdate(sheet) || currentUserCanUpdateOwn(sheet) ||
           currentUserCanDoAction_inSheet("deposit", sheet);
}

// A user with only "removeown" fails currentUserCanDeposit but passes here, so he may read the
// sheet and, through currentUserCanSee, see it. Removing does not imply depositing.
bool Q3Workspace::currentUserCanRead(Q3Sheet* sheet) {
    return currentUserCanDeposit(sheet) || currentUserCanRemove(sheet) ||
           currentUserCanRemoveOwn(sheet) || currentUserCanDoAction_inSheet("read", sheet);
}

bool Q3Workspace::currentUserCanSee(Q3Sheet* sheet) {
    return currentUserCanRead(sheet) || currentUserCanDoAction_inSheet("see", sheet);
}

bool Q3Workspace::currentUserHasRight_inSheet(NSString* right, Q3Sheet* sheet) {
    if (!sheet) return false;
    // rightsGiving lists the actions that carry the right, and one of them is enough. An empty
    // list means the right is denied.
    for (const char* giving : Q3Rights::rightsGiving(right))
        if (currentUserCanDoAction_inSheet(giving, sheet)) return true;
    return false;
}

// The same question for a given set of roles in place of the current user's, so it can be asked
// about somebody else. No roles means no right.
bool Q3Workspace::roles_haveRight_inSheet(NSSet* roles, NSString* right, Q3Sheet* sheet) {
    if (!sheet || !roles || roles->count() == 0) return false;
    for (const char* giving : Q3Rights::rightsGiving(right)) {
        Ref<NSMutableSet> granted = sheet->rolesForAction(NSString::stringWithUTF8String(giving));
        if (granted && granted->count() > 0 && granted->intersectsSet(roles)) return true;
    }
    return false;
}

Ref<NSMutableArray> Q3Workspace::rolesGivingRight_inSheet(NSString* right, Q3Sheet* sheet) {
    // The ordered set does two jobs: a role granted through several actions appears once, and the
    // result comes out sorted by name. Without a sheet the result is an empty array, not null.
    std::set<std::string> names;
    if (sheet)
        for (const char* giving : Q3Rights::rightsGiving(right))
            for (Ref<NSMutableArray> roles =
                     sheet->rolesForAction(NSString::stringWithUTF8String(giving))->allObjects();
                 NSObject * role : *roles)
                names.insert(role->description()->stdString());
    Ref<NSMutableArray> sorted = NSMutableArray::array();
    for (const std::string& name : names)
        sorted->addObject(NSString::stringWithStdString(name));
    return sorted;
}

// Keeps the display order. The current user's rights are worked out afresh for each sheet, so the
// list holds only for the moment it was made.
Ref<NSMutableArray> Q3Workspace::visibleSheets() {
    Ref<NSMutableArray> visible = NSMutableArray::array();
    for (NSObject* item : *listOfSheets_)
        if (currentUserCanSee(as<Q3Sheet>(item))) visible->addObject(item);
    return visible;
}

// ---- seen marks ----

NSMutableDictionary* Q3Workspace::setsForSeen() {
    // The marks are fetched once and kept. That matters for the read started ahead as well: get()
    // waits for it to finish and can be called only once on a future.
    if (setsForSeen_) return setsForSeen_.get();
    Ref<NSMutableArray> stored;
    if (seenAhead_.valid())
        stored = seenAhead_.get();
    else if (containerForSeen_)
        stored = containerForSeen_->query(NSMutableDictionary::classObject());
    if (stored && stored->count() > 0)
        setsForSeen_ = as<NSMutableDictionary>(stored->objectAtIndex(0));
    // With nothing stored yet, or something that is no dictionary, the marks start empty. The
    // result is therefore never null, which setForSeenForKey and saveSetsForSeen rely on.
    if (!setsForSeen_) setsForSeen_ = NSMutableDictionary::dictionary();
    return setsForSeen_.get();
}

// The set returned belongs to the dictionary, so marks added to it are part of the next
// saveSetsForSeen without being handed back. Only a null name gives null; an unknown name gets a
// new empty set.
NSMutableSet* Q3Workspace::setForSeenForKey(NSString* matrixName) {
    if (!matrixName) return nullptr;
    NSMutableDictionary* sets = setsForSeen();
    if (auto* set = as<NSMutableSet>(sets->objectForKey(matrixName))) return set;
    // A set's bucket count is fixed when made; a sheet's marks grow with
    // its records.
    Ref<NSMutableSet> set = NSMutableSet::setWithCapacity(1024);
    sets->setObject_forKey(set, matrixName);
    return set.get();
}

bool Q3Workspace::saveSetsForSeen() {
    if (!containerForSeen_) return false;
    // All sheets' marks are written as one object. Going through setsForSeen loads the stored
    // marks first if nobody has asked for them yet, so an early save does not replace them with an
    // empty dictionary. A negative result from the container means failure.
    return containerForSeen_->set(setsForSeen()) >= 0;
}

// ---- applying incoming changes ----

Q3Workspace::Applying Q3Workspace::applyDeltaContents(NSDictionary* contents, NSString* sender,
                                                      bool checkRights) {
    // The action may still be absent here; applyToSheet parks such a delta. The checks run from
    // the sheet name to the sheet to the sender's rights, and nothing is changed before all of
    // them have passed.
    NSString* action = stringIn(contents, "action");
    NSString* sheetName = stringIn(contents, "sheet");
    if (!sheetName) return Applying::park("the delta names no sheet");
    // The name comes from a peer, so it is checked before it is used for a lookup. The reason
    // passes it through printable, as it may hold anything; after this check it can be quoted as
    // it is.
    if (!InstallationPath::isWord(sheetName->view()))
        return Applying::park("sheet name '" + printable(sheetName) + "' is not a plain word");
    Q3Sheet* sheet = sheetNamed(sheetName->UTF8String());
    if (!sheet) {
        LogMessage("could not find sheet '%s'", textOf(sheetName).c_str());
        return Applying::park("no sheet '" + sheetName->stdString() + "' in this configuration");
    }
    // Older peers name the view a change was saved in: the data is its
    // source's.
    if (!sheet->isPrimary()) {
        // If the source is not among the sheets, the view itself stays the target. The switch
        // comes before the rights check, so the sender is judged by the rights of the sheet that
        // is really changed.
        NSString* sourceName = sheet->primarySourceName();
        if (Q3Sheet* source = sourceName ? sheetNamed(sourceName->UTF8String()) : nullptr)
            sheet = source;
    }
    if (checkRights) {
        // A delta without a sender is still judged, with a null id, so leaving out the sender does
        // not skip the check.
        Ref<LXUser> from = sender ? LXUser::userWithString(sender) : Ref<LXUser>();
        Ref<Q3IncomingRights> rights =
            Q3IncomingRights::rightsOfSender_inWorkspace(from ? from->uniqueId() : nullptr, this);
        Q3IncomingRights::Judgement judged = rights->judge_inSheet(contents, sheet);
        if (judged.verdict != Q3IncomingRights::Verdict::allowed)
            return Applying::park(judged.reason);
    }
    Applying applying = applyToSheet(contents, action, sheet);
    // Users, groups and roles decide who may do what: what waited for them
    // may be applied now.
    NSString* changed = sheet->name();
    // Only an applied change can alter rights, so a parked or refused one starts no retry. A call
    // with checkRights off starts none either.
    if (applying.applied && checkRights && changed &&
        (changed->view() == "user" || changed->view() == "group" || changed->view() == "role"))
        retryAfterRightsChanged();
    return applying;
}

Q3Workspace::Applying Q3Workspace::applyToSheet(NSDictionary* contents, NSString* action,
                                                Q3Sheet* sheet) {
    // A delta that lacks something it needs is parked, since offering the same contents again
    // would change nothing. A failure of the local store is refused, because a later attempt may
    // succeed.
    if (action && action->view() == "set") {
        auto* object = as<NSDictionary>(contents->objectForStringKey("object"));
        auto* fields = as<NSArray>(contents->objectForStringKey("fields"));
        if (!object || !fields || !as<NSString>(object->objectForStringKey("__recordId")))
            return Applying::park("a set without its record, record id or field names");
        // The object is used directly if it is mutable and copied otherwise, because the calls
        // below need a mutable record. The id check above has already made sure the record can be
        // identified.
        Ref<NSMutableDictionary> record = as<NSMutableDictionary>(object);
        if (!record) record = as<NSMutableDictionary>(object->mutableCopy().get());
        // The sheet is told twice: here before the fields are stored, and with didProcessDelta
        // only after the store took them. A refused delta therefore gets the first call again each
        // time it is offered.
        sheet->didReceiveDelta(record);
        if (Status applied = sheet->updateFields_ofObject_remote(fields, record, true);
            !applied.ok()) {
            // Kept on the relay: offered again once the store can take it.
            return Applying::refuse(applied.message());
        }
        // Beeps at most once in ten seconds, so a batch of changes does not beep for each record.
        // Changes at 0, 4 and 11 seconds beep at 0 and 11. timeIntervalSinceNow is negative for a
        // past date, hence the minus sign.
        if (!lastSyncBeep_ || -lastSyncBeep_->timeIntervalSinceNow() >= 10.0) {
            Beep();
            lastSyncBeep_ = NSDate::date();
        }
        sheet->didProcessDelta(record);
        return Applying::done();
    }
    if (action && action->view() == "delete") {
        auto* objectId = as<NSString>(contents->objectForStringKey("objectId"));
        if (!objectId) return Applying::park("a delete without its record id");
        // A store or tombstone that fails is offered again by the relay.
        Status applied = sheet->updateDeletionOfObjectWithId_contents(objectId, contents);
        if (!applied.ok()) return Applying::refuse(applied.message());
        return Applying::done();
    }
    // Reached for an absent action as well, which then appears as "(null)" in the log and in the
    // reason.
    LogMessage("unknown action for incoming delta: %s", textOf(action).c_str());
    return Applying::park("unknown action '" + printable(action) + "'");
}
