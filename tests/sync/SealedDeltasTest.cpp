// Deltas sealed end to end by the workspace: what a commit queues for an
// addressee with a certificate holds no plaintext and opens for him alone;
// an arriving sealed delta is applied only when its signer is the pool's
// member who sent it.
#include "PoolCertificates.h"
#include "SyncTestSupport.h"

#include "app/Q3StartUp.h"
#include "fixtures/FixtureInstallation.h"
#include "foundation/NSData.h"
#include "foundation/NSUnarchiver.h"
#include "sheets/Q3Matrix.h"
#include "sheets/Q3Sheet.h"
#include "sync/LXDeltaRepository.h"
#include "sync/LXDeltaSeal.h"
#include "sync/LXTransceiver.h"
#include "workspace/Q3ParkedDeltas.h"
#include "workspace/Q3Workspace.h"

#include <functional>
#include <memory>
#include <unistd.h>

using namespace synctest;
using qelfixture::record;

namespace {

// The default transceiver is created on the first call, with the working directory moved to a
// fresh temporary one for that moment, so that its queue lands there. The static runs once per
// process; all tests here share one queue, which is why SetUp and TearDown empty it.
LXTransceiver* processTransceiver() {
    static std::string dir = [] {
        // A writable array, since mkdtemp puts the real name in place of the X characters.
        char pattern[] = "/tmp/qel-seal-queue-XXXXXX";
        std::string d = mkdtemp(pattern);
        std::string back = std::filesystem::current_path().string();
        std::filesystem::current_path(d);
        LXTransceiver::defaultTransceiver();
        std::filesystem::current_path(back);
        return d;
    }();
    (void)dir;
    return LXTransceiver::defaultTransceiver();
}

// The unique id is what follows "Acme-" and may itself hold a dash: "u-eva". It has to equal the
// record id in SetUp and the id in the certificate, as the sender is compared with the signer by
// it.
constexpr const char* kEva = "Eva Dvorak/IT/Acme-u-eva";
constexpr const char* kOta = "Ota Kral/IT/Acme-u-ota";

// A "set" of a contact, sealed by the signer for the recipient, as a
// delta naming sender.
Ref<LXDelta> sealedSet(const char* sender, const Holder& signer, const LXCertificate& recipient,
                       const char* name) {
    // The inner dictionary has the form of an unsealed change: action, sheet, fields and object.
    // It is archived first and the archive is sealed as a whole, so none of these keys shows
    // outside.
    Ref<NSMutableDictionary> contents = NSMutableDictionary::dictionary();
    contents->setObject_forKey(S("set"), S("action"));
    contents->setObject_forKey(S("contacts"), S("sheet"));
    Ref<NSMutableArray> fields = NSMutableArray::array();
    fields->addObject(S("name"));
    contents->setObject_forKey(fields, S("fields"));
    contents->setObject_forKey(record({{"__recordId", "c-sealed"}, {"name", name}}), S("object"));
    Ref<NSMutableData> archive = NSArchiver::archivedDataWithRootObject(contents);
    std::string sealed;
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_TRUE(
        LXDeltaSeal::seal(archive->view(), signer.certificate, signer.key, recipient, &sealed)
            .ok());
    Ref<NSMutableDictionary> wrapped = NSMutableDictionary::dictionary();
    wrapped->setObject_forKey(
        NSData::dataWithBytes_length(sealed.data(), static_cast<uint32_t>(sealed.size())),
        S("sealed"));
    // The sender is merely written into the delta. Nothing here ties it to the signer, which lets
    // a case make the two disagree.
    return LXDelta::deltaWithPool_sender_contents(LXPool::poolWithName(S("TRBk9d")),
                                                  LXUser::userWithString(S(sender)), wrapped);
}

// Jan is the user of the installation, Eva and Ota are the other users. Tests either commit as Jan
// and look at what is queued, or hand the workspace a delta addressed to Jan.
class SealedDeltasTest : public ::testing::Test {
protected:
    void SetUp() override {
        queue_ = processTransceiver()->deltaRepository();
        // Deltas left by an earlier test would be counted as this one's. The ASSERT also ends the
        // loop when a delta cannot be removed and would come first again.
        while (Ref<LXDelta> d = queue_->firstDelta())
            ASSERT_TRUE(queue_->removeDelta(d));
        fixture_ = std::make_unique<qelfixture::Installation>();
        {
            // Stored records belong to their container until released.
            Ref<NSMutableDictionary> eva = user("u-eva", "Eva", "Dvorak");
            // Only Eva's record carries a certificate, so that one commit yields both a sealed and
            // a written delta.
            eva->setObject_forKey(S(eva_.certificate.pem()), S("__certificate"));
            fixture_->addRecords("data/init/user", {user("u-jan", "Jan", "Novak", "Sales"), eva,
                                                    user("u-ota", "Ota", "Kral")});
        }
        // The key file makes Jan the user that findUserInfo is to find, so it is written before
        // the start-up steps.
        fixture_->writeKey("Jan Novak/Sales/Acme", "u-jan", "secret");
        startUp_ = Q3StartUp::alloc();
        Q3StartUp::seedDataDirectory();
        ASSERT_TRUE(startUp_->findUserInfo());
        workspace_ = startUp_->openWorkspace();
        ASSERT_TRUE(workspace_);
        // What the key file of a secure installation holds beside the rest.
        NSMutableDictionary* info = workspace_->userInfo();
        info->setObject_forKey(S(jan_.certificate.pem()), S("Certificate"));
        info->setObject_forKey(S(jan_.key.pem()), S("PrivateKey"));
        info->setObject_forKey(S(pool_.authority().certificate().pem()), S("Authority"));
        // Called after the three entries are set, so that the transceiver is prepared with
        // certificate, key and authority in place.
        workspace_->prepareTransceiver();
    }
    void TearDown() override {
        while (Ref<LXDelta> d = queue_->firstDelta())
            EXPECT_TRUE(queue_->removeDelta(d));
        // The start-up object is released while the installation's files still exist. The plain
        // pointer workspace_ came from it and must not be used after this.
        startUp_ = nullptr;
        fixture_.reset();
    }
    // Within the fixture this hides the user() of synctest that takes a single string.
    static Ref<NSMutableDictionary> user(const char* id, const char* first, const char* last,
                                         const char* unit = "IT") {
        return record({{"__recordId", id},
                       {"firstName", first},
                       {"lastName", last},
                       {"orgUnit", unit},
                       {"company", "Acme"},
                       {"groups", "group-admins"}});
    }
    // A missing record and a record without a text name both give "<no record>", so a refused
    // delta can be checked without a null test.
    std::string contactName() {
        NSDictionary* r =
            workspace_->sheetNamed("contacts")->matrix()->objectWithRecordId(S("c-sealed"));
        auto* name = r ? as<NSString>(r->objectForStringKey("name")) : nullptr;
        return name ? name->stdString() : "<no record>";
    }
    std::string lastParkedReason() {
        Q3ParkedDeltas* parked = workspace_->parkedDeltas();
        // Calling back() on an empty list would be undefined, hence the early return.
        if (parked->count() == 0) return "";
        Ref<NSMutableDictionary> entry = parked->entryWithId(parked->identifiers().back());
        auto* reason = as<NSString>(entry->objectForStringKey("reason"));
        return reason ? reason->stdString() : "";
    }

    // Members are initialised in the order they are declared, so the pool has to stand before the
    // two holders it makes.
    TestPool pool_{"Acme"};
    Holder jan_ = pool_.member("u-jan");
    Holder eva_ = pool_.member("u-eva");
    LXDeltaRepository* queue_ = nullptr;
    std::unique_ptr<qelfixture::Installation> fixture_;
    Ref<Q3StartUp> startUp_;
    Q3Workspace* workspace_ = nullptr;
};

TEST_F(SealedDeltasTest, ACommitIsSealedForTheAddresseeWithACertificateAndOpensForHimAlone) {
    Q3Matrix* m = workspace_->sheetNamed("contacts")->matrix();
    m->beginTransaction();
    // The row just past the last one, so the commit carries a new record and not a change to an
    // existing one.
    m->setValue_inRow_column(S("Secret Name 4711"), m->numberOfRows(), S("name"));
    ASSERT_TRUE(m->commitTransaction().ok());

    // Collected by addressee, so the test does not depend on which delta was queued first.
    std::map<std::string, Ref<LXDelta>> byAddressee;
    while (Ref<LXDelta> d = queue_->firstDelta()) {
        byAddressee[d->addressee()->uniqueId()->stdString()] = d;
        ASSERT_TRUE(queue_->removeDelta(d));
    }
    // One delta each for Eva and Ota; Jan, who made the change, gets none.
    ASSERT_EQ(byAddressee.size(), 2u);
    // Eva has a certificate: only the sealed bytes travel.
    LXDelta* toEva = byAddressee["u-eva"].get();
    auto* sealed = as<NSDictionary>(toEva->contents());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->count(), 1u);
    // The whole delta is archived as it would travel. Neither the value nor the name of the sheet
    // may be found in it, so the sheet too is hidden from whoever carries the delta.
    Ref<NSMutableData> wire = NSArchiver::archivedDataWithRootObject(toEva);
    EXPECT_EQ(wire->view().find("Secret Name"), std::string::npos);
    EXPECT_EQ(wire->view().find("contacts"), std::string::npos);

    auto* bytes = as<NSData>(sealed->objectForStringKey("sealed"));
    ASSERT_TRUE(bytes);
    LXDeltaSeal::Opened opened;
    ASSERT_TRUE(LXDeltaSeal::open(bytes->view(), eva_.certificate, eva_.key, pool_.authorities(),
                                  nowSeconds(), &opened)
                    .ok());
    EXPECT_EQ(opened.signer.uniqueId(), "u-jan");
    // Undoes the steps of sealing: what was opened is an archive, and unarchiving it gives the
    // dictionary with the change.
    Ref<NSObject> root = NSUnarchiver::unarchiveObjectWithData(NSData::dataWithBytes_length(
        opened.contents.data(), static_cast<uint32_t>(opened.contents.size())));
    auto* contents = as<NSDictionary>(root.get());
    ASSERT_TRUE(contents);
    auto* object = as<NSDictionary>(contents->objectForStringKey("object"));
    ASSERT_TRUE(object);
    EXPECT_EQ(as<NSString>(object->objectForStringKey("name"))->stdString(), "Secret Name 4711");
    // Ota has none yet: the written form.
    auto* written = as<NSDictionary>(byAddressee["u-ota"]->contents());
    ASSERT_TRUE(written && written->objectForStringKey("action"));
    // Ota's certificate comes from the same pool, and the bytes have just opened for Eva with the
    // same authorities. Only the recipient differs, so that alone must make the opening fail.
    Holder other = pool_.member("u-ota");
    EXPECT_FALSE(LXDeltaSeal::open(bytes->view(), other.certificate, other.key, pool_.authorities(),
                                   nowSeconds(), &opened)
                     .ok());
}

struct ArrivalCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char* name;
    // The delta, given the pool, Eva and Jan (the addressee).
    std::function<Ref<LXDelta>(const TestPool&, const Holder& eva, const Holder& jan)> delta;
    // Compared as a part of the reason, so the full text may say more.
    const char* refusal; // part of the parked reason; "" when applied
};

class SealedArrivalTest : public SealedDeltasTest,
                          public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(SealedArrivalTest, IsAppliedOnlyFromThePoolsMemberWhoSentIt) {
    const ArrivalCase& c = GetParam();
    // True for refused deltas as well: parking one counts as having dealt with it.
    ASSERT_TRUE(workspace_->processDelta(c.delta(pool_, eva_, jan_)));
    if (!*c.refusal) {
        EXPECT_EQ(contactName(), "From Eva");
        EXPECT_EQ(workspace_->parkedDeltas()->count(), 0u) << lastParkedReason();
        return;
    }
    EXPECT_EQ(contactName(), "<no record>");
    ASSERT_EQ(workspace_->parkedDeltas()->count(), 1u);
    EXPECT_NE(lastParkedReason().find(c.refusal), std::string::npos) << lastParkedReason();
    // Refused for good: a retry does not apply it either.
    uint32_t applied = 9;
    // The counter starts at 9, so a 0 can only have been written by the call. The retry itself
    // succeeds although it applies nothing.
    ASSERT_TRUE(workspace_->retryParkedDeltas(&applied).ok());
    EXPECT_EQ(applied, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SealedArrivalTest,
    ::testing::Values(
        ArrivalCase{"FromItsSigner",
                    [](const TestPool&, const Holder& eva, const Holder& jan) {
                        return sealedSet(kEva, eva, jan.certificate, "From Eva");
                    },
                    ""},
        ArrivalCase{"SignedByOneMemberNamingAnother",
                    [](const TestPool&, const Holder& eva, const Holder& jan) {
                        // The signature is good and the signer belongs to the pool, yet the delta
                        // names Ota. Only comparing signer and sender reveals it.
                        return sealedSet(kOta, eva, jan.certificate, "From Eva");
                    },
                    "signed by u-eva, not by its sender u-ota"},
        ArrivalCase{"SignedByAnotherPoolsMember",
                    [](const TestPool&, const Holder&, const Holder& jan) {
                        // The foreign certificate carries the same id, "u-eva", so signer and
                        // sender agree; it must fail because another pool's authority issued it.
                        TestPool other("Elsewhere");
                        return sealedSet(kEva, other.member("u-eva"), jan.certificate, "From Eva");
                    },
                    "a sealed delta refused"},
        ArrivalCase{"SignedWithAnExpiredCertificate",
                    [](const TestPool& pool, const Holder&, const Holder& jan) {
                        // Same pool and same id as the real Eva, but dated three days back and run
                        // out by now.
                        return sealedSet(kEva, pool.member("u-eva", 1, nowSeconds() - 3 * kDay),
                                         jan.certificate, "From Eva");
                    },
                    "expired"},
        ArrivalCase{"SealedForSomeoneElse",
                    [](const TestPool& pool, const Holder& eva, const Holder&) {
                        // Signer and sender are both Eva, but the seal is for Ota, so Jan's key
                        // cannot open it.
                        return sealedSet(kEva, eva, pool.member("u-ota").certificate, "From Eva");
                    },
                    "a sealed delta refused"}),
    [](const auto& info) { return info.param.name; });

} // namespace
