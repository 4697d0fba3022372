// The no-client test of a duplex side: the public interface's status and the client rules.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ctimsg/servicemask.h"
#include "parlo/app/appqueue.h"
#include "parlo/app/clientcb.h"
#include "parlo/session/nicstatus.h"
#include "tests/parlo/app/client_fixture.h"
#include "tests/parlo/server/session_fixture.h"
#include "tests/support/wait.h"

namespace {

// The interfaces a test gives: addresses, attribute files and host names.
class FakeNIC final : public NICSource {
public:
    // The constructor installs this fake as the NIC source and keeps the one it replaced, and the
    // destructor puts that one back. Because of this pairing, each scoped FakeNIC in a loop
    // answers only during its own iteration.
    FakeNIC() { previous_ = InstallNICSource(this); }
    ~FakeNIC() override { (void)InstallNICSource(previous_); }
    // An interface with its sysfs type and operstate (empty: unreadable).
    void Add(const std::string& name, const std::string& address, const std::string& type,
             const std::string& operstate) {
        // The type file is always stored. An empty operstate stores no file, so Attribute returns
        // false for "<name>/operstate"; the "unreadable state" case relies on this.
        addresses.push_back({name, address});
        files[name + "/type"] = type;
        if (!operstate.empty()) files[name + "/operstate"] = operstate;
    }
    // The list is copied out even when listFails is set. Only the return value reports the
    // failure.
    bool Addresses(std::vector<Address>& out) override {
        out = addresses;
        return !listFails;
    }
    // Attributes are looked up under the key "<interface>/<attribute>", e.g. "eth0/operstate",
    // matching the keys that Add writes.
    bool Attribute(const std::string& name, const char* attribute, std::string& value) override {
        auto it = files.find(name + "/" + attribute);
        if (it == files.end()) return false;
        value = it->second;
        return true;
    }
    // Only host names placed in `names` resolve; any other name fails, as in the "unresolved name"
    // case.
    bool Resolve(const std::string& host, std::string& address) override {
        auto it = names.find(host);
        if (it == names.end()) return false;
        address = it->second;
        return true;
    }
    std::vector<Address> addresses;
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> names;
    bool listFails = false;

private:
    NICSource* previous_ = nullptr;
};

constexpr const char* kDisconnected = "SessionProtocol::GetHostNICStatus - CG Public NIC status is disconnected";
constexpr const char* kNoAdapter = "SessionProtocol::GetHostNICStatus - !ERROR! Failed to get CG Public Interface adapter info";

class NICStatusTest : public srvtest::ServerTest {};

TEST_F(NICStatusTest, StatusOfTheInterfaceCarryingTheAddress) {
    const struct Case {
        const char* name;
        std::string configured, operstate;
        int status;
        const char* trace;  // null: none
    } cases[] = {
        {"up", "10.1.2.3", "up", 2, nullptr},
        {"down", "10.1.2.3", "down", 1, kDisconnected},
        {"lower layer down", "10.1.2.3", "lowerlayerdown", 1, kDisconnected},
        {"dormant", "10.1.2.3", "dormant", 1, kDisconnected},
        {"not present", "10.1.2.3", "notpresent", 1, kDisconnected},
        {"another state", "10.1.2.3", "testing",
         0, "SessionProtocol::GetHostNICStatus - ERROR - GetIfEntry retrieved bad operational status for an interface"},
        {"unreadable state", "10.1.2.3", "", 0,
         "SessionProtocol::GetHostNICStatus - ERROR - Failed to retrieve an entry under GetIfTable"},
        {"host name", "cg-a.example", "up", 2, nullptr},
        {"unresolved name", "nowhere.example", "up", 0, kNoAdapter},
        {"address on no interface", "10.9.9.9", "up", 0, kNoAdapter},
        {"loopback only", "127.0.0.1", "up", 0, kNoAdapter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNIC nic;
        nic.Add("lo", "127.0.0.1", "772", "unknown");
        nic.Add("eth0", "10.1.2.3", "1", c.operstate);
        nic.names["cg-a.example"] = "10.1.2.3";
        (void)srvtest::Events::Take();
        // Events were drained just above, so the counts below see only what this one call traced.
        EXPECT_EQ(NICStatusOf(c.configured), c.status);
        const auto events = srvtest::Events::Take();
        if (c.trace != nullptr) EXPECT_EQ(srvtest::Events::CountText(events, c.trace), 1u);
        // At most one GetHostNICStatus trace may appear, and none when the case expects none. This
        // catches extra traces, not just missing ones.
        EXPECT_EQ(srvtest::Events::CountText(events, "GetHostNICStatus"), c.trace != nullptr ? 1u : 0u);
    }
}

// tun0 comes first and carries the address but has another type, so it is passed over. eth1 is met
// before eth2, so its "up" gives 2 even though eth2 is down.
TEST_F(NICStatusTest, TheFirstEthernetInterfaceWithTheAddressDecides) {
    FakeNIC nic;
    nic.Add("tun0", "10.1.2.3", "65534", "down");  // not Ethernet
    nic.Add("eth1", "10.1.2.3", "1", "up");
    nic.Add("eth2", "10.1.2.3", "1", "down");
    EXPECT_EQ(NICStatusOf("10.1.2.3"), 2);
    // The address list stays filled, but the failed return alone must give 0 and the
    // GetAdaptorInfo trace.
    nic.listFails = true;
    EXPECT_EQ(NICStatusOf("10.1.2.3"), 0);
    EXPECT_EQ(srvtest::Events::CountText(srvtest::Events::Take(),
                                         "SessionProtocol::GetHostNICStatus - !ERROR! GetAdaptorInfo returned failure"),
              1u);
}

// No FakeNIC is installed here, so whatever source the fixture leaves answers; 0 matches the
// "loopback only" case above.
TEST_F(NICStatusTest, TheHostsLoopbackIsNoEthernetInterface) {
    // The address ./run serves on: its status is unknown, and the clients decide.
    EXPECT_EQ(NICStatusOf("127.0.0.1"), 0);
}

// A registry with the CG public interface of this side, without the platform's store.
class GivenRegistry final : public CTIRegistry {
public:
    // The interface is stored in block_ before Init, so every later ReadConfigRegistryData copies
    // it out.
    explicit GivenRegistry(const std::string& cgPublicInterface) {
        block_.CGPublicInterface = cgPublicInterface;
        Init("parlo");
    }
    // These overrides do nothing, so no platform value is fixed or read into the dynamic block.
    // SetDynamic calls in the tests are what change it.
    void FixMaxQueueAllEventClient() override {}
    void FixMaxLockTimeout() override {}
    void ReadDynamic(DynamicBlock&) override {}
    void ReadConfigRegistryData(ConfigBlock& block) override { block = block_; }

private:
    CTIRegistry::ConfigBlock block_;
};

// Client records over real sessions, as the application keeps them.
class NoClientTest : public sesstest::SessionTest {
protected:
    // Order matters here. The hash and seams come before any records, and the wait for three
    // sessions comes before their IDs are taken. The registry is swapped in only after the ports
    // already listen.
    void SetUp() override {
        SessionTest::SetUp();
        ClientCB::InitHash();
        (void)SetClientSeams(&seams_);
        OpenActive();
        for (auto& c : clients_) c = std::make_unique<sesstest::Client>(Port());
        // Records binds one ClientCB per session ID, so all three sessions must exist before ids_
        // is read.
        ASSERT_TRUE(testsupport::WaitFor([] { return SessionProtocol::SessionsNow() == 3; }));
        ids_ = SessionProtocol::SessionIDsWithExtension(nullptr, 0);
        ASSERT_EQ(ids_.size(), 3u);
        // The session layer reads the interface from here on (the ports listen already).
        (void)SessionProtocol::Configure(&given_);
        nic_.Add("eth0", "10.1.2.3", "1", "up");
    }
    // Records are deleted while the seams are still installed. The registry pointer is set back to
    // the fixture's own, and the clients are closed before the base TearDown.
    void TearDown() override {
        ClientCB::DeleteAll();
        (void)SetClientSeams(nullptr);
        TransportProtocol::sm_Registry = registry_.get();
        clients_ = {};
        SessionTest::TearDown();
    }
    struct Record {
        const char* clientID;
        uint32_t services = 0;
        int32_t wexaClients = 0;
    };
    // The records, one per session, replacing those there were.
    void Records(const std::vector<Record>& records) {
        // Deleting first makes each call replace the previous case's records instead of adding to
        // them. Passing {} leaves no records at all.
        ClientCB::DeleteAll();
        ASSERT_LE(records.size(), ids_.size());
        for (size_t i = 0; i < records.size(); ++i) {
            // The record is not freed here; the next Records call or TearDown removes it through
            // DeleteAll.
            auto* client = new ClientCB(ids_[i], records[i].clientID);
            clienttest::Accept(client, clienttest::Services(records[i].services));
            client->SetWEXANumClients(records[i].wexaClients);
        }
    }

    // Members are built in this order, so nic_ is installed before SetUp runs and is removed after
    // TearDown.
    GivenRegistry given_{"10.1.2.3"};
    clienttest::RecordingSeams seams_;
    FakeNIC nic_;
    std::array<std::unique_ptr<sesstest::Client>, 3> clients_;
    std::vector<int32_t> ids_;
};

// With two rules and desk1, the count of 2 loses 1 for each rule, giving 0 and so no client.
// Adding desk2 leaves 1.
TEST_F(NoClientTest, ClientRules) {
    using servicemask::WEXA;
    const struct Case {
        const char* name;
        std::vector<Record> records;
        bool noClient;
    } cases[] = {
        {"no client records", {}, true},
        {"an ordinary client", {{"desk1"}}, false},
        {"a WEXA server without clients", {{"wexa", WEXA, 0}}, true},
        {"a WEXA server with 3 clients", {{"wexa", WEXA, 3}}, false},
        {"Quillet beside an ordinary client", {{"Quillet 2"}, {"desk1"}}, false},
        {"Quillet alone", {{"the Quillet"}}, true},
        {"an enterprise server", {{"Mobrel Enterprise Server 1"}}, true},
        // Each rule subtracts on its own: the WEXA Quillet takes the ordinary client's count too.
        {"a client matching two rules", {{"Quillet", WEXA, 0}, {"desk1"}}, true},
        {"two rules and two ordinary clients", {{"Quillet", WEXA, 0}, {"desk1"}, {"desk2"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case fully replaces the records, so the cases don't depend on their order.
        Records(c.records);
        EXPECT_EQ(ApplicationQueue::NoClientConnection(), c.noClient);
    }
}

TEST_F(NoClientTest, TheInterfaceStatusComesFirstWhenAsked) {
    constexpr const char* kDown = "SessionProtocol::NoClientConnection - CG public interface disconnected";
    constexpr const char* kUnknown = "SessionProtocol::NoClientConnection - Failed to get status for CG public interface";
    Records({{"desk1"}});
    // Not asked: the clients decide, whatever the interface.
    nic_.files["eth0/operstate"] = "down";
    // NICStatusBasedFailover is still unset, so the down interface is ignored and desk1 keeps a
    // client connected.
    EXPECT_FALSE(ApplicationQueue::NoClientConnection());
    EXPECT_EQ(srvtest::Events::CountText(srvtest::Events::Take(), "NoClientConnection"), 0u);

    // From here on, a disconnected interface outranks the client records.
    given_.SetDynamic(CTIRegistry::NICStatusBasedFailover, 1);
    EXPECT_TRUE(ApplicationQueue::NoClientConnection()) << "a disconnected interface, whatever the clients";
    EXPECT_EQ(srvtest::Events::CountText(srvtest::Events::Take(), kDown), 1u);

    nic_.files["eth0/operstate"] = "up";
    EXPECT_FALSE(ApplicationQueue::NoClientConnection());
    EXPECT_EQ(srvtest::Events::CountText(srvtest::Events::Take(), "NoClientConnection"), 0u);

    // Unknown: traced, and the clients decide.
    nic_.addresses.clear();
    EXPECT_FALSE(ApplicationQueue::NoClientConnection());
    EXPECT_EQ(srvtest::Events::CountText(srvtest::Events::Take(), kUnknown), 1u);
    Records({});
    // The status is still unknown, so it is traced again; with no records, the clients now decide
    // "no client".
    EXPECT_TRUE(ApplicationQueue::NoClientConnection());
    EXPECT_EQ(srvtest::Events::CountText(srvtest::Events::Take(), kUnknown), 1u);
}

}  // namespace
