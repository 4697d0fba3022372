// Configuration queries against the real parlo, the stand-in MDS and the stand-in OPC: the
// tables a client asks for, in their order between CONFIG_BEGIN_EVENT and CONFIG_END_EVENT;
// what a version-23 client gets of the agent services; a client that asked for no table but
// hears the next change the stand-in sends, framed; the configuration key; and configuration
// events a client sends, which get no answer.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/parlo/model/opc_record_builder.h"
#include "tests/parlo/process/active_parlo.h"
#include "tests/parlo/process/cti_session.h"

namespace {

using parlotest::CtiSession;

const std::vector<std::string> kAllKeys = {"ServiceConfigKey",  "SkillGroupConfigKey", "AgentConfigKey",
                                           "DeviceConfigKey",   "CallTypeConfigKey",   "PeripheralConfigKey",
                                           "AgentDeskSettingsConfigKey"};

std::string Hex(const modeltest::OPCRecord& r) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : r.bytes) out += {kDigits[b >> 4], kDigits[b & 15]};
    return out;
}

// The lines a session received from its `from`th line on.
std::vector<std::string> LinesFrom(CtiSession& s, size_t from) {
    std::vector<std::string> out;
    std::istringstream lines(s.All());
    std::string line;
    for (size_t i = 0; std::getline(lines, line); ++i)
        if (i >= from) out.push_back(line);
    return out;
}

std::vector<std::string> TypesOf(const std::vector<std::string>& lines) {
    std::vector<std::string> types;
    for (const std::string& l : lines) types.push_back(l.substr(0, l.find(' ')));
    return types;
}

// The value of a key field on a CONFIG_BEGIN_EVENT or CONFIG_KEY_EVENT line ("" when absent).
std::string KeyOf(const std::string& line, const std::string& key) {
    const size_t at = line.find(" " + key + ":");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// The key fields a line shows, in the message's order.
std::vector<std::string> KeysOf(const std::string& line) {
    std::vector<std::string> keys;
    for (const std::string& key : kAllKeys)
        if (!KeyOf(line, key).empty()) keys.push_back(key);
    return keys;
}

class ConfigQueries : public parlotest::ActiveParlo {
protected:
    // One record in each of the tables the cases name, and an agent with an enabled service:
    // the server is configured already, so they come as a batch of additions that its key
    // applies.
    void LoadTables() {
        modeltest::AgentRecordSpec ann;
        ann.stid = 7001;
        ann.groups = {2001};
        ann.services = {1};
        Opc("config 7 op=1 update=1 num=1 raw=" + Hex(modeltest::ServiceRecord(3001, 1, 5000, {})) + "\n" +
                "config 6 op=1 update=1 num=1 raw=" + Hex(modeltest::SkillGroupRecord(2001, 5, 5000)) + "\n" +
                "config 13 op=1 update=1 num=1 raw=" + Hex(modeltest::MRDRecord(1, "Voice")) + "\n" +
                "config 9 op=1 update=1 num=1 raw=" + Hex(modeltest::CallTypeRecord(9001, "sales")) + "\n" +
                "config 5 op=1 update=1 num=1 raw=" + Hex(modeltest::AgentRecord(ann)) + "\n" +
                "config 10 update=1 raw=" + Hex(modeltest::KeyRecord(2.0)),
            "table 10 num 1");
        // The start took no key: the first one the server reports is the batch's.
        ASSERT_TRUE(parlo_->WaitText("1 Added records of the ConfigKeys table.")) << parlo_->Output();
        for (const char* table : {"Services", "SkillGroups", "MRDs", "CallTypes", "Agents"})
            EXPECT_NE(parlo_->Output().find(std::string("1 Added records of the ") + table + " table."),
                      std::string::npos)
                << table << parlo_->Output();
    }
    std::unique_ptr<CtiSession> Open(const std::vector<std::string>& words) {
        auto s = std::make_unique<CtiSession>(port_, words);
        EXPECT_NE("", s->Opened()) << s->All() << s->Error() << parlo_->Output();
        return s;
    }
    // Sends one line the client has no InvokeID for; a failure when it was not written.
    static void SendEvent(CtiSession& s, const std::string& line) {
        EXPECT_EQ(CtiSession::kNoInvokeID, s.Send(line)) << line << ": " << s.Error();
    }
    // Sends the request and waits for the next CONFIG_END_EVENT; the lines from the request on.
    std::vector<std::string> Query(CtiSession& s, const std::string& request) {
        const size_t from = LinesFrom(s, 0).size();
        const size_t ends = s.Count("CONFIG_END_EVENT");
        SendEvent(s, request);
        EXPECT_TRUE(s.WaitCount("CONFIG_END_EVENT", ends + 1)) << s.All() << parlo_->Output();
        return LinesFrom(s, from);
    }
};

TEST_F(ConfigQueries, TablesComeInTheirOrderInsideTheFrame) {
    LoadTables();
    auto s = Open({"ClientID=cfg"});
    const struct {
        const char* info;
        std::vector<std::string> types;
        std::vector<std::string> keys;
    } cases[] = {
        {"0x12",
         {"CONFIG_BEGIN_EVENT", "CONFIG_SKILL_GROUP_EVENT", "CONFIG_CALL_TYPE_EVENT", "CONFIG_END_EVENT"},
         {"SkillGroupConfigKey", "CallTypeConfigKey"}},
        {"0x21", {"CONFIG_BEGIN_EVENT", "CONFIG_SERVICE_EVENT", "CONFIG_MRD_EVENT", "CONFIG_END_EVENT"},
         {"ServiceConfigKey", "AgentConfigKey"}},
        {"0x24", {"CONFIG_BEGIN_EVENT", "CONFIG_MRD_EVENT", "CONFIG_AGENT_EVENT", "CONFIG_END_EVENT"},
         {"AgentConfigKey"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.info);
        const std::vector<std::string> got =
            Query(*s, std::string("CONFIG_REQUEST_EVENT ConfigurationInformation=") + tc.info + " PeripheralID=5000");
        EXPECT_EQ(tc.types, TypesOf(got)) << s->All();
        ASSERT_FALSE(got.empty());
        EXPECT_NE(std::string::npos, got.front().find("ConfigType:CONFIG_SOLICITED")) << got.front();
        EXPECT_EQ(tc.keys, KeysOf(got.front())) << got.front();
        EXPECT_NE(std::string::npos, got.back().find("ConfigEndStatus:CONFIGEND_SUCCESS")) << got.back();
    }
}

TEST_F(ConfigQueries, AVersion23ClientGetsTheFrameAndNoAgentServices) {
    LoadTables();
    for (const auto& [version, types] :
         {std::pair{"23", std::vector<std::string>{"CONFIG_BEGIN_EVENT", "CONFIG_END_EVENT"}},
          std::pair{"24", std::vector<std::string>{"CONFIG_BEGIN_EVENT", "CONFIG_AGENT_SERVICE_EVENT",
                                                   "CONFIG_END_EVENT"}}}) {
        SCOPED_TRACE(version);
        auto s = Open({std::string("VersionNumber=") + version, "ClientID=cfg" + std::string(version)});
        EXPECT_EQ(types, TypesOf(Query(*s, "CONFIG_REQUEST_EVENT ConfigurationInformation=0x200 PeripheralID=5000")))
            << s->All();
    }
}

// A client that asks for no table gets no answer, and the configuration events it sends get
// none either: the answer to its key request is the first thing it receives. From then on it
// hears the changes its ConfigMsgMask selects, each framed, and the key it then asks for is
// the new one in all seven fields.
TEST_F(ConfigQueries, AClientOfNoTablesHearsTheNextChangeFramedAndGetsTheKey) {
    auto s = Open({"ClientID=cfg", "ConfigMsgMask=0x10"});
    const size_t from = LinesFrom(*s, 0).size();
    SendEvent(*s, "CONFIG_REQUEST_EVENT ConfigurationInformation=0 PeripheralID=5000");
    SendEvent(*s, "CONFIG_AGENT_EVENT NumRecords=0");
    SendEvent(*s, "CONFIG_END_EVENT ConfigEndStatus=0");
    SendEvent(*s, "CONFIG_REQUEST_KEY_EVENT PeripheralID=5000");
    ASSERT_TRUE(s->WaitCount("CONFIG_KEY_EVENT", 1)) << s->All() << parlo_->Output();
    EXPECT_EQ(std::vector<std::string>{"CONFIG_KEY_EVENT"}, TypesOf(LinesFrom(*s, from))) << s->All();

    // A call type added in a batch, then the batch's key: the change reaches the client.
    const size_t before = LinesFrom(*s, 0).size();
    Opc("config 9 op=1 update=1 num=1 raw=" + Hex(modeltest::CallTypeRecord(9002, "support")) + "\n" +
            "config 10 update=1 raw=" + Hex(modeltest::KeyRecord(3.5)),
        "table 10 num 1");
    ASSERT_TRUE(s->WaitCount("CONFIG_END_EVENT", 1)) << s->All() << parlo_->Output();
    const std::vector<std::string> got = LinesFrom(*s, before);
    EXPECT_EQ((std::vector<std::string>{"CONFIG_BEGIN_EVENT", "CONFIG_CALL_TYPE_EVENT", "CONFIG_END_EVENT"}),
              TypesOf(got))
        << s->All();
    ASSERT_FALSE(got.empty());
    EXPECT_NE(std::string::npos, got.front().find("ConfigType:CONFIG_UNSOLICITED")) << got.front();
    EXPECT_EQ(std::vector<std::string>{"CallTypeConfigKey"}, KeysOf(got.front())) << got.front();
    const std::string newKey = KeyOf(got.front(), "CallTypeConfigKey");

    SendEvent(*s, "CONFIG_REQUEST_KEY_EVENT PeripheralID=5000");
    ASSERT_TRUE(s->WaitCount("CONFIG_KEY_EVENT", 2)) << s->All();
    std::string key;
    for (const std::string& line : LinesFrom(*s, 0))
        if (CtiSession::Is(line, "CONFIG_KEY_EVENT")) key = line;
    EXPECT_NE(std::string::npos, key.find("ConfigKeyStatus:CONFIG_SUCCESS ")) << key;
    EXPECT_EQ(kAllKeys, KeysOf(key)) << key;
    for (const std::string& field : kAllKeys) EXPECT_EQ(newKey, KeyOf(key, field)) << field << " in " << key;
}

}  // namespace
