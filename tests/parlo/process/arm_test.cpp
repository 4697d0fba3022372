// Agent reporting against the real parlo, stand-in MDS and OPC: each of the thirty ARM
// messages of an AGENT_REPORTING session reaches the stand-in with its fields (read from its
// field line, written from its own layouts), the answers come back, the task-list request
// gets its events, and a refusal sends nothing.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctimsg/names.h"
#include "peers/opc/arm_wire.h"
#include "tests/parlo/arm_requests.h"
#include "tests/parlo/process/active_parlo.h"
#include "tests/parlo/process/cti_session.h"

namespace {

using parlotest::CtiSession;

constexpr int32_t kPath = 33;
constexpr int32_t kAgent = 4401;

class ARMProcess : public parlotest::ActiveParlo {
protected:
    std::unique_ptr<CtiSession> Open(const std::string& name, uint32_t mask, uint32_t firstInvoke) {
        std::vector<std::string> words = {"ClientID=" + name, "UniqueInstanceID=" + name + "-uii",
                                          "ServiceMask=" + std::to_string(mask), "IdleTimeout=0xFFFFFFFF"};
        if ((mask & 0x400) != 0) words.push_back("ApplicationPathID=" + std::to_string(kPath));
        auto s = std::make_unique<CtiSession>(port_, words, firstInvoke);
        const std::string open = s->Opened();
        EXPECT_NE(open, "") << name << ": " << s->All() << s->Error() << opc_->Output();
        return open.empty() ? nullptr : std::move(s);
    }
    // The words of the stand-in's n-th field line of `name` (1 the first), waiting for it.
    std::set<std::string> FieldsOf(const std::string& name, size_t n) {
        const std::string key = "parlo-opc: fields " + name + " (";
        if (!opc_->WaitCountLines(key, n)) return {};
        const std::string& out = opc_->Output();
        size_t at = std::string::npos;
        for (size_t i = 0; i < n; ++i) at = out.find(key, at == std::string::npos ? 0 : at + 1);
        std::istringstream line(out.substr(at, out.find('\n', at) - at));
        std::set<std::string> words;
        for (std::string w; line >> w;) words.insert(w);
        return words;
    }
    static std::string At(int offset, uint32_t value) {
        return "@" + std::to_string(offset) + "=" + std::to_string(static_cast<int32_t>(value));
    }
};

TEST_F(ARMProcess, EachMessageReachesTheStandInAndItsAnswerComesBack) {
    auto s = Open("armp", 0x400, 0x300);
    ASSERT_TRUE(s);
    uint32_t invoke = 0x300;
    for (const auto& [ctiType, armType] : armtest::kRelays) {
        const opcpeer::ArmLayout& l = *opcpeer::FindArmLayout(armType);
        SCOPED_TRACE(l.name);
        BaseMSGPtr msg = armtest::ARMRequest(ctiType, ++invoke, kAgent, kPath);
        ASSERT_TRUE(s->SendMessage(*msg)) << s->Error();
        const std::set<std::string> f = FieldsOf(l.name, 1);
        ASSERT_FALSE(f.empty()) << opc_->Output();
        if (l.uii) {
            EXPECT_TRUE(f.count("uii=\"armp-uii\"")) << opc_->Output();
        }
        if (l.clientAt >= 0) {
            EXPECT_TRUE(f.count(At(l.clientAt, invoke)));
        }
        if (l.invokeAt >= 0) {
            EXPECT_EQ(l.role != opcpeer::ArmRole::kRequest, f.count(At(l.invokeAt, invoke)) == 1)
                << "a request carries the new OPC invoke ID, an indication the client's";
        }
        if (l.texts == 13) {
            for (int t = 0; t < 13; ++t) {
                EXPECT_TRUE(f.count("t" + std::to_string(t) + "=\"\\xFF\"")) << t;
            }
            EXPECT_TRUE(f.count("ecc=0:"));
        }
        if (l.role == opcpeer::ArmRole::kRequest) {
            const std::string answer = MsgTypeName(static_cast<int32_t>(ctiType + 1));
            EXPECT_NE(s->Wait(answer, invoke), "") << s->All() << opc_->Output();
        }
    }
    // The task-list request is answered with the begin, list and end events; the end of the
    // agent initialisation with the ready event.
    for (const char* event : {"AGENT_TASKS_BEGIN_EVENT", "AGENT_TASKS_EVENT", "AGENT_TASKS_END_EVENT",
                              "AGENT_INIT_READY_EVENT"})
        EXPECT_NE(s->Wait(event, 0), "") << event << "\n" << s->All();
}

// Refusals answer once and the stand-in hears nothing of them.
TEST_F(ARMProcess, RefusalsSendNothingToTheStandIn) {
    auto plain = Open("armplain", 0x10, 0x400);
    auto arm = Open("armref", 0x400, 0x500);
    ASSERT_TRUE(plain && arm);
    BaseMSGPtr login = armtest::ARMRequest(MEDIA_LOGIN_REQ, 0x401, kAgent, kPath);
    ASSERT_TRUE(plain->SendMessage(*login));
    const std::string failure = plain->Wait("FAILURE_CONF", 0x401);
    EXPECT_NE(failure.find("Status:E_CTI_FUNCTION_NOT_AVAILABLE"), std::string::npos) << failure;
    BaseMSGPtr endTask = armtest::ARMRequest(END_TASK_IND, 0x501, kAgent, kPath);
    endTask->SetUSHORT(elementid::ZURDisposition, 36);
    ASSERT_TRUE(arm->SendMessage(*endTask));
    EXPECT_NE(arm->Wait("FAILURE_CONF", 0x501), "") << arm->All();
    BaseMSGPtr otherPath = armtest::ARMRequest(SET_APP_PATH_DATA_IND, 0x502, kAgent, kPath + 1);
    ASSERT_TRUE(arm->SendMessage(*otherPath));
    EXPECT_NE(arm->Wait("FAILURE_RESP", 0x502), "") << arm->All();
    // The answers came after anything the server would have sent.
    EXPECT_EQ(std::string::npos, opc_->Output().find("parlo-opc: recv ARM_MEDIA_LOGIN_REQ"));
    EXPECT_EQ(std::string::npos, opc_->Output().find("parlo-opc: recv ARM_END_TASK_IND"));
    EXPECT_EQ(std::string::npos, opc_->Output().find("parlo-opc: recv ARM_SET_APP_PATH_DATA_IND"));
}

}  // namespace
