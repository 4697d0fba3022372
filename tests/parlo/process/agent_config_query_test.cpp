// The stand-in's config-agents line fills the real server's agent configuration table: a
// version-24 client that asks for the agent table then gets every record back, each with
// the identity the stand-in gave it, in pages within the version's page limit.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/eventmasks.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/servicemask.h"
#include "peers/client/cticlient.h"
#include "platform/byteorder.h"
#include "platform/clock.h"
#include "tests/parlo/process/active_parlo.h"

namespace {

constexpr uint32_t kVersion = 24;
// The largest agent page the server may send a version-24 client, header included,
// written here on its own.
constexpr size_t kAgentPageLimit = 12500;
constexpr int kWaitMs = 20000;

// A client session that keeps each frame it reads whole, for its size and its fields.
class FrameClient {
public:
    explicit FrameClient(const std::string& port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FrameClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    FrameClient(const FrameClient&) = delete;
    FrameClient& operator=(const FrameClient&) = delete;

    bool Send(BaseMSGPtr msg) {
        std::string error;
        const std::vector<uint8_t> frame = msg ? cticlient::EncodeFrame(*msg, kVersion, &error) : std::vector<uint8_t>{};
        return fd_ >= 0 && !frame.empty() &&
               ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    // The next frame, header included; empty when none came within the bound.
    std::vector<uint8_t> Next() {
        const int64_t deadline = plat::MonotonicNs() + int64_t{kWaitMs} * 1000000;
        std::vector<uint8_t> frame(8);
        if (!ReadN(frame.data(), 8, deadline)) return {};
        const uint32_t length = plat::LoadBE32(frame.data());
        if (length > cticlient::kMaxBody) return {};
        frame.resize(8 + length);
        if (!ReadN(frame.data() + 8, length, deadline)) return {};
        return frame;
    }

private:
    bool ReadN(uint8_t* to, size_t n, int64_t deadline) {
        for (size_t done = 0; done < n;) {
            const int64_t left = (deadline - plat::MonotonicNs()) / 1000000;
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            const ssize_t got = ::recv(fd_, to + done, n - done, 0);
            if (got <= 0) return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    int fd_ = -1;
};

uint32_t TypeOf(const std::vector<uint8_t>& frame) { return plat::LoadBE32(frame.data() + 4); }

BaseMSGPtr Line(const std::string& line) {
    std::string error;
    BaseMSGPtr msg = cticlient::ParseScriptLine(line, &error);
    EXPECT_NE(nullptr, msg) << line << ": " << error;
    return msg;
}

class AgentConfigQuery : public parlotest::ActiveParlo {};

TEST_F(AgentConfigQuery, TheStandInsAgentsComeBackFromAConfigurationQuery) {
    constexpr uint32_t kAgents = 300, kFirst = 9000, kFirstStid = 1009000;
    // 300 records take several messages of the OPC link; the key after them applies them at
    // once, and its batch event comes after that.
    Opc("config-agents 300 9000", "config-agents set 300");
    ASSERT_TRUE(parlo_->WaitText("1 Added records of the ConfigKeys table.", kWaitMs)) << parlo_->Output();

    FrameClient c(port_);
    std::string error;
    BaseMSGPtr open = cticlient::MakeOpenReq(
        {"ServiceMask=" + std::to_string(servicemask::ALL_EVENTS | servicemask::CONFIG_EVENTS), "ClientID=cfg-agents"},
        &error);
    ASSERT_TRUE(c.Send(std::move(open))) << error;
    std::vector<uint8_t> frame;
    do frame = c.Next();
    while (!frame.empty() && TypeOf(frame) != OPEN_CONF);
    ASSERT_FALSE(frame.empty()) << "no OPEN_CONF";

    ASSERT_TRUE(c.Send(Line("CONFIG_REQUEST_EVENT ConfigurationInformation=" +
                            std::to_string(configinfomask::CONFIG_AGENT) + " CTIPeripheralID=5000")));
    std::map<uint32_t, std::string> loginBySkillTarget;
    int pages = 0;
    bool begun = false;
    for (;;) {
        frame = c.Next();
        ASSERT_FALSE(frame.empty()) << "the answer stopped after " << pages << " agent pages";
        const uint32_t type = TypeOf(frame);
        if (type == CONFIG_BEGIN_EVENT) begun = true;
        if (type == CONFIG_END_EVENT) {
            BaseMSGPtr end = BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), kVersion);
            ASSERT_NE(nullptr, end);
            EXPECT_EQ(0u, end->GetUINT(elementid::ConfigEndStatus));
            break;
        }
        if (type != CONFIG_AGENT_EVENT) continue;
        EXPECT_TRUE(begun) << "an agent page before CONFIG_BEGIN_EVENT";
        EXPECT_LE(frame.size(), kAgentPageLimit);
        BaseMSGPtr page = BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), kVersion);
        ASSERT_NE(nullptr, page);
        ++pages;
        const uint16_t records = page->GetUSHORT(elementid::NumRecords);
        EXPECT_LE(records, 10u);
        for (uint16_t k = 0; k < records; ++k) {
            const char* login = page->GetSTRING(elementid::LoginID, k);
            EXPECT_EQ(5000u, page->GetUINT(elementid::FltPeripheralID, k));
            loginBySkillTarget[page->GetUINT(elementid::FltAgentSkillTargetID, k)] = login ? login : "";
        }
    }
    ASSERT_EQ(kAgents, loginBySkillTarget.size()) << pages << " pages";
    for (uint32_t i = 0; i < kAgents; ++i)
        EXPECT_EQ(std::to_string(kFirst + i), loginBySkillTarget[kFirstStid + i]) << "SkillTargetID " << kFirstStid + i;
    // Every record the stand-in wrote was read to its end.
    EXPECT_EQ(std::string::npos, parlo_->Output().find("runs past the end")) << parlo_->Output();
}

}  // namespace
