/*
 * Runs the CTI application's own side of the server: it builds the application with its two queue
 * locks and client seams, configures it from the registry, moves it between standby and active,
 * writes its status and dump text, keeps the ECC variable registrations of each client, and
 * answers the session layer's client look-ups through ClientCB. Configure sets the listen ports
 * before Activate or StartStandby opens the client ports, and both of those open them only while
 * the session state is still unknown. Idle closes the sessions before it stops the queue thread.
 * The registrations list is the state shared by the register, unregister, list and delete methods.
 */
#include "parlo/app/ctiapplication.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <optional>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "parlo/app/appport.h"
#include "parlo/app/appseams.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/apphelpers.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/ports.h"
#include "parlo/model/terminalconfig.h"
#include "parlo/common/ctilock.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/opclink/opcwriters.h"
#include "platform/clock.h"

namespace {

// Opens the client ports once per application: active, or standby until the switch.
void OpenClientPorts(SessionProtocol& master, bool active) {
    // Any session state other than sessionUnknown returns at once, so a second Activate or
    // StartStandby call does not open the ports again.
    if (master.GetSessionState() != SessionProtocol::sessionUnknown) return;
    // A failed open is only traced; the callers still go on to start the queue thread.
    const int opened = active ? SessionProtocol::Open() : SessionProtocol::OpenStandby();
    if (!opened)
        EMSTraceMessage("CTIApplication: the client ports (ListenPort %d, SecuredListenPort %d, SecurityMode %u) could not be opened.",
                        static_cast<int>(TransportProtocol::sm_ListenPort),
                        static_cast<int>(TransportProtocol::sm_ListenSecurePort), TransportProtocol::sm_SecurityMode);
}
}  // namespace

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// Whole seconds since the epoch, truncated from the realtime clock's nanoseconds; the
// time-in-state text subtracts GetStateTime from this.
int64_t CalendarSeconds() { return plat::RealtimeNs() / kNsPerSecond; }

// A port number as the registry text's leading decimal digits (none: 0), never past INT_MAX.
int32_t LeadingDigits(const std::string& text) {
    // Kept in 64 bits and clamped at INT32_MAX on each digit, so value * 10 cannot overflow:
    // "8080x" gives 8080, "" gives 0, and "99999999999" gives 2147483647.
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = std::min<int64_t>(value * 10 + (c - '0'), INT32_MAX);
    }
    return static_cast<int32_t>(value);
}

}  // namespace

// The session layer takes this object as its host, and the seams take the login wait queue by
// reference.
CTIApplication::CTIApplication()
    : SessionProtocol(static_cast<SessionHost&>(*this)),
      m_AppServerReqQueueLock(std::make_unique<CTILockObject>(1, nullptr, "Application Server Request Queue Lock ",
                                                              UINT32_MAX, 0, 0)),
      m_AppServerQueueLock(
          std::make_unique<CTILockObject>(1, nullptr, "Application Server Queue Lock ", UINT32_MAX, 0, 0)),
      m_Seams(std::make_unique<AppClientSeams>(m_AgentLoginWaitQueue)) {
    // The wait queue links its ClientCB entries through the offset ClientCB reports for its
    // login-wait link.
    m_AgentLoginWaitQueue.SetLinkOffset(ClientCB::LoginWaitLinkOffset());
    // Both queue service times start at construction, not at zero.
    m_AppServerQueueServiceTime = m_AppServerReqQueueServiceTime = FileTimeNow();
}

CTIApplication::~CTIApplication() {
    // Idle(0) closes the sessions and stops the queue before the client ports are removed.
    Idle(0);
    RemoveClientPorts();
}

// A null registry still configures the session layer and installs the client ports; it only skips
// the registry values.
void CTIApplication::Configure(CTIRegistry* registry) {
    m_Registry = registry;
    m_Queue.SetRegistry(registry);
    if (registry != nullptr) {
        const CTIRegistry::ConfigBlock& c = registry->Config();
        m_OpenRoad.SetAgentLoginRequired(c.AgentLoginRequired);
        m_DisableUTF8Conversion = c.DisableUTF8Conversion;
    }
    // The session layer takes the CG public interface as the listen address.
    const int configured = SessionProtocol::Configure(registry);
    if (registry != nullptr) {
        const CTIRegistry::ConfigBlock& c = registry->Config();
        // The listen ports are set after SessionProtocol::Configure, from the leading digits of
        // the registry texts.
        TransportProtocol::sm_ListenPort = LeadingDigits(c.ListenPort);
        TransportProtocol::sm_ListenSecurePort = LeadingDigits(c.SecuredListenPort);
        TransportProtocol::sm_SecurityMode = c.SecurityMode;
        // Only a positive backlog replaces the current one.
        if (c.ListenBacklog > 0) TransportProtocol::sm_ListenBacklog = static_cast<int32_t>(c.ListenBacklog);
    }
    InstallClientPorts();
    // A failed session configure leaves the state as it was; a later success moves only a New
    // application to Configured, so reconfiguring an Active one keeps its state.
    if (configured == 0) return;  // stays New
    if (GetState() == New) SetState(Configured);
}

// Negative seconds count as 0. Example: 90061 gives days 1, hours 1, minutes 1, rest 1, so "1
// day(s) 1 hr 1 min 1 sec\n". 3605 gives "1 hr 0 min 5 sec\n", because minutes print whenever a
// larger unit does. 0 gives "0 sec\n".
std::string CTIApplication::TimeInStateText(int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const int64_t days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60,
                  rest = seconds % 60;
    char line[64];
    std::string text;
    if (days > 0) {
        (void)BoundedSprintf(line, sizeof line, "%d day(s) ", static_cast<int>(days));
        text += line;
    }
    if (days > 0 || hours > 0) {
        (void)BoundedSprintf(line, sizeof line, "%d hr ", static_cast<int>(hours));
        text += line;
    }
    if (days > 0 || hours > 0 || minutes > 0) {
        (void)BoundedSprintf(line, sizeof line, "%d min ", static_cast<int>(minutes));
        text += line;
    }
    (void)BoundedSprintf(line, sizeof line, "%d sec\n", static_cast<int>(rest));
    return text + line;
}

std::string CTIApplication::GetTimeInStateText() { return TimeInStateText(CalendarSeconds() - GetStateTime()); }

void CTIApplication::GetCTILinkStatus(std::string& text) {
    const int state = GetState();
    text += "\nCTILink:\n";
    // Any state but Active and Standby, New and Configured among them, reads "NOT active for at
    // least".
    if (state == Active)
        text += "    Active for ";
    else if (state == Standby)
        text += "    Standby for ";
    else
        text += "    NOT active for at least ";
    text += GetTimeInStateText();
}

void CTIApplication::Dump(std::string& text) {
    char line[256];
    const int state = GetState();
    // New and Configured show as "Unknown".
    const char* name = state == Active ? "Active" : state == Shutdown ? "Shutdown" : state == Standby ? "Standby" : "Unknown";
    text += "\nCTIApplication:\n";
    (void)BoundedSprintf(line, sizeof line, "    m_State=%s", name);
    text += line;
    text += "  time_in_state=" + GetTimeInStateText();
    (void)BoundedSprintf(line, sizeof line, "    m_NumClients=%d\n", static_cast<int>(GetNumClients()));
    text += line;
    (void)BoundedSprintf(line, sizeof line, "    m_AgentLoginRequired=%s\n", IsAgentLoginRequired() ? "TRUE" : "FALSE");
    text += line;
    (void)BoundedSprintf(line, sizeof line, "    m_DisableUTF8Conversion=%s\n",
                         m_DisableUTF8Conversion ? "TRUE" : "FALSE");
    text += line;
    // One input event; its "handle" is the event's own address, as a 32-bit number.
    (void)BoundedSprintf(line, sizeof line, "    m_ApplicationEvents[%d]=0x%x\n", 0,
                         static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_Queue.EventHandle())));
    text += line;
    (void)BoundedSprintf(line, sizeof line, "    m_AgentLoginWaitQueue=%d\n",
                         static_cast<int>(m_AgentLoginWaitQueue.Count()));
    text += line;
    (void)BoundedSprintf(line, sizeof line, "    ApplicationMSG FreeList=%d\n",
                         static_cast<int>(FreeApplicationMSGCount()));
    text += line;
    (void)BoundedSprintf(line, sizeof line, "    Call FreeList=%d\n",
                         model::GetPorts().server != nullptr ? Call::FreeCount() : 0);
    text += line;
    SessionProtocol::Dump(text);
}

void CTIApplication::DebugControl(std::string& text, int acceptToggle, int simSendError, int callState) {
    // Any callState other than -1 flips the trace bit, whatever its value; the text then shows the
    // new setting.
    if (callState != -1) CallstateTrace.fetch_xor(1, std::memory_order_relaxed);
    text += IsCallstateTraceOn() ? "CallstateTrace=on " : "CallstateTrace=off ";
    SessionProtocol::DebugControl(text, acceptToggle, simSendError);
}

// Every new session is accepted.
int CTIApplication::SessionCreated(int32_t) { return 1; }

void CTIApplication::ResetIDCounters() {
    SessionProtocol::ResetIDCounters();
    m_NextSessionID = 1;
    m_NextMonitorID = 1;
    // The monitor counter of CTICSTAMonitor is reset only while the server port exists.
    if (model::GetPorts().server != nullptr) CTICSTAMonitor::SetNextMonitorID(1);
    EMSTraceMessage("CTIApplication::ResetIDCounters: session and monitor ids start again at 1.");
}

// ---------------------------------------------------------------- ECC variables

void CTIApplication::RegisterECCVariable(int32_t id, const char* name, ClientCB* client) {
    // A null client registers nothing.
    if (client == nullptr) return;
    ECCVariableRegistration* record = nullptr;
    // There is one record per id, made on the first registration; the name given then stays for
    // that id, and a null name becomes empty.
    for (auto& r : m_ECCVariableRegistrations)
        if (r->id == id) record = r.get();
    if (record == nullptr) {
        auto made = std::make_unique<ECCVariableRegistration>();
        made->id = id;
        made->name = name ? name : "";
        record = made.get();
        m_ECCVariableRegistrations.push_back(std::move(made));
    }
    const bool already = std::find(record->clients.begin(), record->clients.end(), client) != record->clients.end();
    // A client is listed once per id, and only its first registration adds the variable to its
    // session; a repeat is only traced as "already".
    if (!already) {
        record->clients.push_back(client);
        (void)SessionProtocol::AddVariable(client->GetSessionID(), static_cast<uint32_t>(id), record->name.c_str());
    }
    if ((EMSGetTraceMask() & tracebit::TR_PROC_5) || ClientCB::IsTraceOn(client, ClientCB::kTraceSession))
        EMSTraceMessage("ECC Variable %s (ID:%d) %sregistered for client %s (ref=%d)", record->name.c_str(),
                        static_cast<int>(id), already ? "already " : "", client->GetClientID().c_str(),
                        static_cast<int>(record->clients.size()));
}

void CTIApplication::UnregisterECCVariables(ClientCB* client) {
    // The loop runs backwards, so erasing entry i does not move entries it has yet to visit.
    for (size_t i = m_ECCVariableRegistrations.size(); i-- > 0;) {
        ECCVariableRegistration& record = *m_ECCVariableRegistrations[i];
        auto found = std::find(record.clients.begin(), record.clients.end(), client);
        if (found != record.clients.end()) {
            // Only one entry is removed, which is enough because registration never lists a client
            // twice.
            record.clients.erase(found);
            if (client != nullptr && ClientCB::IsTraceOn(client, ClientCB::kTraceSession))
                EMSTraceMessage("ECC Variable %s (ID:%d) unregistered for client %s (ref=%d)", record.name.c_str(),
                                static_cast<int>(record.id), client->GetClientID().c_str(),
                                static_cast<int>(record.clients.size()));
        }
        // A registration nobody holds any more goes, whether or not this client held it.
        if (record.clients.empty())
            m_ECCVariableRegistrations.erase(m_ECCVariableRegistrations.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// Only the first record with this id is read; its client IDs are appended to `out`, which is not
// cleared, and an unknown id adds nothing.
void CTIApplication::GetECCVariableClients(int32_t id, std::vector<std::string>& out) {
    for (const auto& record : m_ECCVariableRegistrations) {
        if (record->id != id) continue;
        for (const ClientCB* client : record->clients) out.push_back(client->GetClientID());
        return;
    }
}

void CTIApplication::GetECCVariableClients(std::string& text) {
    for (const auto& record : m_ECCVariableRegistrations) {
        // Example line: "Name (ID:7): c1 c2".
        text += record->name + " (ID:" + std::to_string(record->id) + "):";
        for (const ClientCB* client : record->clients) text += " " + client->GetClientID();
        text += "\n";
    }
}

void CTIApplication::DeleteECCVariable(int32_t id, const std::string& name, int32_t isArray) {
    // The registrations name records, which the server lock keeps alive.
    model::ServerLockGuard guard(model::ServerLock());
    auto it = m_ECCVariableRegistrations.begin();
    while (it != m_ECCVariableRegistrations.end() && (*it)->id != id) ++it;
    if (it == m_ECCVariableRegistrations.end()) return;
    // The record is taken out of the list first, so a registration or listing for this id no
    // longer sees it while its clients are told.
    std::unique_ptr<ECCVariableRegistration> record = std::move(*it);
    m_ECCVariableRegistrations.erase(it);
    while (!record->clients.empty()) {
        ClientCB* client = record->clients.front();
        record->clients.erase(record->clients.begin());
        (void)SendFailureEventMSG(client->GetSessionID(),
                                  isArray != 0 ? E_CTI_NAMED_ARRAY_NOT_CONFIGURED : E_CTI_NAMED_VARIABLE_NOT_CONFIGURED, false);
        if (ClientCB::IsTraceOn(client, ClientCB::kTraceSession))
            EMSTraceMessage("ECC Variable %s (ID:%d) registered for client %s DELETED.", name.c_str(),
                            static_cast<int>(id), client->GetClientID().c_str());
        (void)RemoveVariable(client->GetSessionID(), static_cast<uint32_t>(id), name.c_str());
    }
}

void CTIApplication::GetTraceKeywords(std::vector<std::string>& names, std::vector<int>& bits) {
    // The names and bits go into two parallel vectors, appended in table order.
    for (const TraceKeywordRow& row : TraceKeywordRows()) {
        names.emplace_back(row.name);
        bits.push_back(static_cast<int>(row.bit));
    }
}

void CTIApplication::GetTraceKeywords(std::string& text) {
    std::vector<std::string> names;
    std::vector<int> bits;
    GetTraceKeywords(names, bits);
    // One "name bit" line per keyword.
    for (size_t i = 0; i < names.size(); ++i) text += names[i] + " " + std::to_string(bits[i]) + "\n";
}

int CTIApplication::Activate() {
    // A standby queue that switches reopens the ports from standby and makes the server port
    // active. An already active queue only reports 1. Otherwise the ports are opened active and
    // the result of starting the thread is returned.
    switch (m_Queue.SwitchToActive()) {
        case ApplicationQueue::ActiveSwitch::Switched:
            (void)StandbyToOpen();
            GetAppServerPort().MakeActive();
            return 1;
        case ApplicationQueue::ActiveSwitch::AlreadyActive:
            return 1;
        case ApplicationQueue::ActiveSwitch::StartNeeded:
            break;
    }
    OpenClientPorts(*this, true);
    return m_Queue.StartThread(1);
}

int CTIApplication::StartStandby() {
    // An empty result means no thread is running; that case opens the ports in standby and starts
    // the thread in standby mode. A running active thread refuses standby with 0.
    const std::optional<int> running = m_Queue.RunningState();
    if (running == Standby) return 1;
    if (running == Active) return 0;
    OpenClientPorts(*this, false);
    return m_Queue.StartThread(0);
}

void CTIApplication::Idle(int reason) {
    // The clients go first, while the thread still takes their closes.
    (void)SessionProtocol::Close(static_cast<uint32_t>(reason));
    // The same reason goes to the session close and to the queue stop.
    m_Queue.Stop(reason);
}

const uint8_t* CTIApplication::ProcessTerminalConfig(int32_t op, int32_t update, const uint8_t* record,
                                                     const uint8_t* end) {
    // The op and update values are passed unsigned; the record pointer the terminal config returns
    // is passed back to the caller.
    return TerminalConfig::ProcessTerminalRecord(static_cast<uint32_t>(op), static_cast<uint32_t>(update), record, end);
}

// ---------------------------------------------------------------- client input

BaseMSGPtr CTIApplication::MakeOpenConf(BaseMSG& request) {
    auto conf = std::make_unique<OpenConfMSG>();
    // The confirmation echoes the request's InvokeID and ServiceMask; the other fields are fixed,
    // with zeros, PeripheralOnline false and PeripheralType 0xFFFF.
    conf->SetUINT(elementid::InvokeID, request.GetUINT(elementid::InvokeID));
    conf->SetUINT(elementid::ServiceMask, request.GetUINT(elementid::ServiceMask));
    conf->SetUINT(elementid::MonitorID, 0);
    conf->SetUINT(elementid::PGStatus, 0);
    conf->SetUINT(elementid::CCTimestamp, 0);
    conf->SetBOOL(elementid::PeripheralOnline, 0);
    conf->SetUSHORT(elementid::PeripheralType, 0xFFFF);
    conf->SetUSHORT(elementid::CTIAgentState, 0);
    conf->SetINT(elementid::DepartmentID, 0);
    conf->SetUSHORT(elementid::SessionType, 0);
    // The agent extension is copied only when the request has a non-empty one.
    if (const char* extension = request.GetSTRING(elementid::AgentExtension); extension && *extension)
        conf->SetSTRING(elementid::AgentExtension, extension);
    return conf;
}

// ---------------------------------------------------------------- the session layer's look-ups

bool CTIApplication::HasClient(uint32_t sessionID) { return ClientCB::HasRecord(static_cast<int32_t>(sessionID)); }

bool CTIApplication::IsTressikClient(uint32_t sessionID) {
    // The session ID is passed on as a signed 32-bit value, as in the other look-ups here.
    return ClientCB::IsTressikSession(static_cast<int32_t>(sessionID));
}

bool CTIApplication::AppPathContains(uint32_t sessionID, uint32_t applicationPathID, uint32_t peripheralID) {
    return ClientCB::AppPathContains(static_cast<int32_t>(sessionID), static_cast<int32_t>(applicationPathID),
                                     static_cast<int32_t>(peripheralID));
}
