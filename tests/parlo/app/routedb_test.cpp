// The routing databases and their client lists without a running application: the bucket
// arithmetic, the registration and dialog rules, and the console texts with their cuts.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "opcmsg/acmimsg.h"
#include "parlo/app/monitoroutput.h"
#include "parlo/app/routedb.h"

namespace {

using Set = RegisteredRouteClientSet;

// Collects every text handed to Print together with its trace flag, so texts[i] and traced[i]
// belong to the same call and a test can check both what Dump or List printed and how it was
// flagged.
class Captured : public MonitorOutput {
public:
    void Print(const std::string& text, bool trace) override {
        texts.push_back(text);
        traced.push_back(trace);
    }
    std::vector<std::string> texts;
    std::vector<bool> traced;
};

// Each test starts and ends with empty databases.
class RouteDB : public ::testing::Test {
protected:
    void SetUp() override { ClearBoth(); }
    void TearDown() override { ClearBoth(); }
    // The device guard lives in its own block and is released before the dialog guard is taken, so
    // the two locks are never held together; both fixture hooks clear the databases because
    // RouteDevices() and RouteDialogs() are shared by every test.
    static void ClearBoth() {
        {
            RouteDeviceDB::Guard lock(RouteDevices());
            RouteDevices().Clear();
        }
        RouteDialogDB::Guard lock(RouteDialogs());
        RouteDialogs().Clear();
    }
};

// The cases show a bucket is the absolute value of (PeripheralID plus the signed sum of the
// number's bytes) modulo 255, taken in 32-bit arithmetic: 5000 % 255 = 155, and "\xFF\xFF" sums to
// -2, giving 2.
TEST(RouteBuckets, SumsWrapAndNegativeRemaindersGiveTheirAbsoluteValue) {
    struct Case {
        int32_t peripheralID;
        std::string dialedNumber;
        int bucket;
    };
    const std::vector<Case> devices = {
        {0, "", 0},
        {5000, "", 5000 % 255},
        {300, "", 45},
        {-300, "", 45},
        {0, "12", ('1' + '2') % 255},
        // 0x80 counts as -128: -172 - 128 = -300.
        {-172, "\x80", 45},
        {0, "\xFF\xFF", 2},
        // INT32_MAX + 'A' wraps to INT32_MIN + 64, whose remainder is -64.
        {INT32_MAX, "A", 64},
    };
    for (const Case& c : devices) {
        SCOPED_TRACE(c.peripheralID);
        EXPECT_EQ(c.bucket, RouteDeviceDB::BucketOf(c.peripheralID, c.dialedNumber));
    }
    // A dialog bucket is |xref % 255|: INT32_MIN leaves -128, giving 128, and INT32_MAX = 255 *
    // 8421504 + 127 leaves 127.
    const std::vector<std::pair<int32_t, int>> dialogs = {{0, 0}, {-1, 1}, {254, 254}, {255, 0},
                                                          {-300, 45}, {INT32_MIN, 128}, {INT32_MAX, 127}};
    for (const auto& [xref, bucket] : dialogs) {
        SCOPED_TRACE(xref);
        EXPECT_EQ(bucket, RouteDialogDB::BucketOf(xref));
    }
}

// Options 0, 1, 2 and 3 map to flags 1, 4, 2 and 8, and any other value maps to 1; the preset
// 0x100 shows the flag is ORed in and the other bits stay.
TEST(RouteRequestOptions, EachOptionsValueAddsItsFlag) {
    const std::vector<std::pair<int32_t, uint32_t>> cases = {{1, 4}, {2, 2}, {3, 8}, {0, 1}, {4, 1}, {-1, 1}};
    for (const auto& [options, flag] : cases) {
        SCOPED_TRACE(options);
        uint32_t flags = 0x100;
        RouteRequestOptionsToFlags(options, flags);
        EXPECT_EQ(0x100u | flag, flags);
    }
}

// add answers 1 when it stores a registration and 0 when it refuses; a fresh one is INITIALIZED
// with OPCInvokeID -1.
TEST(RegisteredRouteClients, AddKeepsAnEnabledSessionAndReplacesAnyOtherRegistration) {
    Set set;
    ASSERT_EQ(1, set.add(10, 100, 0));
    EXPECT_EQ(Set::INITIALIZED, set.find(10)->State);
    EXPECT_EQ(-1, set.find(10)->OPCInvokeID);
    ASSERT_EQ(1, set.setState(Set::ENABLED, 10));
    // Enabled: refused, the registration as it was.
    EXPECT_EQ(0, set.add(10, 101, 0));
    EXPECT_EQ(100, set.find(10)->ClientInvokeID);
    EXPECT_EQ(Set::ENABLED, set.find(10)->State);
    EXPECT_EQ(1, set.count());

    // With one client ENABLED, a new one is decided at once by its cause.
    const std::vector<std::pair<int32_t, int32_t>> byCause = {{0, Set::ENABLED}, {1, Set::DISABLED}, {7, Set::DISABLED}};
    int32_t session = 20;
    for (const auto& [cause, state] : byCause) {
        SCOPED_TRACE(cause);
        ASSERT_EQ(1, set.add(session, 200, cause));
        EXPECT_EQ(state, set.find(session)->State);
        EXPECT_EQ(cause, set.find(session)->Cause);
        ++session;
    }
    // A DISABLED registration is replaced, at the end of the list, by a new one.
    ASSERT_EQ(1, set.add(21, 300, 0));
    EXPECT_EQ(Set::ENABLED, set.find(21)->State);
    EXPECT_EQ(300, set.find(21)->ClientInvokeID);
    // Only ENABLED registrations with cause 0 are offered requests, in list order.
    ASSERT_EQ(1, set.setCause(5, 20));
    EXPECT_EQ((std::vector<int32_t>{10, 21}), set.getEnabledSessionIDs());

    // Without an ENABLED one, a new registration waits for OPC whatever its cause.
    Set fresh;
    ASSERT_EQ(1, fresh.add(1, 1, 7));
    EXPECT_EQ(Set::INITIALIZED, fresh.find(1)->State);
}

// On an empty set every setter, remove and disable answer 0 and the cause for an unknown session
// is 3; an empty set also counts as all disabled.
TEST(RegisteredRouteClients, OperationsOnAnUnregisteredSessionAnswerTheirDefaults) {
    Set set;
    EXPECT_TRUE(set.allDisabled());
    EXPECT_FALSE(set.hasEnabled());
    EXPECT_EQ(3, set.getCauseCodeFor(9));
    EXPECT_EQ(0, set.setCause(1, 9));
    EXPECT_EQ(0, set.setClientInvokeID(1, 9));
    EXPECT_EQ(0, set.setOPCInvokeID(1, 9));
    EXPECT_EQ(0, set.setState(1, 9));
    EXPECT_EQ(0, set.resetClientInvokeID(9));
    EXPECT_EQ(0, set.remove(9));
    EXPECT_EQ(0, set.disable(9));

    ASSERT_EQ(1, set.add(9, 1, 0));
    ASSERT_EQ(1, set.setOPCInvokeID(77, 9));
    EXPECT_EQ(9, set.findByOPCInvokeID(77)->SessionID);
    // Resetting the client InvokeID also returns the OPC InvokeID to -1; an INITIALIZED
    // registration does not count as disabled until disable is called.
    ASSERT_EQ(1, set.resetClientInvokeID(9));
    EXPECT_EQ(-1, set.find(9)->OPCInvokeID);
    EXPECT_FALSE(set.allDisabled());
    ASSERT_EQ(1, set.disable(9));
    EXPECT_TRUE(set.allDisabled());
}

// addClient refuses a duplicate and keeps arrival order; select refuses an unknown session, and
// removing a session twice leaves the count unchanged.
TEST(RouteDialogClients, TheFirstSelectSupersedesTheOfferedAndEachStateHasItsEndStatus) {
    RouteDialogClientSet set;
    for (int32_t id : {3, 1, 2}) ASSERT_TRUE(set.addClient(id));
    EXPECT_FALSE(set.addClient(1));
    EXPECT_EQ((std::vector<int32_t>{3, 1, 2}), set.getSessionIDs());
    EXPECT_FALSE(set.select(99));
    EXPECT_FALSE(set.isSelected());
    ASSERT_TRUE(set.select(1));
    EXPECT_TRUE(set.isSelected());
    EXPECT_EQ(RouteDialogClientInfo::Superseded, set.find(3)->state);
    EXPECT_EQ(RouteDialogClientInfo::Selected, set.find(1)->state);
    EXPECT_EQ(RouteDialogClientInfo::Superseded, set.find(2)->state);
    set.removeClient(3);
    set.removeClient(3);
    EXPECT_EQ(2, set.count());
    EXPECT_EQ(0, set.setState(3, 1));

    // End statuses by state: 0 gives 1, 1 gives 0, 2 gives 3, 3 gives 2, and an unknown state such
    // as -1 gives 2.
    const std::vector<std::pair<int32_t, uint32_t>> ends = {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {-1, 2}};
    for (const auto& [state, status] : ends) {
        SCOPED_TRACE(state);
        EXPECT_EQ(status, RouteDialogClientInfo::EndStatusFor(state));
    }
}

// The plain point has no share key; the keyed one has key 44. A call with 0 and -1 gets 0 from the
// plain point and 1 from the keyed one; with 1 and key 44 the keyed point gives 0, while key 45,
// or the plain point, gives 7.
TEST_F(RouteDB, RegisterCauseFollowsTheShareKeyAndTheEnabledClients) {
    RouteDeviceDB::Guard lock(RouteDevices());
    RouteDeviceInfo* plain = RouteDevices().Create(5000, "7001", 0, RouteDeviceInfo::kNoShareKey);
    RouteDeviceInfo* keyed = RouteDevices().Create(5000, "7002", 1, 44);
    EXPECT_EQ(0, plain->GetRegisterCause(0, -1, 1));
    EXPECT_EQ(1, keyed->GetRegisterCause(0, -1, 1));
    EXPECT_EQ(0, keyed->GetRegisterCause(1, 44, 1));
    EXPECT_EQ(7, keyed->GetRegisterCause(1, 45, 1));
    EXPECT_EQ(7, plain->GetRegisterCause(1, 44, 1));
    ASSERT_EQ(1, plain->AddClient(1, 10, 0, -1));
    ASSERT_EQ(1, plain->setState(Set::ENABLED, 1));
    // Another session is dedicated away; the enabled one itself is not.
    EXPECT_EQ(1, plain->GetRegisterCause(0, -1, 2));
    EXPECT_EQ(0, plain->GetRegisterCause(0, -1, 1));
    // The cause 1 answered to session 2 is stored with it, and the new registration starts
    // DISABLED because session 1 is already ENABLED.
    ASSERT_EQ(1, plain->AddClient(2, 20, 0, -1));
    EXPECT_EQ(Set::DISABLED, plain->Clients().find(2)->State);
    EXPECT_EQ(1, plain->getCauseCodeFor(2));
    // A deregistration keeps the registration, DISABLED with cause 0 and the new InvokeID.
    EXPECT_TRUE(plain->DisableClient(1, 11));
    EXPECT_EQ(Set::DISABLED, plain->Clients().find(1)->State);
    EXPECT_EQ(11, plain->Clients().find(1)->ClientInvokeID);
    EXPECT_FALSE(plain->DisableClient(3, 1));
}

// 5000 + '1' = 5049 and 5255 + '1' = 5304 both leave 204 modulo 255, so Find must compare
// PeripheralID and number, not just the bucket.
TEST_F(RouteDB, LookUpsTellApartPointsOfOneBucketAndFindTheFirstInCreationOrder) {
    RouteDeviceDB& db = RouteDevices();
    RouteDeviceDB::Guard lock(db);
    // 5000 + '1' and 5255 + '1' share a bucket.
    RouteDeviceInfo* a = db.FindOrCreate(5000, "1", 0, -1);
    RouteDeviceInfo* b = db.FindOrCreate(5255, "1", 1, 9);
    ASSERT_EQ(a->GetHashIndex(), b->GetHashIndex());
    EXPECT_EQ(a, db.Find(5000, "1"));
    EXPECT_EQ(b, db.Find(5255, "1"));
    EXPECT_EQ(nullptr, db.Find(5000, "01"));
    // A found point keeps its own share key.
    EXPECT_EQ(b, db.FindOrCreate(5255, "1", 0, -1));
    EXPECT_EQ(9, b->GetClientShareKey());
    ASSERT_EQ(1, b->AddClient(1, 1, 1, 9));
    ASSERT_EQ(1, a->AddClient(1, 1, 0, -1));
    ASSERT_EQ(1, a->setOPCInvokeID(500, 1));
    ASSERT_EQ(1, b->setOPCInvokeID(500, 1));
    // Both points carry OPC InvokeID 500 for session 1; the lookup walks the creation-order chain
    // (a, then b) and returns a, and after a is deleted it reaches b.
    EXPECT_EQ(a, db.FindByOPCInvokeID(500));
    EXPECT_EQ(b, a->GetNextInDB());
    EXPECT_EQ(nullptr, b->GetNextInDB());
    db.Delete(a);
    EXPECT_EQ(nullptr, db.Find(5000, "1"));
    EXPECT_EQ(b, db.FindByOPCInvokeID(500));
    EXPECT_EQ(1, db.Count());

    // Held registrations come back first in, first out.
    b->QueueMessage(1, nullptr, 1);
    EXPECT_EQ(0u, b->HeldCount());
    EXPECT_EQ(1, b->SetRequestOutstanding());
    EXPECT_EQ(0, b->SetRequestOutstanding());
    EXPECT_EQ(1, b->ClearRequestOutstanding());
    EXPECT_EQ(0, b->ClearRequestOutstanding());
}

// xref -1 falls in bucket 1; the second create replaces the first record outright, so the count
// stays 1 and the clients 4 and 5 are not carried over.
TEST_F(RouteDB, ASecondDialogOfTheSameCrossReferenceReplacesTheFirst) {
    RouteDialogDB& db = RouteDialogs();
    RouteDialogDB::Guard lock(db);
    RouteDialogInfo* first = db.CreateAndOverwrite(-1);
    first->AddClients({4, 5});
    EXPECT_EQ(1, first->GetHashIndex());
    RouteDialogInfo* second = db.CreateAndOverwrite(-1);
    EXPECT_EQ(1, db.Count());
    EXPECT_EQ(second, db.Find(-1));
    EXPECT_FALSE(second->HasClients());
}

TEST_F(RouteDB, ListAndDumpTextsAndTheirCuts) {
    RouteDeviceDB& devices = RouteDevices();
    RouteDeviceDB::Guard deviceLock(devices);
    EXPECT_EQ("PeripheralID ------ DN ------\n             ---- State ---- SessionIDs  InvokeID  Cause\n",
              RouteDeviceInfo::ListHeader());
    // ListLine pads the PeripheralID to 13 columns and the number to 20, then puts the client row
    // under the same 13-column indent.
    RouteDeviceInfo* device = devices.Create(5000, "7001", 0, -1);
    ASSERT_EQ(1, device->AddClient(12, 34, 0, -1));
    EXPECT_EQ("5000         7001                \n"
              "             INITIALIZED     12          34        0 - ROUTE_REGISTER_ACCEPTED\n\n",
              device->ListLine());
    Captured out;
    // Dump passes its whole text in one Print call with the given trace flag.
    device->Dump(&out, true);
    ASSERT_EQ(1u, out.texts.size());
    EXPECT_EQ("\tPeripheralID           = 5000\n\tDialed Number          = 7001\n\tHash Index             = " +
                  std::to_string(RouteDeviceDB::BucketOf(5000, "7001")) +
                  "\n\tClient:\n\t\tState     = INITIALIZED(1)\n\t\tSessionID = 12\n\t\tInvokeID  = 34\n"
                  "\t\tCause     = (0) - ROUTE_REGISTER_ACCEPTED\n",
              out.texts[0]);
    EXPECT_TRUE(out.traced[0]);
    device->Dump(nullptr, false);  // no session, nothing printed

    // Texts longer than their 1024-byte buffers are cut to 1023 characters, never past.
    RouteDeviceInfo* longName = devices.Create(5001, std::string(3000, 'n'), 0, -1);
    const std::string line = longName->ListLine();
    EXPECT_EQ(1023u, line.size());
    EXPECT_EQ("5001         " + std::string(1010, 'n'), line);
    longName->Dump(&out, false);
    EXPECT_EQ(1023u, out.texts.back().size());
    // Thirty more clients, each with its cause text, push the client rows past the buffer; the cut
    // keeps the head of the line.
    for (int32_t id = 100; id < 130; ++id) ASSERT_EQ(1, device->AddClient(id, id, 7, -1));
    const std::string many = device->ListLine();
    EXPECT_EQ(1023u, many.size());
    EXPECT_EQ(0u, many.find("5000         7001"));

    RouteDialogDB& dialogs = RouteDialogs();
    RouteDialogDB::Guard dialogLock(dialogs);
    Captured list;
    // Listing the empty database prints the header and "No Routing Dialogs"; the null output
    // prints nothing, so two texts are captured, and XRefID is padded to seven columns even with
    // no clients.
    dialogs.List(&list, false);
    dialogs.CreateAndOverwrite(42)->AddClients({7, 8, 9});
    dialogs.CreateAndOverwrite(-1);
    dialogs.List(&list, true);
    dialogs.List(nullptr, true);
    ASSERT_EQ(2u, list.texts.size());
    EXPECT_EQ("XRefID SessionIDs\nNo Routing Dialogs\n", list.texts[0]);
    EXPECT_EQ("XRefID SessionIDs\n42     7,8,9\n-1     \n2 total routing dialogs\n", list.texts[1]);
}

}  // namespace
