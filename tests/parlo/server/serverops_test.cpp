// The server's console services: the selection lists, the debug switches, the default
// tracing and the dump.
#include <gtest/gtest.h>

#include <string>

#include "nuvlib/regvalue.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/ports.h"
#include "parlo/server/server.h"
#include "platform/registry.h"
#include "tests/parlo/server/server_fixture.h"

namespace {

using srvtest::Events;
using srvtest::ServerTest;

// Runs SelectShow on the trace list when trace is true, otherwise on the capture list, and returns
// the listing text. An empty list gives an empty string with no header line, which the tests
// compare against directly.
std::string List(Server& s, bool trace) {
    std::string text;
    if (trace)
        s.SetClientTrace(Server::SelectShow, -1, nullptr, text);
    else
        s.SetClientCapture(Server::SelectShow, -1, nullptr, text);
    return text;
}

// Applies one list operation to the chosen list. Only SelectShow writes text, so any text an add,
// NEXT or remove produces fails the expectation here, at the caller's step.
void Apply(Server& s, bool trace, int op, int32_t peripheralID, const char* extension) {
    std::string text;
    if (trace)
        s.SetClientTrace(op, peripheralID, extension, text);
    else
        s.SetClientCapture(op, peripheralID, extension, text);
    EXPECT_EQ(text, "") << "only a listing writes text";
}

// Asks the chosen list whether a session with this peripheral and extension is selected. A
// positive answer can use up a NEXT entry, so every call in these tests changes what the next call
// returns.
bool Selected(Server& s, bool trace, int32_t peripheralID, const char* extension) {
    return trace ? s.IsTraceClient(peripheralID, extension) : s.IsCaptureClient(peripheralID, extension);
}

// Both lists behave alike; only their line layouts differ.
class SelectionListTest : public ServerTest, public ::testing::WithParamInterface<bool> {};

// Two plain NEXT requests leave one entry. The first match consumes it and empties the list. ALL
// and NEXT applied twice each still list one of each, ALL first. Because ALL answers first, NEXT
// is never consumed. A remove without an extension then clears both entries.
TEST_P(SelectionListTest, NextIsUsedUpByTheFirstOpenAndAllMatchesFirst) {
    const bool trace = GetParam();
    EXPECT_EQ(List(*server_, trace), "");
    EXPECT_FALSE(Selected(*server_, trace, 5000, "4001"));

    Apply(*server_, trace, Server::SelectNext, -1, nullptr);
    Apply(*server_, trace, Server::SelectNext, -1, "");  // a second plain NEXT adds nothing
    EXPECT_EQ(List(*server_, trace), "Extension  Peripheral\n  NEXT\n");
    EXPECT_TRUE(Selected(*server_, trace, 5000, "4001"));
    // False because the single NEXT entry was consumed by the query just before.
    EXPECT_FALSE(Selected(*server_, trace, 5000, "4001"));
    EXPECT_EQ(List(*server_, trace), "");

    // ALL goes first, NEXT behind it; ALL matches first, so NEXT stays.
    Apply(*server_, trace, Server::SelectAll, -1, nullptr);
    Apply(*server_, trace, Server::SelectNext, -1, nullptr);
    Apply(*server_, trace, Server::SelectAll, -1, nullptr);
    Apply(*server_, trace, Server::SelectNext, -1, nullptr);
    EXPECT_EQ(List(*server_, trace), "Extension  Peripheral\n  ALL\n  NEXT\n");
    // Both queries succeed and the listing below is unchanged, so the ALL entry matched each time
    // and the NEXT behind it was never reached.
    EXPECT_TRUE(Selected(*server_, trace, 1, ""));
    EXPECT_TRUE(Selected(*server_, trace, 1, ""));
    EXPECT_EQ(List(*server_, trace), "Extension  Peripheral\n  ALL\n  NEXT\n");

    // A remove with no extension takes every entry, ALL and NEXT alike.
    Apply(*server_, trace, Server::SelectRemove, -1, nullptr);
    EXPECT_EQ(List(*server_, trace), "");
    EXPECT_FALSE(Selected(*server_, trace, 1, ""));
}

TEST_P(SelectionListTest, ExtensionEntriesMatchTheirPeripheralAndKeepTheirLayout) {
    const bool trace = GetParam();
    Apply(*server_, trace, Server::SelectExtension, 5000, "4001");
    Apply(*server_, trace, Server::SelectNext, -1, "4002");
    Apply(*server_, trace, Server::SelectExtension, -1, "4003");
    // The two layouts differ only in one space before the peripheral column. A '+' marks a NEXT
    // entry, and -1 is printed for an entry added without a peripheral.
    EXPECT_EQ(List(*server_, trace), trace ? "Extension  Peripheral\n"
                                             "     4001     5000\n"
                                             "+    4002     -1\n"
                                             "     4003     -1\n"
                                           : "Extension  Peripheral\n"
                                             "     4001    5000\n"
                                             "+    4002    -1\n"
                                             "     4003    -1\n");
    struct Case {
        int32_t peripheralID;
        const char* extension;
        bool selected;
    } cases[] = {
        {5001, "4001", false},  // its own peripheral only; the NEXT for 4002 waits for 4002
        {5000, "4001", true},   {5000, "4001", true},  // kept: not a NEXT entry
        {7, "4003", true},                              // any peripheral
        {5000, "4002", true},   {5000, "4002", false},  // an extension's NEXT is used up too
        {5000, "4009", false},  {5000, nullptr, false},
    };
    // The cases run in order because a matching NEXT entry is consumed. The first 5000/4002 query
    // succeeds and the identical one after it fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.peripheralID) + "/" + (c.extension ? c.extension : "(null)"));
        EXPECT_EQ(Selected(*server_, trace, c.peripheralID, c.extension), c.selected);
    }

    // An existing entry takes the new kind instead of a second entry.
    Apply(*server_, trace, Server::SelectNext, 5000, "4001");
    // The converted 4001 entry now acts as NEXT: one match, then it is gone.
    EXPECT_TRUE(Selected(*server_, trace, 5000, "4001"));
    EXPECT_FALSE(Selected(*server_, trace, 5000, "4001"));

    // Removing an extension nobody has changes nothing; removing one takes only its entries.
    const std::string before = List(*server_, trace);
    Apply(*server_, trace, Server::SelectRemove, -1, "9999");
    EXPECT_EQ(List(*server_, trace), before);
    // At this point only 4003 is left, since 4001's and 4002's NEXT entries were used up. It was
    // added with peripheral -1, yet this remove given 5000 still takes it and leaves the list
    // empty.
    Apply(*server_, trace, Server::SelectRemove, 5000, "4003");
    EXPECT_EQ(List(*server_, trace), "");
}

// Runs every SelectionListTest twice: true exercises the trace list and false the capture list.
// The generated names are Trace and Capture.
INSTANTIATE_TEST_SUITE_P(TraceAndCapture, SelectionListTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Trace" : "Capture"; });

// An ALL entry in the trace list selects nothing for capture, so the two lists hold their entries
// independently.
TEST_F(ServerTest, SelectionListsAreSeparate) {
    Apply(*server_, true, Server::SelectAll, -1, nullptr);
    EXPECT_TRUE(server_->IsTraceClient(5000, "4001"));
    EXPECT_FALSE(server_->IsCaptureClient(5000, "4001"));
}

// Each DebugControl argument of -1 leaves its switch alone. The returned text always reports the
// current switch states, so two untouched calls return the same report.
TEST_F(ServerTest, DebugControlReportsAndTogglesOnlyWhatIsGiven) {
    server_->CreateApplication();
    CTIApplication& app = *server_->GetApplication();
    const std::string untouched = "\nDebugControl: OPCHeartbeats=on CallstateTrace=off AcceptConnections=on SimSendError=0\n";
    EXPECT_EQ(server_->DebugControl(-1, -1, -1, -1, -1, -1), untouched);
    EXPECT_EQ(server_->DebugControl(-1, -1, -1, -1, -1, -1), untouched);

    // Third argument 1 turns OPCHeartbeats off. Fifth argument 2 sets the verbose level, which the
    // model server then reports. Verbose appears in the text only for a call that gives a level.
    EXPECT_EQ(server_->DebugControl(-1, -1, 1, -1, 2, -1),
              "\nDebugControl: OPCHeartbeats=off Verbose=2 CallstateTrace=off AcceptConnections=on SimSendError=0\n");
    EXPECT_EQ(model::Server().VerboseLevel(), 2);
    // The level stays until it is given again; a negative one is 0.
    EXPECT_EQ(server_->DebugControl(-1, -1, 0, 1, -1, -1).find("Verbose="), std::string::npos);
    EXPECT_EQ(model::Server().VerboseLevel(), 2);
    EXPECT_TRUE(app.IsCallstateTraceOn());
    EXPECT_TRUE(model::Server().CallStateTraceOn());
    // Fourth argument 0 turns call-state tracing off again. The level -7 is stored and reported as
    // 0.
    const std::string text = server_->DebugControl(-1, -1, -1, 0, -7, -1);
    EXPECT_NE(text.find("OPCHeartbeats=on Verbose=0 CallstateTrace=off "), std::string::npos) << text;
    EXPECT_EQ(model::Server().VerboseLevel(), 0);
    EXPECT_FALSE(model::Server().CallStateTraceOn());
}

TEST_F(ServerTest, DefaultTraceWritesTheProcessesEMSKey) {
    // The process name is the last component of the registry key the default trace writes to, as
    // the path built below shows.
    server_->SetProcessName("parlo");
    // Without the key: refused, traced.
    EXPECT_EQ(server_->SetDefaultTrace(true), 1);
    // Before the key exists, SetDefaultTrace returns 1 and logs exactly one event naming the
    // failed RegOpenKeyEx.
    EXPECT_EQ(Events::CountText(Events::Take(), "Server::SetDefaultTrace - Error 2 on RegOpenKeyEx"), 1u);

    const std::string path = "SOFTWARE\\Quenlo Systems, Inc.\\ZUR\\parlo\\EMS\\CurrentVersion\\Library\\Processes\\parlo";
    plat::RegKey key = nullptr;
    // Creates the process's key so that the default-trace switch further down can write into it.
    ASSERT_EQ(plat::RegCreateKey(plat::RegRoot(), path.c_str(), &key), 0u);
    // Nonzero user data stored beforehand lets the loop show that each switch rewrites EMSUserData
    // rather than leaving it.
    const uint8_t traceBits[3] = {0xFF, 0x01, 0x80};
    (void)RegSetBinary(key, "EMSUserData", traceBits, sizeof traceBits);
    // Prefills 16 bytes with 0xEE so unread bytes cannot pass as a value, then trims to the size
    // the registry reports. An ASSERT inside this lambda returns only from the lambda, not from
    // the test.
    auto read = [&](const char* name, std::vector<uint8_t>& bytes, uint32_t& type) {
        bytes.assign(16, 0xEE);
        uint32_t size = 16;
        ASSERT_EQ(plat::RegQueryValue(key, name, &type, bytes.data(), &size), 0u);
        bytes.resize(size);
    };
    // Turns default tracing on, then off, through DebugControl's sixth argument. Each pass expects
    // the matching report line. EMSTraceMask must be a four-byte DWORD whose first byte is 240
    // when on and 0 when off. EMSUserData must become a single zero byte either way.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        const std::string text = server_->DebugControl(-1, -1, -1, -1, -1, on ? 1 : 0);
        EXPECT_NE(text.find(on ? " Default tracing turned ON\n" : " Default tracing turned OFF\n"), std::string::npos);
        std::vector<uint8_t> bytes;
        uint32_t type = 0;
        read("EMSTraceMask", bytes, type);
        EXPECT_EQ(type, plat::REG_DWORD);
        EXPECT_EQ(bytes, (std::vector<uint8_t>{static_cast<uint8_t>(on ? 240 : 0), 0, 0, 0}));
        read("EMSUserData", bytes, type);
        EXPECT_EQ(type, plat::REG_BINARY);
        EXPECT_EQ(bytes, std::vector<uint8_t>{0});
    }
    (void)plat::RegCloseKey(key);
}

TEST_F(ServerTest, ZeroTraceBitIsACallersMistake) {
    // Trace bits are 1-based, so bit 0 returns false and logs the error event checked below.
    EXPECT_FALSE(SVRTraceON(0));
    EXPECT_EQ(Events::CountText(Events::Take(), "Error in SVRTraceON - Called with 0 Bit Value - Values must be 1-based - Returning Trace False"), 1u);
}

TEST_F(ServerTest, DumpShowsTheServerThenTheApplicationAndSessionLayers) {
    server_->SetProcessName("parlo");
    server_->SetRootDirectory("/srv/parlo");
    server_->SetDMPSystemID(3);
    // Before CreateApplication the dump holds only the server section.
    std::string dump = server_->DumpServer();
    // rfind with start position 0 can match only at offset 0, so this checks that the dump begins
    // with these two lines, values included.
    EXPECT_EQ(dump.rfind("Server:\n    ProcessName=parlo ShutdownType=0 Duplex=0 Side=1\n"
                         "    DorvatBaseDir=/srv/parlo RegistryBase=ZUR\\parlo DMPSystemID=3\n",
                         0),
              0u)
        << dump;
    EXPECT_NE(dump.find("\n    State=IDLE StateInitTime="), std::string::npos) << dump;
    EXPECT_EQ(dump.find("CTIApplication:"), std::string::npos) << "no application yet";

    server_->CreateApplication();
    dump = server_->DumpServer();
    // After CreateApplication the application section comes first. It is followed by the master
    // SessionProtocol section and then the master TransportProtocol section, and the EXPECT_LT
    // checks below enforce that order.
    const size_t app = dump.find("\nCTIApplication:\n");
    const size_t master = dump.find("\nSessionProtocol (MASTER):\n    m_State=sessionUnknown   sm_SessionsNow=0\n");
    const size_t transport = dump.find("\nTransportProtocol (MASTER):\n");
    ASSERT_NE(app, std::string::npos) << dump;
    ASSERT_NE(master, std::string::npos) << dump;
    ASSERT_NE(transport, std::string::npos) << dump;
    EXPECT_LT(app, master);
    EXPECT_LT(master, transport);
}

}  // namespace
