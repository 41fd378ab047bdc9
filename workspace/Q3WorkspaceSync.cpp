// The workspace's side of synchronisation: the pool "TRBk9d" and the
// transceiver thread started at login, the contents of outgoing deltas
// ("set" and "delete"), incoming deltas handed to processDeltaContents, and
// the data server. Until the workspace has a pool these operations send
// nothing: a commit before login, or in a tool without synchronisation,
// stays local.
#include "workspace/Q3Workspace.h"

#include "foundation/Functions.h"
#include "foundation/NSArray.h"
#include "foundation/NSConstantString.h"
#include "foundation/NSData.h"
#include "foundation/NSDate.h"
#include "foundation/NSMutableArray.h"
#include "foundation/NSMutableDictionary.h"
#include "foundation/NSMutableSet.h"
#include "foundation/NSString.h"
#include "foundation/NSThread.h"
#include "foundation/Settings.h"
#include "sheets/Q3Sheet.h"
#include "store/LXContainer.h"
#include "sync/LXDelta.h"
#include "sync/LXPool.h"
#include "sync/LXTransceiver.h"
#include "sync/LXUser.h"
#include "sync/Q3DataServer.h"

Q3Workspace::Q3Workspace() = default;

Q3Workspace::~Q3Workspace() = default;

Ref<NSString> Q3Workspace::prepareTransceiver() {
    if (pool_) return relayHost_;
    // The pool's name is what every peer speaks: it stays as it is.
    Ref<LXPool> pool = LXPool::poolWithName(NSSTR("TRBk9d"));
    pool->setDelegate(this);
    LXTransceiver* transceiver = LXTransceiver::defaultTransceiver();
    transceiver->registerPool(pool);
    transceiver->setUser(LXUser::userWithString(currentUserUniqueId()));
    Ref<NSData> text = NSData::dataWithContentsOfFile(NSSTR("transceiver.txt"));
    relayHost_ = NSString::stringWithStdString(std::string(text ? text->view() : ""))->trim();
    pool_ = pool;
    return relayHost_;
}

void Q3Workspace::startTransceiver() {
    if (transceiverStarted_) return;
    Ref<NSString> host = prepareTransceiver();
    static const SEL runWithHost = Selector::named("runWithHost:");
    // The transceiver lives for the process and the host in relayHost_.
    transceiverStarted_ = NSThread::detachNewThreadSelector_toTarget_withObject(
        runWithHost, LXTransceiver::defaultTransceiver(), host);
}

bool Q3Workspace::processDelta(LXDelta* delta) {
    if (!delta) return false;
    auto* contents = as<NSDictionary>(delta->contents());
    if (!contents) {
        // It can never be applied; refusing it would block every later delta.
        LogMessage("incoming delta without contents: discarded");
        return true;
    }
    return processDeltaContents(contents);
}

Status Q3Workspace::synchronizeFields_ofObject_inSheet(NSArray* fields, NSDictionary* object,
                                                       Q3Sheet* sheet) {
    if (!pool_) return Status::OK();
    return synchronizeFields_ofObject_inSheet_toUsers(fields, object, sheet,
                                                      allOtherUsersWithUniqueID());
}

Status Q3Workspace::synchronizeFields_ofObject_inSheet_toUsers(NSArray* fields,
                                                               NSDictionary* object, Q3Sheet* sheet,
                                                               NSArray* users) {
    if (!pool_ || !sheet || !object || !users || users->count() == 0) return Status::OK();
    Ref<LXUser> sender = LXUser::userWithString(currentUserUniqueId());
    Status result;
    for (NSObject* item : *users) {
        auto* userString = as<NSString>(item);
        if (!userString) continue;
        Ref<NSMutableDictionary> contents = NSMutableDictionary::dictionary();
        contents->setObject_forKey(NSSTR("set"), NSSTR("action"));
        contents->setObject_forKey(sheet->name(), NSSTR("sheet"));
        contents->setObject_forKey(fields ? static_cast<NSObject*>(fields)
                                          : NSMutableArray::array().get(),
                                   NSSTR("fields"));
        contents->setObject_forKey(object, NSSTR("object"));
        // The queue archives the record now: later local changes do not
        // alter a delta already queued.
        result.update(LXDelta::deltaWithPool_sender_contents(pool_, sender, contents)
                          ->postTo(LXUser::userWithString(userString)));
    }
    return result;
}

Status Q3Workspace::synchronizeDeletionOfObjectWithId_inSheet(NSString* recordId, Q3Sheet* sheet) {
    if (!pool_ || !sheet || !recordId) return Status::OK();
    Ref<LXUser> sender = LXUser::userWithString(currentUserUniqueId());
    Ref<NSMutableArray> users = allOtherUsersWithUniqueID();
    Status result;
    for (NSObject* item : *users) {
        auto* userString = as<NSString>(item);
        if (!userString) continue;
        Ref<NSMutableDictionary> contents = NSMutableDictionary::dictionary();
        contents->setObject_forKey(NSSTR("delete"), NSSTR("action"));
        contents->setObject_forKey(sheet->name(), NSSTR("sheet"));
        contents->setObject_forKey(recordId, NSSTR("objectId"));
        result.update(LXDelta::deltaWithPool_sender_contents(pool_, sender, contents)
                          ->postTo(LXUser::userWithString(userString)));
    }
    return result;
}

void Q3Workspace::startDataServer() {
    if (dataServerStarted_) return;
    static const SEL run = Selector::named("runDataServer");
    if (!respondsToSelector(run)) {
        LogMessage("data server thread could not start");
        return;
    }
    dataServerStarted_ = NSThread::detachNewThreadSelector_toTarget_withObject(run, this, nullptr);
}

void Q3Workspace::runDataServer() {
    LogMessage("starting data server");
    Ref<Q3DataServer> server = Q3DataServer::alloc()->initWithPort(Settings::dataPort());
    while (server->listen()) {
    }
}
