// The trace and capture selection commands typed into parlo-console against a real parlo
// made active by the stand-in OPC: the trace keywords in the registry and as EMS reads them
// back, the selection lists, and the capture files and traces of the sessions they select.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ctimsg/msgtypes.h"
#include "platform/byteorder.h"
#include "tests/parlo/process/active_parlo.h"
#include "tests/support/wait.h"

namespace {

using parlotest::Process;

const std::string kEmsKey =
    parlotest::kCompany + parlotest::kBase + "\\EMS\\CurrentVersion\\Library\\Processes\\parlo";

// parlo-console with one -c per line against this test's server; its output.
std::string Console(const std::vector<std::string>& lines) {
    std::string command = PARLO_CONSOLE_BIN;
    for (const std::string& line : lines) command += " -c " + parlotest::Quote(line);
    const testsupport::Ran ran = testsupport::RunCommand(command + " 2>&1");
    EXPECT_EQ(ran.status, 0) << ran.out;
    return ran.out;
}

// Runs the line until its output holds `text` (EMS reads a changed key a moment later).
bool ConsoleShows(const std::string& line, const std::string& text, std::string* last) {
    return testsupport::WaitFor([&] { return (*last = Console({line})).find(text) != std::string::npos; },
                                20000);
}

class ConsoleTrace : public parlotest::ActiveParlo {
protected:
    // The server's working directory, where its capture files go.
    std::filesystem::path ServerDirectory() const {
        return std::filesystem::read_symlink("/proc/" + std::to_string(parlo_->Pid()) + "/cwd");
    }
    std::filesystem::path CaptureFile(const std::string& name) const {
        return ServerDirectory() / "cticap" / (name + ".cap");
    }
};

TEST_F(ConsoleTrace, TraceKeywordsGoToTheRegistryAndBackThroughEms) {
    ASSERT_EQ(parlotest::Get(kEmsKey, "EMSUserData"), "hex:");
    EXPECT_EQ(Console({"trace route_*"}), "");
    const testsupport::Ran got = parlotest::Reg("get " + parlotest::Quote(kEmsKey) + " EMSUserData");
    EXPECT_EQ(got.out, "hex:01,60\n");

    std::string listed;
    ASSERT_TRUE(ConsoleShows("ltrace", "route_table                           8       On", &listed)) << listed;
    EXPECT_NE(listed.find("lock_route                            9       Off"), std::string::npos) << listed;
    EXPECT_NE(listed.find("route_register                        10      On"), std::string::npos) << listed;
    EXPECT_NE(listed.find("route_dialog                          11      On"), std::string::npos) << listed;
    EXPECT_NE(listed.find("\nTraceMask=0x0000\n"), std::string::npos) << listed;

    EXPECT_EQ(Console({"trace * /off"}), "");
    EXPECT_EQ(parlotest::Get(kEmsKey, "EMSUserData"), "hex:");

    parlotest::SetDword(kEmsKey, "EMSTraceMask", 5);
    EXPECT_TRUE(ConsoleShows("list_trace", "\nTraceMask=0x0005 (TR_PROC_1+TR_PROC_3)\n", &listed)) << listed;

    // Default tracing on: the mask 240 and the user bits one zero byte.
    const std::string debug = Console({"debug /on"});
    EXPECT_NE(debug.find(" Default tracing turned ON"), std::string::npos) << debug;
    EXPECT_EQ(parlotest::Get(kEmsKey, "EMSTraceMask"), "dword:000000f0");
    EXPECT_TRUE(ConsoleShows("ltrace", "\nTraceMask=0x00F0 (TR_PROC_5+TR_PROC_6+TR_PROC_7+TR_PROC_8)\n", &listed))
        << listed;
}

TEST_F(ConsoleTrace, SelectionListsPrintInTheirTwoLayouts) {
    EXPECT_EQ(Console({"ctrace", "capture"}), "");
    EXPECT_EQ(Console({"ctrace /ext 4001", "ctrace /next /ext 4002 /periph 5000", "capture /ext 4001",
                       "capture /next /ext 4002 /periph 5000"}),
              "");
    EXPECT_EQ(Console({"ctrace"}), "Extension  Peripheral\n     4001     -1\n+    4002     5000\n");
    EXPECT_EQ(Console({"capture"}), "Extension  Peripheral\n     4001    -1\n+    4002    5000\n");
    EXPECT_EQ(Console({"ctrace /clear", "capture /clear", "ctrace /all", "ctrace /next", "ctrace"}),
              "Extension  Peripheral\n  ALL\n  NEXT\n");
}

// One capture file's records: the frames' message types, with the header and end stamps
// checked on the way.
std::vector<uint32_t> RecordedTypes(const std::string& bytes) {
    std::vector<uint32_t> types;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_GE(bytes.size(), 28u);
    if (bytes.size() < 28) return types;
    EXPECT_EQ(plat::LoadLE32(p), 0x11111111u);
    EXPECT_EQ(plat::LoadLE32(p + 8), 0x33333333u);
    size_t at = 20;
    while (at + 8 < bytes.size() && plat::LoadLE32(p + at) == 0x77777777u) {
        const uint32_t length = plat::LoadLE32(p + at + 4);
        if (at + 24 + length > bytes.size()) break;
        const uint8_t* frame = p + at + 16;
        EXPECT_EQ(plat::LoadBE32(frame), length - 8) << "the frame as on the wire";
        types.push_back(plat::LoadBE32(frame + 4));
        EXPECT_EQ(plat::LoadLE32(frame + length), length);
        EXPECT_EQ(plat::LoadLE32(frame + length + 4), 0x88888888u);
        at += 24 + length;
    }
    EXPECT_EQ(bytes.size(), at + 8) << "only records between the header and the end stamps";
    if (at + 8 == bytes.size()) {
        EXPECT_EQ(plat::LoadLE32(p + at), 0x66666666u);
        EXPECT_EQ(plat::LoadLE32(p + at + 4), 0x22222222u);
    }
    return types;
}

TEST_F(ConsoleTrace, CaptureOfTheNextSessionUntilCleared) {
    const std::string id = "next";
    const std::filesystem::path file = CaptureFile(id);

    EXPECT_EQ(Console({"capture /next", "capture"}), "Extension  Peripheral\n  NEXT\n");
    // No heartbeats: the file then holds the open alone.
    auto next = Client({"ClientID=" + id, "ServiceMask=0x10", "IdleTimeout=0xFFFFFFFF"});
    ASSERT_TRUE(next->WaitText("OPEN_CONF")) << next->Output() << parlo_->Output();
    EXPECT_TRUE(parlo_->WaitText("capture of client " + id + " started in cticap/" + id + ".cap"))
        << parlo_->Output();
    EXPECT_EQ(Console({"capture"}), "") << "NEXT is used up";
    // The one after it is not captured.
    const std::string other = "after";
    auto after = Client({"ClientID=" + other, "ServiceMask=0x10", "IdleTimeout=0xFFFFFFFF"});
    ASSERT_TRUE(after->WaitText("OPEN_CONF")) << after->Output();

    EXPECT_EQ(Console({"capture /clear"}), "");
    EXPECT_TRUE(parlo_->WaitText("capture of client " + id + " stopped")) << parlo_->Output();
    EXPECT_EQ(RecordedTypes(testsupport::ReadFile(file)),
              (std::vector<uint32_t>{static_cast<uint32_t>(OPEN_REQ), static_cast<uint32_t>(OPEN_CONF)}));
    EXPECT_FALSE(std::filesystem::exists(CaptureFile(other)));
}

TEST_F(ConsoleTrace, CaptureFilesStayInTheirDirectory) {
    // A ClientID that climbs out of cticap/: its file is made inside it all the same.
    const std::string tag = "esc";
    const std::filesystem::path outside = ServerDirectory() / (tag + ".cap");
    EXPECT_EQ(Console({"capture /all"}), "");
    auto climber = Client({"ClientID=../" + tag, "ServiceMask=0x10", "IdleTimeout=0xFFFFFFFF"});
    ASSERT_TRUE(climber->WaitText("OPEN_CONF")) << climber->Output();
    ASSERT_TRUE(parlo_->WaitText("capture of client ../" + tag + " started in cticap/")) << parlo_->Output();
    EXPECT_FALSE(std::filesystem::exists(outside));
    bool inside = false;
    for (const auto& entry : std::filesystem::directory_iterator(ServerDirectory() / "cticap")) {
        if (entry.path().filename().string().find(tag) == std::string::npos) continue;
        inside = true;
    }
    EXPECT_TRUE(inside);

    // The DEBUG service bit captures without any list.
    EXPECT_EQ(Console({"capture /clear", "capture"}), "");
    const std::string debug = "debug";
    auto debugged = Client({"ClientID=" + debug, "ServiceMask=0x80000010", "IdleTimeout=0xFFFFFFFF"});
    ASSERT_TRUE(debugged->WaitText("OPEN_CONF")) << debugged->Output();
    EXPECT_TRUE(parlo_->WaitText("capture of client " + debug + " started in cticap/" + debug + ".cap"))
        << parlo_->Output();
    EXPECT_TRUE(std::filesystem::exists(CaptureFile(debug)));
}

TEST_F(ConsoleTrace, AnAgentSessionOfATracedExtensionIsTraced) {
    EXPECT_EQ(Console({"ctrace /ext 4001"}), "");
    const std::string id = "agent";
    auto agent = Client({"ClientID=" + id, "ServiceMask=0x01", "CTIPeripheralID=5000", "AgentID=1001",
                         "AgentExtension=4001", "IdleTimeout=30"});
    ASSERT_TRUE(agent->WaitText("OPEN_CONF")) << agent->Output() << parlo_->Output();
    // The traced session's OPEN_REQ is traced with its fields.
    EXPECT_TRUE(parlo_->WaitText("ClientID:\"" + id + "\"")) << parlo_->Output();

    // Another extension is not.
    const std::string other = "plain";
    auto plain = Client({"ClientID=" + other, "ServiceMask=0x01", "CTIPeripheralID=5000", "AgentID=1002",
                         "AgentExtension=4002", "IdleTimeout=30"});
    ASSERT_TRUE(plain->WaitText("OPEN_CONF")) << plain->Output() << parlo_->Output();
    // Its open has been handled, trace or none, before the broadcast that follows it.
    EXPECT_EQ(Console({"send_message \"after the opens\""}), "");
    ASSERT_TRUE(parlo_->WaitText("BROADCAST MESSAGE: after the opens")) << parlo_->Output();
    EXPECT_EQ(parlo_->Output().find("ClientID:\"" + other + "\""), std::string::npos) << parlo_->Output();
}

}  // namespace
