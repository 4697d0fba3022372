// A client's configuration queries over real sessions: the tables of CONFIG_REQUEST_EVENT in
// their order between CONFIG_BEGIN_EVENT and CONFIG_END_EVENT, the keys of the frame, what a
// protocol version may receive, the session as a configuration client that hears the next
// change, CONFIG_KEY_EVENT, and configuration events a client sends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/eventmasks.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/msgtypes.h"
#include "parlo/model/agentconfig.h"
#include "parlo/model/calltypeconfig.h"
#include "parlo/model/configkey.h"
#include "parlo/model/deviceconfig.h"
#include "parlo/model/mrdconfig.h"
#include "parlo/model/serviceconfig.h"
#include "parlo/model/skillgroupconfig.h"
#include "tests/parlo/app/csta_app_fixture.h"
#include "tests/parlo/model/opc_record_builder.h"

namespace cstatest {
namespace {

namespace el = elementid;
using sesstest::Received;

// SetUp loads kKey; kNewKey is set by a batch update, so KeysOf can tell whether a frame carries
// the old key or the new one.
constexpr double kKey = 2.5, kNewKey = 3.75;
constexpr int32_t kPeripheral = 5000;

// Message types compare as uint32_t against Received::type.
uint32_t T(CTIMsgType type) { return static_cast<uint32_t>(type); }

// The seven key fields of the frame and the key event.
const uint32_t kKeyFields[] = {el::ServiceConfigKey,  el::SkillGroupConfigKey, el::AgentConfigKey,
                               el::DeviceConfigKey,   el::CallTypeConfigKey,   el::PeripheralConfigKey,
                               el::AgentDeskSettingsConfigKey};

// The key fields a message carries, each checked to hold `key`.
std::vector<uint32_t> KeysOf(BaseMSG& msg, double key) {
    // Fields are returned in kKeyFields order, not the message's: a begin event holding
    // AgentConfigKey and ServiceConfigKey yields {ServiceConfigKey, AgentConfigKey}.
    std::vector<uint32_t> present;
    for (uint32_t field : kKeyFields) {
        if (msg.Present(field) == 0) continue;
        present.push_back(field);
        int length = 0;
        const uint8_t* bytes = msg.GetUNSPEC(field, length);
        double got = 0;
        // Each key travels as 8 raw bytes holding a double.
        EXPECT_EQ(8, length) << field;
        // The copy happens only for an 8-byte field, so a wrong length fails the check above
        // without reading past the bytes.
        if (bytes != nullptr && length == 8) std::memcpy(&got, bytes, 8);
        EXPECT_EQ(key, got) << field;
    }
    return present;
}

class ConfigQueryTest : public CSTAAppTest {
protected:
    void SetUp() override {
        CSTAAppTest::SetUp();
        // Update 0 loads the key outside a batch, so no change event goes out for it.
        SetKey(kKey, 0);
    }
    void TearDown() override {
        // The tables outlive the test: take out what it put in.
        ClearTable(ServiceConfig::Table());
        ClearTable(SkillGroupConfig::Table());
        ClearTable(MRDConfig::Table());
        ClearTable(DeviceConfig::Table());
        ClearTable(CallTypeConfig::Table());
        // Each agent that AddAgent loaded is taken out by sending its skill target ID again with 2
        // instead of 1 as the first argument; that call is expected to return non-null.
        for (int32_t stid : agents_) {
            modeltest::AgentRecordSpec gone;
            gone.stid = stid;
            const modeltest::OPCRecord r = modeltest::AgentRecord(gone);
            EXPECT_NE(nullptr, AgentConfig::ProcessAgentRecord(2, r.begin(), r.end(), 0));
        }
        // Zero undoes a lowered limit a test may have set.
        AgentConfig::OverrideMaxMessageSize(0);
        model::ClearConfigKey();
        CSTAAppTest::TearDown();
    }
    template <class Rec>
    static void ClearTable(model::ConfigTable<Rec>& table) {
        // The tables are shared with the server thread, so they change only under the server lock.
        model::ServerLockGuard guard(model::ServerLock());
        // Keys are gathered first and taken afterwards, so the map is not changed while ForEach
        // walks it.
        std::vector<uint64_t> keys;
        table.map.ForEach([&](const Rec& r) { keys.push_back(r.Key()); });
        for (uint64_t k : keys) (void)table.map.Take(k);
        // Deferred entries go too, or a later test could see them applied.
        table.deferred.clear();
    }
    static void SetKey(double key, uint32_t update) {
        const modeltest::OPCRecord r = modeltest::KeyRecord(key);
        // ASSERT_* may only be used in a function returning void; it ends this helper, not the
        // test.
        ASSERT_NE(nullptr, model::SetConfigKey(1, r.begin(), r.end(), update));
    }
    void AddAgent(const modeltest::AgentRecordSpec& agent) {
        const modeltest::OPCRecord r = modeltest::AgentRecord(agent);
        ASSERT_EQ(r.end(), AgentConfig::ProcessAgentRecord(1, r.begin(), r.end(), 0));
        // Kept so TearDown can remove the agent.
        agents_.push_back(agent.stid);
    }
    // One record in each of the tables the order cases name; peripherals and desk settings
    // stay empty.
    void LoadTables() {
        // Any of the Process*Record functions fits, since all take (1, begin, end, 0) here; a full
        // consume means the record was accepted.
        auto add = [](auto process, const modeltest::OPCRecord& r) {
            ASSERT_EQ(r.end(), process(1, r.begin(), r.end(), 0));
        };
        add(ServiceConfig::ProcessServiceRecord, modeltest::ServiceRecord(3001, 1, kPeripheral, {}));
        add(SkillGroupConfig::ProcessSkillGroupRecord, modeltest::SkillGroupRecord(2001, 5, kPeripheral));
        add(MRDConfig::ProcessMRDRecord, modeltest::MRDRecord(1, "Voice"));
        add(DeviceConfig::ProcessDeviceRecord, modeltest::DeviceRecord(4001, 4, kPeripheral));
        add(CallTypeConfig::ProcessCallTypeRecord, modeltest::CallTypeRecord(9001, "sales"));
        modeltest::AgentRecordSpec ann;
        ann.stid = 7001;
        ann.groups = {2001};
        ann.services = {1};
        // The agent names group 2001 and service 1 loaded above, so its record links to existing
        // entries.
        AddAgent(ann);
    }

    // A session of that version whose OPEN_REQ asks for configuration changes `configMask`;
    // true once OPEN_CONF came. (Versions before 24 carry no unique instance ID.)
    bool OpenConfigClient(sesstest::Client& c, const std::string& uniqueID, uint32_t version = 24,
                             uint32_t configMask = 0) {
        // Services 0x10 and client ID "cfg", the same for every configuration client here.
        auto open = sesstest::OpenReq(1, 30, 0x10, "cfg", version);
        open->SetUINT(el::ConfigMsgMask, configMask);
        if (version >= 24) open->SetSTRING(el::UniqueInstanceID, uniqueID);
        // False when the send fails or the first reply is not OPEN_CONF.
        return c.Send(*open, version) && c.Read(version).type == kOpenConfType;
    }
    static bool Ask(sesstest::Client& c, uint32_t info, uint32_t version = 24, int32_t peripheral = kPeripheral) {
        ConfigRequestEventMSG req;
        req.SetUINT(el::ConfigurationInformation, info);
        // The signed peripheral ID is sent in an unsigned field, so it is cast.
        req.SetUINT(el::CTIPeripheralID, static_cast<uint32_t>(peripheral));
        return c.Send(req, version);
    }
    // What the session received up to and including CONFIG_END_EVENT (or nothing more came).
    static std::vector<Received> Frame(sesstest::Client& c, uint32_t version = 24) {
        std::vector<Received> got;
        for (;;) {
            Received r = c.Read(version);
            // Type 0 means nothing more came, so a frame cut short is returned as far as it got.
            if (r.type == 0) break;
            // Checked before the move, since `r` is not read afterwards.
            const bool end = r.type == T(CTIMsgType::CONFIG_END_EVENT);
            got.push_back(std::move(r));
            if (end) break;
        }
        return got;
    }

    // What the session received before the answer to a key request sent now: the server
    // serves a session's requests in order, so this is everything sent before it was served.
    static std::vector<Received> BeforeKeyAnswer(sesstest::Client& c) {
        std::vector<Received> got;
        ConfigRequestKeyEventMSG ask;
        ask.SetUINT(el::CTIPeripheralID, kPeripheral);
        // A failed send returns empty, which callers read the same as "nothing sent".
        if (!c.Send(ask)) return got;
        for (;;) {
            Received r = c.Read();
            // Stops at the key answer; anything else, such as a stray frame, is collected.
            if (r.type == 0 || r.type == T(CTIMsgType::CONFIG_KEY_EVENT)) break;
            got.push_back(std::move(r));
        }
        return got;
    }

    // Skill target IDs loaded through AddAgent, removed in TearDown.
    std::vector<int32_t> agents_;
};

TEST_F(ConfigQueryTest, TablesComeInTheirOrderBetweenABeginWithTheirKeysAndAnEnd) {
    LoadTables();
    // Each case sends one request on the same session and checks the frame it gets back, so one
    // frame must end before the next request is read.
    const uint32_t kBegin = T(CTIMsgType::CONFIG_BEGIN_EVENT), kEnd = T(CTIMsgType::CONFIG_END_EVENT);
    const uint32_t kService = T(CTIMsgType::CONFIG_SERVICE_EVENT), kGroup = T(CTIMsgType::CONFIG_SKILL_GROUP_EVENT);
    const uint32_t kAgent = T(CTIMsgType::CONFIG_AGENT_EVENT), kMRD = T(CTIMsgType::CONFIG_MRD_EVENT);
    const uint32_t kCallType = T(CTIMsgType::CONFIG_CALL_TYPE_EVENT), kDevice = T(CTIMsgType::CONFIG_DEVICE_EVENT);
    const struct {
        uint32_t info;
        std::vector<uint32_t> types;
        std::vector<uint32_t> keys;  // the key fields of the CONFIG_BEGIN_EVENT
    } cases[] = {
        {0x12, {kBegin, kGroup, kCallType, kEnd}, {el::SkillGroupConfigKey, el::CallTypeConfigKey}},
        {0x21, {kBegin, kService, kMRD, kEnd}, {el::ServiceConfigKey, el::AgentConfigKey}},
        {0x24, {kBegin, kMRD, kAgent, kEnd}, {el::AgentConfigKey}},
        {0x05, {kBegin, kService, kAgent, kEnd}, {el::ServiceConfigKey, el::AgentConfigKey}},
        // The MRD table has no key of its own.
        {0x20, {kBegin, kMRD, kEnd}, {el::AgentConfigKey}},
        {0x1F, {kBegin, kService, kGroup, kAgent, kDevice, kCallType, kEnd},
         {el::ServiceConfigKey, el::SkillGroupConfigKey, el::AgentConfigKey, el::DeviceConfigKey,
          el::CallTypeConfigKey}},
        // Empty tables send no page, and the frame still comes.
        {0xC0, {kBegin, kEnd}, {el::PeripheralConfigKey, el::AgentDeskSettingsConfigKey}},
        {0x50, {kBegin, kCallType, kEnd}, {el::CallTypeConfigKey, el::PeripheralConfigKey}},
    };
    sesstest::Client c(Port());
    // One session serves all cases: frames must not bleed into each other.
    ASSERT_TRUE(OpenConfigClient(c, "u-order"));
    for (const auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << "info 0x" << std::hex << tc.info);
        // The cases show a fixed order across tables: 0x21 gives service before MRD, 0x24 MRD
        // before agent, and 0x1F service, group, agent, device, call type.
        ASSERT_TRUE(Ask(c, tc.info));
        std::vector<Received> got = Frame(c);
        EXPECT_EQ(tc.types, Types(got));
        ASSERT_FALSE(got.empty());
        ASSERT_NE(nullptr, got.front().msg);
        BaseMSG& begin = *got.front().msg;
        // ConfigType 1 marks an answer to a request; a change frame carries 2, as the change test
        // below checks.
        EXPECT_EQ(1, begin.GetUSHORT(el::ConfigType));
        // The begin event echoes the mask exactly as asked.
        EXPECT_EQ(tc.info, begin.GetUINT(el::ConfigurationInformation));
        // Every key field present must hold kKey, and only the listed ones may be present; an
        // MRD-only request (0x20) still carries AgentConfigKey.
        EXPECT_EQ(tc.keys, KeysOf(begin, kKey));
        ASSERT_NE(nullptr, got.back().msg);
        // Status 0 is a complete frame.
        EXPECT_EQ(0u, got.back().msg->GetUINT(el::ConfigEndStatus));
    }
}

TEST_F(ConfigQueryTest, AgentServicesGoOnlyToVersion24AndLater) {
    LoadTables();
    const uint32_t kBegin = T(CTIMsgType::CONFIG_BEGIN_EVENT), kEnd = T(CTIMsgType::CONFIG_END_EVENT);
    for (const auto& [version, types] :
         {std::pair{23u, std::vector<uint32_t>{kBegin, kEnd}},
          std::pair{24u, std::vector<uint32_t>{kBegin, T(CTIMsgType::CONFIG_AGENT_SERVICE_EVENT), kEnd}}}) {
        SCOPED_TRACE(version);
        sesstest::Client c(Port());
        // Each version uses its own session and unique ID, since OpenConfigClient omits the unique
        // ID below 24.
        ASSERT_TRUE(OpenConfigClient(c, "u-v" + std::to_string(version), version));
        ASSERT_TRUE(Ask(c, configinfomask::CONFIG_AGENT_SERVICE_MASK, version));
        EXPECT_EQ(types, Types(Frame(c, version)));
    }
}

TEST_F(ConfigQueryTest, NoTablesAskedIsNoAnswerButTheNextChangeComesFramed) {
    const uint32_t callTypes = configmsgmask::CONFIG_MSG_CALL_TYPE;
    sesstest::Client asked(Port()), silent(Port());
    ASSERT_TRUE(OpenConfigClient(asked, "u-asked", 24, callTypes));
    const int32_t askedID = SessionIDOf("u-asked");
    // The same mask without a request: not a configuration client, so it hears nothing.
    ASSERT_TRUE(OpenConfigClient(silent, "u-silent", 24, callTypes));
    // A mask of 0 asks for no table: no frame comes, yet the session becomes a configuration
    // client for kPeripheral.
    ASSERT_TRUE(Ask(asked, 0));
    // The key answer comes after any reply to the request, so an empty result shows the request
    // sent nothing.
    EXPECT_TRUE(BeforeKeyAnswer(asked).empty());
    {
        // Client records are read under the server lock, like the server thread's writes.
        model::ServerLockGuard guard(model::ServerLock());
        const ClientCB* client = ClientCB::Find(askedID);
        ASSERT_NE(nullptr, client);
        EXPECT_TRUE(client->TakesConfigEvents());
        EXPECT_EQ(static_cast<uint32_t>(kPeripheral), client->GetConfigPeripheralID());
    }

    // A call type added in a batch, then the batch's key.
    const modeltest::OPCRecord ct = modeltest::CallTypeRecord(9002, "support");
    // The last argument 1 puts the record in a batch; nothing is sent until the batch's key is
    // set.
    ASSERT_EQ(ct.end(), CallTypeConfig::ProcessCallTypeRecord(1, ct.begin(), ct.end(), 1));
    // Setting the key with update 1 closes the batch and sends the change frame to configuration
    // clients.
    SetKey(kNewKey, 1);
    std::vector<Received> got = Frame(asked);
    ASSERT_EQ((std::vector<uint32_t>{T(CTIMsgType::CONFIG_BEGIN_EVENT), T(CTIMsgType::CONFIG_CALL_TYPE_EVENT),
                                     T(CTIMsgType::CONFIG_END_EVENT)}),
              Types(got));
    BaseMSG& begin = *got.front().msg;
    // 2 marks a change frame, as opposed to 1 for an answered request.
    EXPECT_EQ(2, begin.GetUSHORT(el::ConfigType));
    EXPECT_EQ(configinfomask::CONFIG_CALL_TYPE, begin.GetUINT(el::ConfigurationInformation));
    // Only the changed table's key is sent, and it is the new one.
    EXPECT_EQ(std::vector<uint32_t>{el::CallTypeConfigKey}, KeysOf(begin, kNewKey));
    EXPECT_EQ(0u, got.back().msg->GetUINT(el::ConfigEndStatus));
    // The fence follows the change in the queue, so an empty result before it shows the silent
    // session got no frame.
    const std::string after = Fence();
    EXPECT_TRUE(Until(silent, after).empty());
}

TEST_F(ConfigQueryTest, AgentPagesStayWithinTheVersionsLimit) {
    // 100 skill groups each make an agent record big enough that a page holds few.
    std::vector<int32_t> groups;
    // 100 groups make each agent record large enough that one page holds only a few agents.
    for (int32_t g = 0; g < 100; ++g) {
        const modeltest::OPCRecord r = modeltest::SkillGroupRecord(20000 + g, g, kPeripheral);
        ASSERT_EQ(r.end(), SkillGroupConfig::ProcessSkillGroupRecord(1, r.begin(), r.end(), 0));
        groups.push_back(20000 + g);
    }
    constexpr int kAgents = 25;
    for (int32_t i = 0; i < kAgents; ++i) {
        modeltest::AgentRecordSpec agent;
        agent.stid = 8000 + i;
        agent.login = std::to_string(8000 + i);
        agent.groups = groups;
        AddAgent(agent);
    }
    for (uint32_t version : {20u, 22u, 24u}) {
        SCOPED_TRACE(version);
        sesstest::Client c(Port());
        ASSERT_TRUE(OpenConfigClient(c, "u-limit" + std::to_string(version), version));
        ASSERT_TRUE(Ask(c, configinfomask::CONFIG_AGENT, version));
        // Raw frames: the limit is on the bytes of a message on the wire.
        const int limit = AgentConfig::GetMaxMessageSize(version);
        int records = 0, pages = 0;
        for (;;) {
            uint8_t header[8];
            pollfd p{c.fd(), POLLIN, 0};
            // poll waits up to 20 s; a timeout fails rather than blocking recv.
            ASSERT_GT(::poll(&p, 1, 20000), 0);
            ASSERT_EQ(8, ::recv(c.fd(), header, 8, MSG_WAITALL));
            // The header holds the body length and then the type, both big-endian; the length
            // excludes the 8 header bytes, hence 8 + length below.
            const uint32_t length = plat::LoadBE32(header), type = plat::LoadBE32(header + 4);
            std::vector<uint8_t> frame(header, header + 8);
            frame.resize(8 + length);
            ASSERT_EQ(static_cast<ssize_t>(length), ::recv(c.fd(), frame.data() + 8, length, MSG_WAITALL));
            if (type == T(CTIMsgType::CONFIG_END_EVENT)) {
                BaseMSGPtr end = BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), version);
                ASSERT_NE(nullptr, end);
                EXPECT_EQ(0u, end->GetUINT(el::ConfigEndStatus));
                break;
            }
            // The begin event and any other type are skipped; only agent pages count toward the
            // limit.
            if (type != T(CTIMsgType::CONFIG_AGENT_EVENT)) continue;
            // The limit applies to the whole frame, header included.
            EXPECT_LE(static_cast<int>(frame.size()), limit);
            BaseMSGPtr page = BaseMSG::Decode(frame.data(), static_cast<int>(frame.size()), version);
            ASSERT_NE(nullptr, page);
            records += page->GetUSHORT(el::NumRecords);
            ++pages;
        }
        // Across all pages the counts add up to the 25 agents: none lost or repeated.
        EXPECT_EQ(kAgents, records);
        // More than two pages shows the records were actually split.
        EXPECT_GT(pages, 2);
    }
}

TEST_F(ConfigQueryTest, AnAgentTooLargeForAnyPageEndsThePartialStatusEvenWhenServicesFollow) {
    modeltest::AgentRecordSpec ann;
    ann.stid = 7001;
    ann.services = {1};
    // A 200-character description alone makes the agent record larger than the 150-byte limit set
    // below.
    ann.description = std::string(200, 'd');
    AddAgent(ann);
    // Between the service record's size and the agent record's.
    AgentConfig::OverrideMaxMessageSize(150);
    sesstest::Client c(Port());
    ASSERT_TRUE(OpenConfigClient(c, "u-partial"));
    // The agent table cannot send its one record, but the agent service page, which fits, still
    // comes.
    ASSERT_TRUE(Ask(c, configinfomask::CONFIG_AGENT | configinfomask::CONFIG_AGENT_SERVICE_MASK));
    std::vector<Received> got = Frame(c);
    EXPECT_EQ((std::vector<uint32_t>{T(CTIMsgType::CONFIG_BEGIN_EVENT), T(CTIMsgType::CONFIG_AGENT_SERVICE_EVENT),
                                     T(CTIMsgType::CONFIG_END_EVENT)}),
              Types(got));
    ASSERT_FALSE(got.empty());
    // The end event reports 5 rather than 0 because a record was left out.
    EXPECT_EQ(5u, got.back().msg->GetUINT(el::ConfigEndStatus));  // CONFIGEND_PARTIAL
}

TEST_F(ConfigQueryTest, KeyRequestGetsTheKeyInSevenFieldsAndClientsConfigEventsGetNothing) {
    sesstest::Client c(Port());
    ASSERT_TRUE(OpenConfigClient(c, "u-key"));
    ConfigRequestKeyEventMSG ask;
    ask.SetUINT(el::CTIPeripheralID, kPeripheral);
    ASSERT_TRUE(c.Send(ask));
    Received got = c.Read();
    ASSERT_EQ(T(CTIMsgType::CONFIG_KEY_EVENT), got.type);
    ASSERT_NE(nullptr, got.msg);
    EXPECT_EQ(0u, got.msg->GetUINT(el::ConfigKeyStatus));
    // All seven key fields are present here, unlike the begin events, which carry only the keys of
    // the tables asked for.
    EXPECT_EQ(std::vector<uint32_t>(std::begin(kKeyFields), std::end(kKeyFields)), KeysOf(*got.msg, kKey));

    // The server's own events, sent by a client, are traced and answered with nothing; the
    // session stays.
    ConfigKeyEventMSG key;
    key.SetUINT(el::ConfigKeyStatus, 0);
    ConfigEndEventMSG end;
    end.SetUINT(el::ConfigEndStatus, 0);
    ConfigAgentEventMSG agents;
    agents.SetUSHORT(el::NumRecords, 0);
    // These are sent as if they were requests; the server is expected to answer none of them.
    for (BaseMSG* m : {static_cast<BaseMSG*>(&key), static_cast<BaseMSG*>(&end), static_cast<BaseMSG*>(&agents)})
        ASSERT_TRUE(c.Send(*m));
    // The key answer still comes, which shows the session is open; nothing before it shows no
    // reply to the three events.
    EXPECT_TRUE(BeforeKeyAnswer(c).empty());
}

TEST_F(ConfigQueryTest, EveryQueryOfAnUnknownSessionIsTracedAndSendsNothing) {
    const struct {
        CTIMsgType type;
        const char* trace;
    } rows[] = {
        {CTIMsgType::CONFIG_REQUEST_EVENT, "ProcessConfigRequestEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_REQUEST_KEY_EVENT, "ProcessConfigRequestKeyEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_KEY_EVENT, "ProcessConfigKeyEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_BEGIN_EVENT, "ProcessConfigBeginEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_END_EVENT, "ProcessConfigEndEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_SERVICE_EVENT, "ProcessConfigServiceEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_SKILL_GROUP_EVENT, "ProcessConfigSkillGroupEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_AGENT_EVENT, "ProcessConfigAgentEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_DEVICE_EVENT, "ProcessConfigDeviceEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_MRD_EVENT, "ProcessConfigMRDEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_PERIPHERAL_EVENT, "ProcessConfigPeripheralEventMSG - sessionID 4242 not found"},
        {CTIMsgType::CONFIG_AGENT_DESK_SETTINGS_EVENT,
         "ProcessConfigAgentDeskSettingsEventMSG - sessionID 4242 not found"},
    };
    (void)srvtest::Events::Take();
    for (const auto& row : rows) {
        SCOPED_TRACE(T(row.type));
        // The row is looked up by message type in the application's handler table and must be
        // built.
        const CTIApplication::ClientRow* entry = CTIApplication::FindClientRow(static_cast<int32_t>(row.type));
        ASSERT_NE(nullptr, entry);
        EXPECT_EQ(CTIApplication::RowState::Built, entry->state);
        // The handlers read only the request's fields: a configuration request stands in.
        auto stand = std::make_unique<ConfigRequestEventMSG>();
        stand->SetUINT(el::ConfigurationInformation, 0x1F);
        (app_.get()->*(entry->function))(4242, std::move(stand), 0);
        // Exactly one trace per call: the handler reports the unknown session and does nothing
        // more.
        EXPECT_EQ(1u, Traced(row.trace));
    }
}

}  // namespace
}  // namespace cstatest
