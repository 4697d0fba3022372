// Configuration for clients: the frame of the records sent to one configuration client
// (CONFIG_BEGIN_EVENT before the pages, CONFIG_END_EVENT after them), for its own query
// (solicited) and for the pushes of the configuration tables (unsolicited); a client's query
// of the tables and of the configuration key. The configuration events themselves are the
// server's to send: from a client they are only traced.
#include <cstring>

#include "ctimsg/elementids.h"
#include "ctimsg/eventmasks.h"
#include "ctimsg/messages/messages.h"
#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/ctilock.h"
#include "parlo/model/agentconfig.h"
#include "parlo/model/agentdeskconfig.h"
#include "parlo/model/calltypeconfig.h"
#include "parlo/model/configkey.h"
#include "parlo/model/deviceconfig.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/mrdconfig.h"
#include "parlo/model/peripheralconfig.h"
#include "parlo/model/serviceconfig.h"
#include "parlo/model/skillgroupconfig.h"
#include "parlo/model/terminalconfig.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;
namespace info = configinfomask;

// Answers a client's configuration request with a begin event, the pages of each table the
// request's mask selects, and an end event that carries the first pager failure. All three are
// built under the server lock, so no table push falls between them. SendConfigBeginEvent builds
// the unsolicited begin event for one table's push. A key request gets one key copied into every
// table's key element. Every other configuration event arriving from a client is only traced.
// FindTraced opens each handler, and SendTable runs the copy, page and clear steps that every
// table shares.
constexpr uint16_t kConfigTypeSolicited = 1;
constexpr uint16_t kConfigTypeUnsolicited = 2;
constexpr int kConfigRecordAdd = 0;       // RecordType CONFIG_RECORD_ADD
constexpr int32_t kAnyPeripheral = -1;    // a pager that leaves nothing out
constexpr uint32_t kConfigEndSuccess = 0;  // CONFIGEND_SUCCESS
// Agent services came with this protocol version; older clients cannot read their pages.
constexpr uint32_t kAgentServiceVersion = 24;

// The session's record after the handler's opening traces, or null.
ClientCB* FindTraced(int32_t sessionID, const char* found, const char* missing) {
    // A missing session is always traced, but a found one only when the client has session tracing
    // on. Handlers that answer stop on null; the trace-only handlers ignore the result.
    ClientCB* client = ClientCB::Find(sessionID);
    if (client == nullptr)
        EMSTraceMessage(missing, static_cast<int>(sessionID));
    else if (ClientCB::IsTraceOn(client, ClientCB::kTraceSession))
        EMSTraceMessage(found, static_cast<int>(sessionID));
    return client;
}

bool SessionKnown(int32_t sessionID) {
    // Without a master protocol object no session can be known, so the request is dropped as it
    // would be for an unknown session. The lock's tag is the request handler's name.
    SessionProtocol* master = SessionProtocol::Master();
    if (master == nullptr) return false;
    LockGuard<CTILockObject> hold(master->SessionLock(), "ProcessConfigRequestEventMSG");
    return SessionProtocol::FindSession(static_cast<uint32_t>(sessionID)) != nullptr;
}

// Copies one table's records, pages them to the session as additions and drops the copy.
template <class Rec, class Copy, class Page>
void SendTable(Copy copy, Page page) {
    // The list is local, so each table starts empty. ClearList runs only after the pager has
    // returned.
    model::ConfigList<Rec> list;
    copy(list);
    page(list);
    Rec::ClearList(list);
}

// The key as the clients read it: the float's 8 bytes as the process keeps them.
void SetKey(BaseMSG& msg, uint32_t element, double key) {
    uint8_t bytes[sizeof key];
    // The double's bytes are copied in host order, with no conversion to any network order.
    std::memcpy(bytes, &key, sizeof key);
    msg.SetUNSPEC(element, bytes, static_cast<int>(sizeof bytes));
}

}  // namespace

void CTIApplication::SendConfigBeginEvents(uint32_t mask, const ConfigKeys& keys, int32_t sessionID) {
    namespace info = configinfomask;
    ConfigBeginEventMSG event;
    // Type 1 marks this begin event as the answer to the client's own query. The mask goes back
    // exactly as the client sent it.
    event.SetUSHORT(elementid::ConfigType, kConfigTypeSolicited);
    event.SetUINT(elementid::ConfigurationInformation, mask);
    // The MRD table has no key field of its own: its bit sets the agent key, as clients expect.
    const struct {
        uint32_t bit;
        uint32_t element;
        double key;
    } kKeyOfBit[] = {
        {info::CONFIG_SERVICE, elementid::ServiceConfigKey, keys.service},
        {info::CONFIG_SKILL_GROUP, elementid::SkillGroupConfigKey, keys.skillGroup},
        {info::CONFIG_AGENT, elementid::AgentConfigKey, keys.agent},
        {info::CONFIG_DEVICE, elementid::DeviceConfigKey, keys.device},
        {info::CONFIG_CALL_TYPE, elementid::CallTypeConfigKey, keys.callType},
        {info::CONFIG_MRD, elementid::AgentConfigKey, keys.agent},
        {info::CONFIG_PERIPHERAL, elementid::PeripheralConfigKey, keys.peripheral},
        {info::CONFIG_AGENT_DESK_SETTINGS, elementid::AgentDeskSettingsConfigKey, keys.agentDeskSettings},
    };
    // Only bits set in the mask add a key. Bits without a row, such as the agent service mask or
    // terminals, add none. With both CONFIG_AGENT and CONFIG_MRD set, AgentConfigKey is set twice,
    // both times from keys.agent.
    for (const auto& row : kKeyOfBit)
        if ((mask & row.bit) != 0) SetKey(event, row.element, row.key);
    // A begin event that fails validation is not sent, but the caller still goes on with the pages
    // and the end event.
    if (ValidateMessage("ProcessConfigRequestEventMSG", event))
        (void)SendResponseMSG(sessionID, event, FileTimeNow());
}

// Builds the begin event of one table's unsolicited push. infoBit names the table and keyElement
// names the element that receives its key.
void CTIApplication::SendConfigBeginEvent(uint32_t infoBit, double key, int32_t sessionID,
                                          uint32_t keyElement) {
    ConfigBeginEventMSG event;
    event.SetUSHORT(elementid::ConfigType, kConfigTypeUnsolicited);
    event.SetUINT(elementid::ConfigurationInformation, infoBit);
    if (infoBit == configinfomask::CONFIG_MRD) {  // no key element of its own: every table's key
        // For the MRD table the same key is written into the agent, skill group, service, device
        // and call type key elements, and keyElement is not used.
        for (uint32_t element : {elementid::AgentConfigKey, elementid::SkillGroupConfigKey,
                                 elementid::ServiceConfigKey, elementid::DeviceConfigKey,
                                 elementid::CallTypeConfigKey})
            SetKey(event, element, key);
    } else if (infoBit != TerminalConfig::kInfoBit) {  // terminals have no key
        SetKey(event, keyElement, key);
    }
    (void)SendResponseMSG(sessionID, event, FileTimeNow());
}

// status is either kConfigEndSuccess or the first pager failure code, passed through unchanged.
void CTIApplication::SendConfigEndEvent(int32_t sessionID, uint32_t status) {
    ConfigEndEventMSG event;
    event.SetUINT(elementid::ConfigEndStatus, status);
    (void)SendResponseMSG(sessionID, event, FileTimeNow());
}

void CTIApplication::ProcessConfigRequestEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t) {
    ClientCB* client = FindTraced(sessionID, "ProcessConfigRequestEventMSG - sessionID %d",
                                  "ProcessConfigRequestEventMSG - sessionID %d not found");
    if (client == nullptr) return;
    const bool tressik = ClientCB::IsTressikClient(client);
    const uint32_t mask = msg->GetUINT(el::ConfigurationInformation);
    // The wire value is unsigned, and this cast maps 0xFFFFFFFF to -1 for the list builders.
    // SetConfigPeripheral gets the same bits back as unsigned.
    const auto peripheralID = static_cast<int32_t>(msg->GetUINT(el::CTIPeripheralID));
    // From now on the session receives the changes its ConfigMsgMask selects.
    client->SetConfigPeripheral(static_cast<uint32_t>(peripheralID));
    // The peripheral is recorded even when the mask is empty. A mask of 0 then returns with no
    // begin event, no pages and no end event.
    if (mask == 0) return;
    // This check comes after the peripheral is set. A session the protocol no longer knows still
    // changes its push peripheral but gets no answer.
    if (!SessionKnown(sessionID)) {
        EMSTraceMessage("ProcessConfigRequestEventMSG - ACMI Session with session id %d not found.",
                        static_cast<int>(sessionID));
        return;
    }
    // The whole answer under the server lock: no push of a table change gets between its pages.
    model::ServerLockGuard guard(model::ServerLock());
    // The keys are read under the same lock as the pages, so each key in the begin event matches
    // the table state paged after it.
    ConfigKeys keys;
    keys.service = model::GetServiceConfigKey();
    keys.skillGroup = model::GetSkillGroupConfigKey();
    keys.agent = model::GetAgentConfigKey();
    keys.device = model::GetDeviceConfigKey();
    keys.callType = model::GetCallTypeConfigKey();
    keys.peripheral = model::GetPeripheralConfigKey();
    keys.agentDeskSettings = model::GetAgentDeskSettingsConfigKey();
    SendConfigBeginEvents(mask, keys, sessionID);

    uint32_t status = kConfigEndSuccess;
    // A pager's failure stays in the end status: the success of a table after it must not hide that
    // the agents came in part only.
    auto keepStatus = [&status](int pagerStatus) {
        // Only the first failure sticks. Agents returning 3 and agent services returning 0 give an
        // end status of 3; agents returning 0 and agent services returning 5 give 5.
        if (status == kConfigEndSuccess) status = static_cast<uint32_t>(pagerStatus);
    };
    // Tables go out in this fixed order whatever the mask's bit order: service, skill group, MRD,
    // agent, agent service, device, call type, peripheral, agent desk settings, terminal.
    if ((mask & info::CONFIG_SERVICE) != 0)
        SendTable<ServiceConfig>([&](auto& l) { ServiceConfig::GetServiceList(peripheralID, l); },
                                 [&](const auto& l) {
                                     // The copy is taken for peripheralID. The pager gets
                                     // kAnyPeripheral, so it leaves nothing out of that copy.
                                     ServiceConfig::SendConfigServiceEvents(kConfigRecordAdd, sessionID,
                                                                            kAnyPeripheral, l);
                                 });
    if ((mask & info::CONFIG_SKILL_GROUP) != 0)
        SendTable<SkillGroupConfig>(
            [&](auto& l) { SkillGroupConfig::GetSkillGroupList(peripheralID, l); },
            [&](const auto& l) {
                // tressik is read once from the client above and is passed only to the skill group
                // pager.
                SkillGroupConfig::SendConfigSkillGroupEvents(kConfigRecordAdd, sessionID, kAnyPeripheral, l, tressik);
            });
    // The MRD, call type, peripheral, desk settings and terminal copies take no peripheral
    // argument, so each of these tables goes out whole.
    if ((mask & info::CONFIG_MRD) != 0)
        SendTable<MRDConfig>([](auto& l) { MRDConfig::GetMRDList(l); },
                             [&](const auto& l) { MRDConfig::SendConfigMRDEvents(kConfigRecordAdd, sessionID, l); });
    if ((mask & info::CONFIG_AGENT) != 0)
        SendTable<AgentConfig>([&](auto& l) { AgentConfig::GetAgentList(peripheralID, l); },
                               [&](const auto& l) {
                                   // The pager fills pages, but nothing reads it afterwards; only
                                   // the returned status reaches the end event.
                                   int pages = 0;
                                   keepStatus(AgentConfig::SendConfigAgentEvents(
                                       kConfigRecordAdd, kAnyPeripheral, sessionID, l, {}, &pages, {}));
                               });
    // A client below version 24 that sets this bit gets no agent-service pages and no failure
    // status for them. The rest of its answer is unchanged.
    if ((mask & info::CONFIG_AGENT_SERVICE_MASK) != 0 && client->GetVersion() >= kAgentServiceVersion)
        SendTable<AgentConfig>([&](auto& l) { AgentConfig::GetAgentServiceList(peripheralID, l); },
                               [&](const auto& l) {
                                   int pages = 0;
                                   keepStatus(AgentConfig::SendConfigAgentServiceEvents(
                                       kConfigRecordAdd, kAnyPeripheral, sessionID, l, &pages, {}));
                               });
    if ((mask & info::CONFIG_DEVICE) != 0)
        SendTable<DeviceConfig>([&](auto& l) { DeviceConfig::GetDeviceList(peripheralID, l); },
                                [&](const auto& l) {
                                    DeviceConfig::SendConfigDeviceEvents(kConfigRecordAdd, sessionID, kAnyPeripheral, l);
                                });
    if ((mask & info::CONFIG_CALL_TYPE) != 0)
        SendTable<CallTypeConfig>(
            [](auto& l) { CallTypeConfig::GetCallTypeList(l); },
            [&](const auto& l) { CallTypeConfig::SendConfigCallTypeEvents(kConfigRecordAdd, sessionID, l); });
    if ((mask & info::CONFIG_PERIPHERAL) != 0)
        SendTable<PeripheralConfig>(
            [](auto& l) { PeripheralConfig::GetPeripheralList(l); },
            [&](const auto& l) { PeripheralConfig::SendConfigPeripheralEvents(kConfigRecordAdd, sessionID, l); });
    if ((mask & info::CONFIG_AGENT_DESK_SETTINGS) != 0)
        SendTable<AgentDeskSettingsConfig>(
            [](auto& l) { AgentDeskSettingsConfig::GetAgentDeskSettingsList(l); },
            [&](const auto& l) {
                AgentDeskSettingsConfig::SendConfigAgentDeskSettingsEvents(kConfigRecordAdd, sessionID, l);
            });
    // Terminals are selected by TerminalConfig::kInfoBit rather than a configinfomask bit, and
    // neither begin builder sets a key for them.
    if ((mask & TerminalConfig::kInfoBit) != 0)
        SendTable<TerminalConfig>(
            [](auto& l) { TerminalConfig::GetTerminalList(l); },
            [&](const auto& l) { TerminalConfig::SendConfigTerminalEvents(kConfigRecordAdd, sessionID, l); });
    // The end event is sent even when the begin event failed validation. The server lock stays
    // held until the function returns, after this send.
    SendConfigEndEvent(sessionID, status);
}

// The response is stamped with the request's own received time, unlike the configuration frame,
// which uses FileTimeNow.
void CTIApplication::ProcessConfigRequestKeyEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t received) {
    if (FindTraced(sessionID, "ProcessConfigRequestKeyEventMSG - sessionID %d",
                   "ProcessConfigRequestKeyEventMSG - sessionID %d not found") == nullptr)
        return;
    ConfigKeyEventMSG event;
    {
        // The lock covers only reading the key and filling the event. Validation and sending
        // happen after the lock is released.
        model::ServerLockGuard guard(model::ServerLock());
        const double key = model::GetConfigKey();
        // Status is always 0, and the single value from GetConfigKey goes into all seven per-table
        // key elements.
        event.SetUINT(el::ConfigKeyStatus, 0);
        for (uint32_t element : {el::ServiceConfigKey, el::SkillGroupConfigKey, el::AgentConfigKey,
                                 el::DeviceConfigKey, el::CallTypeConfigKey, el::PeripheralConfigKey,
                                 el::AgentDeskSettingsConfigKey})
            SetKey(event, element, key);
    }
    if (ValidateMessage("ProcessConfigRequestKeyEventMSG", event))
        (void)SendResponseMSG(sessionID, event, received);
}

// This handler and every one after it only trace; none of them reads its message.
void CTIApplication::ProcessConfigKeyEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    (void)FindTraced(sessionID, "ProcessConfigKeyEventMSG - sessionID %d",
                     "ProcessConfigKeyEventMSG - sessionID %d not found");
}

void CTIApplication::ProcessConfigBeginEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    (void)FindTraced(sessionID, "ProcessConfigBeginEventMSG - sessionID %d",
                     "ProcessConfigBeginEventMSG - sessionID %d not found");
}

void CTIApplication::ProcessConfigEndEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    (void)FindTraced(sessionID, "ProcessConfigEndEventMSG - sessionID %d",
                     "ProcessConfigEndEventMSG - sessionID %d not found");
}

void CTIApplication::ProcessConfigServiceEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    (void)FindTraced(sessionID, "ProcessConfigServiceEventMSG - sessionID %d",
                     "ProcessConfigServiceEventMSG - sessionID %d not found");
}

void CTIApplication::ProcessConfigSkillGroupEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    (void)FindTraced(sessionID, "ProcessConfigSkillGroupEventMSG - sessionID %d",
                     "ProcessConfigSkillGroupEventMSG - sessionID %d not found");
}

void CTIApplication::ProcessConfigAgentEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    (void)FindTraced(sessionID, "ProcessConfigAgentEventMSG - sessionID %d",
                     "ProcessConfigAgentEventMSG - sessionID %d not found");
}

void CTIApplication::ProcessConfigDeviceEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    (void)FindTraced(sessionID, "ProcessConfigDeviceEventMSG - sessionID %d",
                     "ProcessConfigDeviceEventMSG - sessionID %d not found");
}

void CTIApplication::ProcessConfigMRDEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    (void)FindTraced(sessionID, "ProcessConfigMRDEventMSG - sessionID %d",
                     "ProcessConfigMRDEventMSG - sessionID %d not found");
}

void CTIApplication::ProcessConfigPeripheralEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    // The found text is the one the trace readers know, misspelling included.
    (void)FindTraced(sessionID, "ProcessConfigPeripheralEvent<SG - sessionID - %d ",
                     "ProcessConfigPeripheralEventMSG - sessionID %d not found");
}

void CTIApplication::ProcessConfigAgentDeskSettingsEventMSG(int32_t sessionID, BaseMSGPtr, uint64_t) {
    (void)FindTraced(sessionID, "ProcessConfigAgentDeskSettingsEventMSG - sessionID %d",
                     "ProcessConfigAgentDeskSettingsEventMSG - sessionID %d not found");
}
