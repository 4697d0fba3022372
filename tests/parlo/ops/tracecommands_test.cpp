// The trace and capture selection commands run in this process beside a Server, without a
// monitor session: trace works on a registry browser of its own over the process's EMS key,
// and what the commands print goes to the EMS trace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nuvlib/emsinternal.h"
#include "nuvlib/reader.h"
#include "parlo/ops/monitorserver.h"
#include "parlo/ops/tracecommands.h"
#include "platform/byteorder.h"
#include "platform/registry.h"
#include "tests/parlo/server/server_fixture.h"

namespace {

using srvtest::Events;

const std::string kEmsKey =
    "SOFTWARE\\Quenlo Systems, Inc.\\ZUR\\parlo\\EMS\\CurrentVersion\\Library\\Processes\\parlo";

class TraceCommandTest : public srvtest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        TraceCommandsAnchor();
        server_->SetProcessName("parlo");
        server_->CreateApplication();
        // Without a session, MonitorPrint traces what it is given once the server exists.
        MonitorServer::Init("ZUR\\parlo", "parlo");
        Events::Take();
    }
    void TearDown() override {
        EMSStopSettingsWatch();
        ServerTest::TearDown();
    }
    // Runs one command line; what it printed (and the reader's errors).
    std::string Run(const std::string& line) {
        Events::Take();
        std::string collected;
        reader_.ExecuteLine(line.c_str(), nullptr, &collected);
        std::string text = collected;
        for (const srvtest::Event& e : Events::Take()) text += e.Text() + "\n";
        return text;
    }
    static void SetUserData(const std::vector<uint8_t>& bytes) {
        plat::RegKeyHolder key;
        ASSERT_EQ(plat::RegCreateKey(plat::RegRoot(), kEmsKey.c_str(), key.out()), 0u);
        ASSERT_EQ(plat::RegSetValue(key.get(), "EMSUserData", plat::REG_BINARY, bytes.data(),
                                    static_cast<uint32_t>(bytes.size())),
                  0u);
    }
    static std::vector<uint8_t> UserData(uint32_t* type = nullptr) {
        plat::RegKeyHolder key;
        EXPECT_EQ(plat::RegOpenKey(plat::RegRoot(), kEmsKey.c_str(), key.out()), 0u);
        uint32_t size = 64;
        uint32_t t = 0;
        std::vector<uint8_t> data(size);
        EXPECT_EQ(plat::RegQueryValue(key.get(), "EMSUserData", &t, data.data(), &size), 0u);
        data.resize(size);
        if (type) *type = t;
        return data;
    }
    // EMS takes the EMS key's trace mask and user bits as a running process does on a change.
    static void LoadEmsSettings(uint32_t traceMask) {
        plat::RegKeyHolder key;
        ASSERT_EQ(plat::RegOpenKey(plat::RegRoot(), kEmsKey.c_str(), key.out()), 0u);
        uint8_t le[4];
        plat::StoreLE32(le, traceMask);
        ASSERT_EQ(plat::RegSetValue(key.get(), "EMSTraceMask", plat::REG_DWORD, le, 4), 0u);
        EMSReadSettings(key.get());
    }
    Reader reader_;
};

TEST_F(TraceCommandTest, TraceSetsAndClearsTheKeywordBits) {
    struct Case {
        std::vector<uint8_t> before;
        const char* line;
        std::vector<uint8_t> after;
    } cases[] = {
        // route_table 8, route_register 10, route_dialog 11; lock_route (9) stays clear.
        {{}, "trace route_*", {0x01, 0x60}},
        {{0x01, 0x60}, "trace lock_route", {0x01, 0xE0}},
        {{0xFF, 0xFE}, "trace * /off", {}},
        {{0xFF, 0xFE}, "trace *", {0xFF, 0xFE}},
        // Bit 15 grows a one-byte value to two.
        {{0x80}, "trace ecc_variables", {0x80, 0x02}},
        // The negated forms: /noon switches off, /nooff switches on.
        {{0xFF, 0xFE}, "trace client_* /noon", {0x07, 0xFE}},
        {{}, "trace periph_variables /nooff", {0x00, 0x04}},
        {{}, "trace route_[dt]*", {0x01, 0x20}},
        {{0x20}, "trace Client_heartbeats /off", {0x20}},  // case-sensitive: no match
        // No match still rewrites the value, cut after its last non-zero byte.
        {{0x10, 0x00, 0x00}, "trace no_such_keyword", {0x10}},
    };
    for (const Case& c : cases) {
        SetUserData(c.before);
        EXPECT_EQ(Run(c.line), "") << c.line;
        uint32_t type = 0;
        EXPECT_EQ(UserData(&type), c.after) << c.line;
        EXPECT_EQ(type, plat::REG_BINARY) << c.line;
    }
}

TEST_F(TraceCommandTest, TraceReportsWhatItCannotChange) {
    // The browser tells why, then the command.
    const std::string missing = Run("trace route_*");
    EXPECT_EQ(missing.find("RegistryAccess::OpenRegDir - RegOpenKey failed for Software\\Quenlo Systems, "
                           "Inc.\\ZUR\\parlo\\ems\\CurrentVersion\\Library\\Processes\\parlo\n"),
              0u)
        << missing;
    EXPECT_EQ(missing.substr(missing.size() - 51), "Error: Unable to change to EMS registry directory.\n");

    SetUserData({});
    {
        plat::RegKeyHolder key;
        ASSERT_EQ(plat::RegOpenKey(plat::RegRoot(), kEmsKey.c_str(), key.out()), 0u);
        const uint8_t dword[4] = {5, 0, 0, 0};
        ASSERT_EQ(plat::RegSetValue(key.get(), "EMSUserData", plat::REG_DWORD, dword, 4), 0u);
    }
    EXPECT_EQ(Run("trace route_*"), "Error: Unable to update EMSUserData.\n");
    uint32_t type = 0;
    EXPECT_EQ(UserData(&type), (std::vector<uint8_t>{5, 0, 0, 0}));
    EXPECT_EQ(type, plat::REG_DWORD);
}

TEST_F(TraceCommandTest, ListTraceShowsTheBitsAndTheMask) {
    SetUserData({});
    ASSERT_EQ(Run("trace route_*"), "");
    LoadEmsSettings(5);
    const std::string listed = Run("ltrace");
    const char* lines[] = {
        "    Trace Bit Name                    Bit#    Status\n",
        "------------------------------------------------------\n",
        "client_agent_statistics_brief         1       Off   \n",
        "lock_route                            9       Off   \n",
        "route_table                           8       On    \n",
        "route_register                        10      On    \n",
        "route_dialog                          11      On    \n",
        "ecc_variables                         15      Off   \n",
        "\nTraceMask=0x0005 (TR_PROC_1+TR_PROC_3)\n",
    };
    for (const char* line : lines) EXPECT_NE(listed.find(line), std::string::npos) << line << listed;
    EXPECT_EQ(listed.find("lock_route"), listed.find("route_table") - 53) << "keyword order";

    struct Mask {
        uint32_t mask;
        const char* text;
    } masks[] = {
        {0, "\nTraceMask=0x0000\n"},
        {0xF0, "\nTraceMask=0x00F0 (TR_PROC_5+TR_PROC_6+TR_PROC_7+TR_PROC_8)\n"},
        {0x180, "\nTraceMask=0x0180 (TR_PROC_8)\n"},
    };
    for (const Mask& m : masks) {
        LoadEmsSettings(m.mask);
        const std::string text = Run("list_trace");
        EXPECT_EQ(text.substr(text.find("\nTraceMask")), m.text) << text;
    }
}

TEST_F(TraceCommandTest, SelectionListsFollowTheSwitches) {
    // Nothing listed, nothing printed.
    EXPECT_EQ(Run("client_trace"), "");
    EXPECT_EQ(Run("ctrace /ext 4001"), "");
    EXPECT_EQ(Run("ctrace /ext 4002 /periph 5000 /next"), "");
    EXPECT_EQ(Run("ctrace"), "Extension  Peripheral\n     4001     -1\n+    4002     5000\n");
    EXPECT_EQ(Run("ctrace /clear /ext 4001"), "");
    EXPECT_EQ(Run("ctrace"), "Extension  Peripheral\n+    4002     5000\n");
    EXPECT_EQ(Run("ctrace /clear"), "");
    EXPECT_EQ(Run("ctrace"), "");

    // The capture list has its own layout; /all wins over /ext.
    EXPECT_EQ(Run("capture /all /ext 4001"), "");
    EXPECT_EQ(Run("capture /ext 4003 /periph 7"), "");
    EXPECT_EQ(Run("client_capture /nonext"), "");
    EXPECT_EQ(Run("capture /trace"), "Extension  Peripheral\n  ALL\n  NEXT\n     4003    7\n");
    // The trace list was left alone.
    EXPECT_EQ(Run("ctrace"), "");
}

}  // namespace
