#pragma once
// CTIApplication: the application object. It is the session layer's master (activation opens
// the client ports, idling closes them) and its host (SessionHost: it takes the client input
// and the session hooks), and the server core's application: configuration, the link status,
// the daily id reset, and the server's forwarders.
//
// Its work is split by concern, each in its own class and header, owned here:
//   ApplicationQueue (appqueue.h)  the application thread, its OPC input queue, the state
//   AppDispatch (appdispatch.h)    the two dispatch tables and the dispatch through them
//   OpenRoad (openroad.h)          the open road, agent association, OPC's answers on it
//   AgentEvents (agentevents.h)    CTI_AGENT_EVENT and the client status answers
//   ClientClose (clientclose.h)    close, clean-up, the session hooks, agent removal
//   AppPeripherals (appperipherals.h)  the peripherals seen in OPC messages
// The rest stays here: the ECC variable registrations, the application servers
// (appservers.cpp), the connection look-ups (appconnections.cpp), the configuration pushes
// (configqueries.cpp) and the client records' seams (appseams.cpp). Every operation of the
// system keeps its name here (the dispatch tables and the server call them so): a member
// whose work moved forwards to the class that does it.
//
// Threads: the application thread runs the handlers; the server's threads call the
// forwarders and the producers; the session layer calls the SessionHost hooks on its own
// threads (each says what it takes).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nuvlib/stdqueue.h"
#include "opcmsg/cstaconfirmations.h"
#include "opcmsg/tpcstamsg.h"
#include "parlo/app/agentevents.h"
#include "parlo/app/appdispatch.h"
#include "parlo/app/appperipherals.h"
#include "parlo/app/appqueue.h"
#include "parlo/app/clientclose.h"
#include "parlo/app/openroad.h"
#include "parlo/session/session.h"

class AppClientSeams;
class Agent;
class AgentTeam;
class Call;
class ExpandedCallContextBase;
class ClientCB;
class CSTAMessage;
struct CSTAExtendedDeviceID;
class OPCReq;
class ARMMediaLoginRespMsg;
class ARMMakeAgentNotRoutableRespMsg;
class ARMMakeAgentNotReadyRespMsg;
class ARMOfferApplicationTaskRespMsg;
class ARMStartApplicationTaskRespMsg;
class ARMChangeMaxTaskLimitRespMsg;
class ARMOverrideLimitRespMsg;
class ARMAgentInitRespMsg;
class ARMFailureRespMsg;
class ARMTaskInitRespMsg;
class ARMGetAgentTasksRespMsg;
class ARMSnapshotTaskRespMsg;
class ARMSnapshotTaskEventMSG;
struct OPCAgentStateResp;
class TPCSTAConfMsg;
class CTICSTAConnection;
class CTICSTADevice;
class CTILockObject;
class CTIRegistry;

class CTIApplication : public SessionProtocol, public SessionHost {
public:
    // Application states; in service means Active or Standby.
    using State = ApplicationQueue::State;
    using enum ApplicationQueue::State;
    static constexpr const char* kThreadName = ApplicationQueue::kThreadName;

    // The master: registers with the session layer (one at a time). Not configured, New.
    CTIApplication();
    // Stops and waits for the application thread; removes the client seams it installed.
    ~CTIApplication() override;
    CTIApplication(const CTIApplication&) = delete;
    CTIApplication& operator=(const CTIApplication&) = delete;

    // Takes the configuration it needs (the registry outlives the application), configures
    // the session layer and the listen ports, and installs the client records' seams (undone
    // by the destructor). Configured unless the session layer refused the configuration.
    void Configure(CTIRegistry* registry);
    // The registry given to Configure, or null.
    CTIRegistry* GetRegistry() const { return m_Registry; }
    // The agent-login wait queue (ClientCB records linked by their login-wait link).
    StdQueue& AgentLoginWaitQueue() { return m_AgentLoginWaitQueue; }
    // Appends the link status text of the server's status output.
    void GetCTILinkStatus(std::string& text);
    // The next session id and the next monitor id start again at 1.
    void ResetIDCounters() override;
    int32_t GetNextSessionID() const { return m_NextSessionID; }
    int32_t GetNextMonitorID() const { return m_NextMonitorID; }

    // ---- state and thread (ApplicationQueue) ----
    int GetState() const { return m_Queue.GetState(); }
    bool IsActive() override { return m_Queue.IsActive(); }
    bool IsActive() const { return m_Queue.IsActive(); }
    bool IsInService() const {
        const int s = GetState();
        return s == Active || s == Standby;
    }
    // The state and the calendar second it was set; setting it wakes the thread.
    void SetState(int state) { m_Queue.SetState(state); }
    int64_t GetStateTime() const { return m_Queue.GetStateTime(); }
    // Opens the client ports and starts the application thread in active mode; a running
    // Standby application only switches to active (the session layer leaves standby and the
    // server becomes ACTIVE at once). Returns 1, or 0 when it cannot start.
    [[nodiscard]] int Activate();
    // Opens the client ports in standby and starts the thread in standby mode. Returns 1 (also
    // when it runs in standby already), or 0 (it runs active, or cannot start).
    [[nodiscard]] int StartStandby();
    // Closes the client ports (the clients first, while the thread still takes their closes),
    // then stops the application thread and waits for its end, at most 300000 ms on the
    // clock; the state becomes Shutdown. A thread still running then is traced and left.
    void Idle(int reason);
    bool IsThreadRunning() const { return m_Queue.IsThreadRunning(); }
    // Tests: ends the application thread as if it had failed (no shutdown asked for).
    void FailThreadForTest() { m_Queue.FailThreadForTest(); }

    // ---- the input queue (ApplicationQueue) ----
    // OPC input (the payload with its ServerNumber word): dispatched at once on the calling
    // thread while not in service, else queued for the application thread. `data` is copied.
    void ProcessOPCInput(int type, int length, const uint8_t* data) { m_Queue.ProcessOPCInput(type, length, data); }
    // Maintenance: the request queues a marker, on which the thread holds OPC input (and
    // later markers) in the queue while it still serves client messages;
    // ProcessOPCMsgsFromQueue releases them, in their order.
    void QueueMaintenanceRequest() { m_Queue.QueueMaintenanceRequest(); }
    void ProcessOPCMsgsFromQueue() { m_Queue.ProcessOPCMsgsFromQueue(); }
    // A maintenance request is pending or the queue is held.
    bool IsMaintenanceHold() const { return m_Queue.IsMaintenanceHold(); }
    bool IsKeepingOPCMsgsInQueue() const { return m_Queue.IsKeepingOPCMsgsInQueue(); }
    // The session layer's reset of the input event (under the queue lock); kept set while
    // this queue holds an entry it would hand out.
    void ResetInputEvent() override { m_Queue.ResetInputEvent(); }
    // Entries in the input queue and in the pool's free list (tests, dumps).
    size_t InputQueueCount() const { return m_Queue.InputQueueCount(); }
    size_t FreeApplicationMSGCount() { return m_Queue.FreeApplicationMSGCount(); }
    // The capacity of the smallest buffer of the free list (tests of the pool's growth).
    size_t SmallestFreeBuffer() { return m_Queue.SmallestFreeBuffer(); }
    // A marker for the application thread (-1 client input, -2 deferred agents); dropped
    // while no thread runs. Any thread.
    void QueueApplicationMSG(int marker) override { m_Queue.QueueApplicationMSG(marker); }
    // One turn's stale-call audit (ApplicationQueue::AuditStaleCalls). Application thread.
    [[nodiscard]] int AuditStaleCalls(int bucket) { return m_Queue.AuditStaleCalls(bucket); }
    using NoClientInput = ApplicationQueue::NoClientInput;
    using NoClientOutcome = ApplicationQueue::NoClientOutcome;
    using NoClientWatch = ApplicationQueue::NoClientWatch;
    static bool NoClientConnection() { return ApplicationQueue::NoClientConnection(); }

    // ---- dispatch (AppDispatch) ----
    using ClientHandler = AppDispatch::ClientHandler;
    using OPCHandler = AppDispatch::OPCHandler;
    using RowState = AppDispatch::RowState;
    using ClientRow = AppDispatch::ClientRow;
    using OPCRow = AppDispatch::OPCRow;
    using SessionInput = AppDispatch::SessionInput;
    static std::span<const ClientRow> ClientRows() { return AppDispatch::ClientRows(); }
    static std::span<const OPCRow> OPCRows() { return AppDispatch::OPCRows(); }
    static const ClientRow* FindClientRow(int32_t type) { return AppDispatch::FindClientRow(type); }
    static const OPCRow* FindOPCRow(int32_t type) { return AppDispatch::FindOPCRow(type); }
    static bool RefusedByFailover(bool nicStatusBasedFailover, int failoverReported, int32_t type) {
        return AppDispatch::RefusedByFailover(nicStatusBasedFailover, failoverReported, type);
    }
    // Takes one client frame off the session input queue and dispatches its decoded message.
    [[nodiscard]] SessionInput ProcessSessionMessage() { return m_Dispatch.ProcessSessionMessage(); }
    // Dispatches one OPC message of `length` bytes (ServerNumber word, then the body). An
    // unknown type ends the process (exit 100002).
    void ProcessOPCMessage(int type, int length, const uint8_t* data) { m_Dispatch.ProcessOPCMessage(type, length, data); }
    void ProcessPGStatusEvent(const uint8_t* body, size_t length) { m_Dispatch.ProcessPGStatusEvent(body, length); }
    // SYSTEM_EVENT "PG offline" with `text` to every session while the server is active.
    void ProcessPGFailure(const char* text) { m_Dispatch.ProcessPGFailure(text); }

    // ---- the open road (OpenRoad) ----
    void OpenValidAgent(ClientCB* client, Agent* agent, uint16_t peripheralType, int online) {
        m_OpenRoad.OpenValidAgent(client, agent, peripheralType, online);
    }
    [[nodiscard]] int LoginWait(ClientCB* client) { return m_OpenRoad.LoginWait(client); }
    [[nodiscard]] int CompleteAgentAssociation(ClientCB* client, Agent* agent, int sendBeginCalls) {
        return m_OpenRoad.CompleteAgentAssociation(client, agent, sendBeginCalls);
    }
    [[nodiscard]] int ResolveAgentConflict(ClientCB* newClient, ClientCB* existing) {
        return m_OpenRoad.ResolveAgentConflict(newClient, existing);
    }
    void SetAgentDevice(Agent* agent, CTICSTADevice* device) { m_OpenRoad.SetAgentDevice(agent, device); }
    void FailClientOpen(ClientCB* client, uint32_t code) { m_OpenRoad.FailClientOpen(client, code); }
    void OpenValidAppPath(ClientCB* client) { m_OpenRoad.OpenValidAppPath(client); }
    void OpenValidClient(ClientCB* client) { m_OpenRoad.OpenValidClient(client); }
    // Sessions counted by the open road and not yet destroyed. Any thread.
    int32_t GetNumClients() const { return m_OpenRoad.GetNumClients(); }
    void AddNumClients(int32_t delta) { m_OpenRoad.AddNumClients(delta); }
    bool IsAgentLoginRequired() const { return m_OpenRoad.IsAgentLoginRequired(); }
    // A minimal valid OPEN_CONF for an OPEN_REQ (the requested services granted), owned by
    // the caller: for masters that confirm opens without the open road (tests, the fan-out
    // bench). The application's own confirmation is the open road's.
    [[nodiscard]] static BaseMSGPtr MakeOpenConf(BaseMSG& request);

    // ---- agent events (AgentEvents) ----
    void ProcessAgentEvent(const uint8_t* body, size_t length) { m_AgentEvents.ProcessAgentEvent(body, length); }
    void ProcessClientStatusResponse(const uint8_t* body, size_t length) {
        m_AgentEvents.ProcessClientStatusResponse(body, length);
    }

    // ---- close and clean-up (ClientClose) ----
    void CloseClient(int sessionID, int cause) { m_Close.CloseClient(sessionID, cause); }
    void KillClient(int sessionID) { m_Close.KillClient(sessionID); }
    void SendAppPathDownForAllClients() { m_Close.SendAppPathDownForAllClients(); }
    void ProcessAgentRemoved(const uint8_t* body, size_t length) { m_Close.ProcessAgentRemoved(body, length); }
    // The session layer's hooks (SessionHost), on the thread that fails or destroys the
    // session, no session lock held; both return 1.
    [[nodiscard]] int SessionFailed(int32_t sessionID) override { return m_Close.SessionFailed(sessionID); }
    [[nodiscard]] int SessionDestroyed(int32_t sessionID) override { return m_Close.SessionDestroyed(sessionID); }
    void ClientCleanup(int32_t sessionID) { m_Close.ClientCleanup(sessionID); }

    // ---- the peripherals seen in OPC messages (AppPeripherals; application thread) ----
    void AddPeripheral(uint32_t peripheralID, uint16_t type) { m_Peripherals.Add(peripheralID, type); }
    int16_t GetPeripheralType(uint32_t peripheralID) const { return m_Peripherals.GetType(peripheralID); }
    uint32_t GetFirstPeripheralType() const { return m_Peripherals.GetFirstType(); }

    // ---- the server's forwarders ----
    void GetECCVariableClients(std::string& text);
    void GetTraceKeywords(std::string& text);
    // The broadcast: EMS 0x212E000F "BROADCAST MESSAGE: text" and, while the server is
    // active, SYSTEM_EVENT with the text to every session.
    void SendText(const char* text);
    // The configuration deleted an ECC variable: every registered session gets FAILURE_EVENT
    // (E_CTI_NAMED_ARRAY_NOT_CONFIGURED or E_CTI_NAMED_VARIABLE_NOT_CONFIGURED) and the
    // session layer forgets its registration. Takes the server lock.
    void DeleteECCVariable(int32_t id, const std::string& name, int32_t isArray);
    // A terminal record of `end - record` bytes (TerminalConfig::ProcessTerminalRecord):
    // returns the next record, or null (traced) when the record runs past `end`.
    const uint8_t* ProcessTerminalConfig(int32_t op, int32_t update, const uint8_t* record,
                                         const uint8_t* end);

    // ---- connection look-ups, broadcast text, ECC report (appconnections.cpp) ----
    // The connection a request of `client` (may be null) is about. Device mode (an agent-mode
    // session, or a non-empty `instrument`) looks at the session's device, call mode in the
    // calls of that identity. `*callKnown` tells whether the call exists although no
    // connection fits. The connection stays the model's (application thread only).
    CTICSTAConnection* FindConnection(ClientCB* client, uint32_t peripheralID, uint32_t callID,
                                      int16_t deviceIDType, const char* deviceID,
                                      const char* instrument, int selector, int* callKnown);
    // The same for call-control requests: with a device, the found call must have a
    // connection at it (else `*cstaFailure` 268) and, unless `allowOtherDevice`, the found
    // connection must be that device's (else 8); a call without a fitting connection gives 13.
    CTICSTAConnection* FindRequestConnection(ClientCB* client, uint32_t peripheralID,
                                             uint32_t callID, int16_t deviceIDType,
                                             const char* deviceID, const char* instrument,
                                             int selector, int* callKnown, int allowOtherDevice,
                                             uint32_t* cstaFailure);
    // The connection not on `otherCallID` (also called FindOtherCallConnection): an agent-mode
    // session looks at the device of the agent with that instrument. In device mode `*found`
    // is only ever set to 1 (the caller starts it at 0). `otherDeviceID` is handed on by the
    // callers; the device's look-up needs only the other call.
    CTICSTAConnection* FindSupervisedConnection(ClientCB* client, uint32_t peripheralID,
                                                uint32_t callID, int16_t deviceIDType,
                                                const char* deviceID, const char* instrument,
                                                int selector, int* found, uint32_t otherCallID,
                                                const char* otherDeviceID);
    // EMS 0xA12EC00E: the first call, then at most once per 3600000 ms on the clock. Any
    // thread.
    static void ReportECCTooMuchData();

    // ---- configuration pushes (configqueries.cpp) ----
    // CONFIG_BEGIN_EVENT with ConfigType 2 and ConfigurationInformation `infoBit`: CONFIG_MRD
    // sets the five table keys to `key`, 0x100 (terminals) no key, any other bit the element
    // keyElement. Sent to the session (SendResponseMSG, now) without the application's check.
    static void SendConfigBeginEvent(uint32_t infoBit, double key, int32_t sessionID,
                                     uint32_t keyElement);
    // CONFIG_END_EVENT with ConfigEndStatus `status` to the session.
    static void SendConfigEndEvent(int32_t sessionID, uint32_t status);

    // ---- the application object (ctiapplication.cpp) ----
    // "[%d day(s) ][%d hr ][%d min ]%d sec\n" for a duration in seconds (the larger parts only
    // once one of them is not 0), and the same for the time since the state was set.
    static std::string TimeInStateText(int64_t seconds);
    std::string GetTimeInStateText();
    // Appends the application's dump lines, then the session layer's dump.
    void Dump(std::string& text) override;
    bool GetDisableUTF8Conversion() const { return m_DisableUTF8Conversion != 0; }
    // True when `wanted` and the conversion is not disabled by the registry.
    bool NeedsUTF8Conversion(bool wanted) const { return wanted && m_DisableUTF8Conversion == 0; }
    // The session layer's hook: nothing to do, 1.
    [[nodiscard]] int SessionCreated(int32_t sessionID) override;
    // The session layer's look-ups of client records (SessionHost); each takes the server
    // lock when the calling thread does not hold it.
    bool HasClient(uint32_t sessionID) override;
    bool IsTressikClient(uint32_t sessionID) override;
    bool AppPathContains(uint32_t sessionID, uint32_t applicationPathID, uint32_t peripheralID) override;
    // DisableUTF8Conversion is off.
    bool UTF8ConversionAllowed() override { return m_DisableUTF8Conversion == 0; }

    // ECC variables registered by sessions (application thread only). The registrations keep
    // `client` by pointer: UnregisterECCVariables must run before a record is destroyed.
    // Register tells the session layer when the client is new to the variable; Unregister
    // removes the client everywhere and frees every registration left without clients.
    void RegisterECCVariable(int32_t id, const char* name, ClientCB* client);
    void UnregisterECCVariables(ClientCB* client);
    // Appends the ClientID of every client registered for the variable (none: nothing).
    void GetECCVariableClients(int32_t id, std::vector<std::string>& out);
    size_t ECCVariableRegistrationCount() const { return m_ECCVariableRegistrations.size(); }
    // The trace keywords and their 1-based trace bits, in the console's order
    // (TraceKeywordRows, parlo/common/svrtrace.h).
    static void GetTraceKeywords(std::vector<std::string>& names, std::vector<int>& bits);

    // ======== call control (callhelpers.cpp, callcontrol.cpp, calldata.cpp, eccmerge.cpp,
    // supervisorreqs.cpp). Application thread; none of these holds a lock across its steps. ========
    // A private call of `callType` for the agent whose instrument is `instrument` on the
    // peripheral, keyed by the new connection (callID, deviceID, deviceIDType), with the dialed
    // number recorded. Null when MaxPrivateCallsPerAgent (read live) is below 1, the instrument
    // is empty or no agent is at it. The agent drops its oldest private calls first while it
    // holds the limit; the new call belongs to the agent's list (FreeCall, DetachPrivateCall).
    // `client` and `label` are not used. Call without the server lock held.
    Call* AddPrivateCallAtInstrument(ClientCB* client, uint32_t peripheralID, uint16_t callType,
                                     uint32_t callID, const char* deviceID, uint16_t deviceIDType,
                                     const char* dialedNumber, const char* instrument,
                                     const char* label);
    // Releases the call (null: nothing): a private call through its agent, any other with
    // Call::Free; the call's end goes to clients. The pointer is gone afterwards. `label` is
    // not used. Call without the server lock held.
    void FreeCall(Call* call, const char* label);
    // Unlinks a private call from its agent's list without freeing it (null, or a call
    // without an agent: nothing); it lives on as an ordinary call.
    void DetachPrivateCall(Call* call);
    // The session through which the team member with that SkillTargetID is reached: its
    // agent-mode session when that is open or standby; -1 otherwise (also for -1 or a null
    // team). Takes the server lock, then the session layer's master lock, one after the other.
    static int32_t GetAgentSessionID(const AgentTeam* team, int32_t skillTargetID);
    // The periph_variables and ecc_variables trace keywords: call variables and call context
    // values may appear in traces.
    static bool IsPeriphVariablesTraceOn();
    static bool IsECCVariablesTraceOn();
    // Merges the call context of `msg` (its ExpandedCallContxt list, in order) into `target`:
    // an unknown name is skipped (traced), a value is converted from UTF-8 when `tressik` and
    // the conversion is allowed, then cut to the variable's MaximumLength; each is set as the
    // record's own is-array flag says. Returns 0 or the CTI code of the first failure (later
    // records are still set). `*data`/`*size` get target's BINDATA, which belongs to `target`
    // and stays valid until it changes.
    uint32_t MergeECCData(const uint8_t** data, int32_t* size, ExpandedCallContextBase& target,
                          BaseMSG& msg, bool tressik);
    // The same after loading `call`'s context (may be null) into `target`.
    uint32_t MergeECCDataWithCallECC(const uint8_t** data, int32_t* size,
                                     ExpandedCallContextBase& target, BaseMSG& msg, Call* call,
                                     bool tressik);
    // ======== end of call control (public) ========

    // ---- application servers (appservers.cpp; application thread) ----
    enum AppServerMode : int32_t { Exclusive = 0, RoundRobin = 1, Parallel = 2, Unregistered = -1 };
    struct AppServer {
        int32_t sessionID = 0;
        int32_t mode = Exclusive;
        std::string serviceName;
        uint32_t appServerID = 0;
        bool token = false;      // the Round-Robin server whose turn it is
        uint64_t registered = 0; // FILETIME, UTC
    };
    struct AppServerReq {
        uint32_t invokeID = 0;
        int32_t sessionID = 0;
        uint32_t kind = 0;   // 0 start, 1 stop
        uint64_t time = 0;   // FILETIME, UTC, when made
    };
    using AppServerPtr = std::unique_ptr<AppServer>;
    using AppServerReqPtr = std::unique_ptr<AppServerReq>;
    // A new record with a fresh ID (GetNextAppServerID) and the time; the caller owns it
    // until QueueAppServer.
    [[nodiscard]] AppServerPtr AllocAppServer(int32_t sessionID, int32_t mode, const std::string& name);
    [[nodiscard]] static AppServerReqPtr AllocAppServerReq(uint32_t invokeID, int32_t sessionID, uint32_t kind);
    // Appends a registered server; the queue owns it. Returns it.
    AppServer* QueueAppServer(AppServerPtr server);
    // Unlinks a queued server (its turn passes to the next, or from the last to the first)
    // and hands it back with mode -1; null when it is not queued.
    [[nodiscard]] AppServerPtr RemoveAppServer(AppServer* server);
    // Queue look-ups, first match from the head, or null (the queue keeps the record).
    AppServer* FindAppServerByName(const std::string& name);
    AppServer* FindAppServerByID(uint32_t id);
    AppServer* FindAppServerBySession(int32_t sessionID);
    AppServer* FindAppServerWithToken();
    size_t AppServerCount();
    // Appends a forwarded request (the queue owns it), after dropping, with a trace, every
    // request that has waited more than 60000 ms for its answer.
    void QueueAppServerReq(AppServerReqPtr request);
    // Takes the first request with that InvokeID out of the queue; null when none.
    [[nodiscard]] AppServerReqPtr TakeAppServerReq(uint32_t invokeID);
    // Takes the first request of that kind (0 start) out of the queue; null when none.
    [[nodiscard]] AppServerReqPtr TakeFirstAppServerReq(uint32_t kind);
    // Takes every request of that kind (1 stop) out of the queue, in queue order.
    [[nodiscard]] std::vector<AppServerReqPtr> TakeAllAppServerReqs(uint32_t kind);
    // A session that goes: its registrations are removed as RemoveAppServer does (the
    // Round-Robin turn passes on) and the pending requests it made are dropped. Takes the two
    // queue locks one after the other; any thread.
    void ReleaseAppServers(int32_t sessionID);
    // A registration's checks (the session's own registration, then the name's) and its
    // append, the Round-Robin turn to the first such server: the new RegisteredServiceID, or 0
    // when refused (traced). Takes the registrations' lock; the caller holds no session lock.
    uint32_t RegisterAppServer(int32_t sessionID, int32_t mode, const std::string& name);
    size_t AppServerReqCount();
    // 0 "Exclusive", 1 "Round-Robin", 2 "Parallel", else "PARLO_EXCLUSIVE".
    static const char* AppServerModeName(int32_t mode);
    // The next ID of a 31-bit counter from 1, never 0 nor one a queued server holds.
    uint32_t GetNextAppServerID();
    void SetNextAppServerIDForTest(uint32_t next) { m_NextAppServerID = next; }

    // ---- CSTA intake and confirmation matching (cstaintake.cpp, cstaconfirm.cpp) ----
    // CTI_CSTA_MESSAGE (the body after the ServerNumber word, `length` bytes): unpacked
    // (UnpackCSTAMessage drops, traced, a message whose parts do not fit) and dispatched by
    // event class: 4 unsolicited events, 5 confirmations, 6 event reports; another class is
    // traced and dropped. Nothing is read past `length`. Application thread.
    void ProcessCSTAMessage(const uint8_t* body, size_t length);
    // Class 4: traced (call-state trace or TR_PROC_6), the header checked, then the event
    // type's row of cstaeventtable.def; an unknown type is traced and dropped.
    void ProcessCSTAUnsolicited(const CSTAMessage& message);
    // Class 5: the confirmation matched to its outstanding request (OPCReq::Find by InvokeID,
    // else a record rebuilt for the session named by string 1) and answered through the
    // confirmation table (confirmationtable.def). While the OPC link is not server-active it
    // is dropped and the records are kept; otherwise the record is released on every path.
    void ProcessCSTAConfirmation(const CSTAMessage& message);
    // Class 6: only the private event (CSTA_PRIVATE) is taken; ProcessCSTAPrivateEvent checks
    // its header and hands the second private-data block to ProcessCSTAPrivateEventMessages,
    // which reads the private message type (a u32) and calls its row with the rest.
    void ProcessCSTAEventReport(const CSTAMessage& message);
    void ProcessCSTAPrivateEvent(const CSTAMessage& message);
    void ProcessCSTAPrivateEventMessages(const CSTAMessage& message, const uint8_t* data,
                                         uint32_t length);
    // The call-state trace switch (the console sets it); off at start. Any thread.
    std::atomic<uint32_t> CallstateTrace{0};
    bool IsCallstateTraceOn() const { return CallstateTrace.load(std::memory_order_relaxed) != 0; }

    // ======== debug control ========
    // The console's debug switches (Server::DebugControl), each -1 to leave it alone:
    // callState toggles CallstateTrace; acceptToggle and simSendError go to the session
    // layer (SessionProtocol::DebugControl). Appends "CallstateTrace=on|off " and the
    // session layer's settings to `text`. Any thread.
    void DebugControl(std::string& text, int acceptToggle, int simSendError, int callState);
    // ======== end of debug control ========

private:
    friend struct DispatchTables;  // appdispatch.cpp: the rows name the private handlers
    friend struct CSTAEventTables;        // cstaintake.cpp: the event rows name private handlers
    friend struct CSTAConfirmationTable;  // cstaconfirm.cpp: likewise the confirmation rows
    // The handlers the dispatch tables name, each forwarding to the class that serves it.
    void ProcessOpenRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
        m_OpenRoad.ProcessOpenRequest(sessionID, std::move(msg), received);
    }
    void ProcessCloseRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
        m_Close.ProcessCloseRequest(sessionID, std::move(msg), received);
    }
    void ProcessSessionFailedMsg(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
        m_Dispatch.ProcessSessionFailedMsg(sessionID, std::move(msg), received);
    }
    void ProcessConfigMessage(const uint8_t* body, size_t length) { m_Dispatch.ProcessConfigMessage(body, length); }
    void ProcessLaterClientMessage(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
        m_Dispatch.ProcessLaterClientMessage(sessionID, std::move(msg), received);
    }
    void ProcessLaterOPCMessage(const uint8_t* data, size_t length) { m_Dispatch.ProcessLaterOPCMessage(data, length); }
    void ProcessAgentStateResponse(const uint8_t* body, size_t length) {
        m_OpenRoad.ProcessAgentStateResponse(body, length);
    }
    void ProcessARMAppPathUpRespMsg(const uint8_t* data, size_t length) {
        m_OpenRoad.ProcessARMAppPathUpRespMsg(data, length);
    }

    // ======== call control: the handlers the dispatch rows name, on one road ========
    // Each owns `msg` and deletes it on every path; a refusal is one failure answer and sends
    // nothing to OPC.
    void ProcessAlternateCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessAnswerCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessClearCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessClearConnectionRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConferenceCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConsultationCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessDeflectCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessHoldCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessMakeCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessMakePredictiveCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessReconnectCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessRetrieveCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessTransferCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessSendDTMFSignalRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessSupervisorAssistRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessEmergencyCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessSuperviseCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // ======== end of call control (private) ========

    // ---- call-control confirmations (callconfirms.cpp) and snapshots (snapshots.cpp) ----
    // Application thread. The confirmation handlers are called by the confirmation matching
    // with the open (or login-waiting) session's record, OPC's confirmation and the request's
    // outstanding record; each sends the client its confirmation (InvokeID from the record)
    // and may update the model. They neither keep nor release the record, which stays the
    // matching's (the clear-connection handler clears its UncontrolledDrop). Nothing read
    // from the confirmation goes past what the unpacker checked.
    void ProcessAlternateCallConf(ClientCB* client, TPCSTAAlternateCallConfEventMsg* conf, OPCReq* request);
    void ProcessAnswerCallConf(ClientCB* client, TPCSTAAnswerCallConfEventMsg* conf, OPCReq* request);
    void ProcessClearCallConf(ClientCB* client, TPCSTAClearCallConfEventMsg* conf, OPCReq* request);
    void ProcessClearConnectionConf(ClientCB* client, TPCSTAClearConnectionConfEventMsg* conf,
                                    OPCReq* request);
    void ProcessConferenceCallConf(ClientCB* client, TPCSTAConferenceCallConfEventMsg* conf, OPCReq* request);
    void ProcessConsultationCallConf(ClientCB* client, TPCSTAConsultationCallConfEventMsg* conf,
                                     OPCReq* request);
    void ProcessDeflectCallConf(ClientCB* client, TPCSTADeflectCallConfEventMsg* conf, OPCReq* request);
    void ProcessHoldCallConf(ClientCB* client, TPCSTAHoldCallConfEventMsg* conf, OPCReq* request);
    void ProcessMakeCallConf(ClientCB* client, TPCSTAMakeCallConfEventMsg* conf, OPCReq* request);
    void ProcessMakePredictiveCallConf(ClientCB* client, TPCSTAMakePredictiveCallConfEventMsg* conf,
                                       OPCReq* request);
    void ProcessReconnectCallConf(ClientCB* client, TPCSTAReconnectCallConfEventMsg* conf, OPCReq* request);
    void ProcessRetrieveCallConf(ClientCB* client, TPCSTARetrieveCallConfEventMsg* conf, OPCReq* request);
    void ProcessTransferCallConf(ClientCB* client, TPCSTATransferCallConfEventMsg* conf, OPCReq* request);
    void ProcessSendDTMFSignalConf(ClientCB* client, TPCSTASendDTMFConfEventMsg* conf, OPCReq* request);
    void ProcessSupervisorAssistConf(ClientCB* client, TPCSTASupervisorAssistConfEventMsg* conf,
                                     OPCReq* request);
    void ProcessEmergencyCallConf(ClientCB* client, TPCSTAEmergencyCallConfEventMsg* conf, OPCReq* request);
    void ProcessSuperviseCallConf(ClientCB* client, TPCSTASuperviseCallConfEventMsg* conf, OPCReq* request);
    void ProcessSnapshotCallConf(ClientCB* client, TPCSTASnapshotCallConfEventMsg* conf, OPCReq* request);
    void ProcessSnapshotDeviceConf(ClientCB* client, TPCSTASnapshotDeviceConfEventMsg* conf, OPCReq* request);
    void ProcessQueryDeviceInfoConf(ClientCB* client, TPCSTAQueryDeviceInfoConfEventMsg* conf,
                                    OPCReq* request);
    // The three requests: answered at once (a tracked call that is no longer active, a
    // refusal), or sent to OPC with an outstanding record. Each owns and drops `msg`.
    void ProcessSnapshotCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessSnapshotDeviceRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessQueryDeviceInfoRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // ---- end of call-control confirmations and snapshots ----
    // ======== call events: the CSTA event handlers the event rows name ========
    // (callevents.cpp, callcleared.cpp) Each follows CallEventFrame: the model is updated
    // whether or not the OPC link is server-active; the CTI event is built only while it is,
    // and goes out through Call::WriteMSG. An event for a call the model does not know is
    // traced and dropped. Application thread, without the server lock or CallLock held.
public:
    // The call's DestExtension (the instrument part on internal peripheral types 30, 51 and
    // 54) and, for a plain device (status 0, type 0 or 78) with an ID, DestAgentID when an
    // agent has that extension. Null call: nothing. Takes the server lock itself.
    static void SetCallDestAgent(int32_t peripheralID, const CSTAExtendedDeviceID& device, Call* call);

private:
    void ProcessCallDeliveredEvent(const CSTAMessage& message);
    void ProcessCallEstablishedEvent(const CSTAMessage& message);
    void ProcessCallOriginatedEvent(const CSTAMessage& message);
    void ProcessCallServiceInitiatedEvent(const CSTAMessage& message);
    // Held raises PARLO_ONHOLD_AGENTS and retrieved lowers it, for a known call, also while
    // the server is not active.
    void ProcessCallHeldEvent(const CSTAMessage& message);
    void ProcessCallRetrievedEvent(const CSTAMessage& message);
    void ProcessCallDivertedEvent(const CSTAMessage& message);
    void ProcessCallFailedEvent(const CSTAMessage& message);
    void ProcessCallReachedNetworkEvent(const CSTAMessage& message);
    // No call: to the all-events sessions and the monitors of the agent's device.
    void ProcessCallAgentGreetingEvent(const CSTAMessage& message);
    // The deactivated call with the message's identity, else every active call of that
    // CallID: unjoined, connections cleared, CALL_CLEARED_EVENT once, cleared.
    void ProcessCallClearedEvent(const CSTAMessage& message);
    // One party leaves; callAction (area word 0) says whether the call ends with it. An
    // agent's connection whose line still carries the call is kept for wrap-up.
    void ProcessConnectionClearedEvent(const CSTAMessage& message);
    // ---- conferenced and transferred events (callconference.cpp) ----
    // The primary call and the consultation call the event names become one (or, on CTI
    // peripheral types 1 and 7, are joined), the parties of OPC's list that neither call has
    // are added at their devices or without one, and the event goes out through
    // Call::WritePriSecMSG. The list (the first
    // private data: 144-byte entries, entry 0's CallID the resulting call's) must lie wholly
    // within the private data OPC sent, at most six entries; else the event is traced and
    // dropped before anything changes. A count below 1 uses the message's own connection.
    // Calls merged away are released here: no pointer to them survives the handler.
    void ProcessCallConferencedEvent(const CSTAMessage& message);
    // A primary call unknown on internal peripheral types 30 and 51 is made first and reported
    // as delivered, established and held.
    void ProcessCallTransferredEvent(const CSTAMessage& message);
    // ---- OPC's own call messages (callcreated.cpp, callstate.cpp) ----
    // Each gets the body after the ServerNumber word and its length and reads nothing past
    // them: a body that lies about a string, the ECC block or the history is traced and
    // dropped whole. The model is updated whether or not the OPC link is server-active;
    // CALL_DATA_UPDATE_EVENT goes only while it is, through Call::WriteMSG. Application
    // thread, without the server lock or CallLock held.
    // Created: a private call younger than PrivateCallReuseDelay (read live) is taken over,
    // an older one freed and the call made anew; a new call sends nothing, a taken-over one
    // CALL_DATA_UPDATE_EVENT with what changed (its ECC merged into the call's).
    void ProcessCallCreated(const uint8_t* body, size_t length);
    // The call's data replaced (the ECC too); an unknown active call is created unless it
    // is a transfer result. Only a reported call gets CALL_DATA_UPDATE_EVENT.
    void ProcessCallDataUpdate(const uint8_t* body, size_t length);
    // CallID -1 frees every private call of the peripheral; else the call is freed.
    void ProcessCallTerminated(const uint8_t* body, size_t length);
    // The call takes its new identity; a call that held it gives up its connections (a
    // private one is freed). A changed identity goes out as CALL_DATA_UPDATE_EVENT.
    void ProcessCallReclassified(const uint8_t* body, size_t length);
    void ProcessCallDeactivated(const uint8_t* body, size_t length);
    void ProcessCallReactivated(const uint8_t* body, size_t length);
    // The call's CallTypeID; CALL_ATTRIBUTE_CHANGE_EVENT to every session whose CallMsgMask
    // asks for it, whether or not the server is active. Takes the server lock itself.
    void ProcessCallTypeChangeEvent(const uint8_t* body, size_t length);

public:
    // The call-message trace: the call-state trace switch or TR_PROC_6.
    bool IsCallTracingOn() const;
    // "callID.deviceID(s)" of an OPC call message's identity; empty for device ID type -1.
    static std::string CallMessageConnectionText(uint32_t callID, uint32_t deviceIDType,
                                                 const std::string& deviceID);

private:
    // ---- queued, dequeued, call party updates and tasks (callqueued.cpp, taskevents.cpp) ----
    // A voice call enters queues: its "Q<n>" queue devices are connected, CALL_QUEUED_EVENT.
    // An unknown call is traced and dropped; a skill-group count outside 0 to 20 is cut to
    // those bounds with a trace.
    void ProcessCallQueuedEvent(const CSTAMessage& message);
    // The private messages: `data` is the message after its type word, `length` the bytes OPC
    // sent of it. A message shorter than its fields is dropped with a trace; nothing past
    // `data + length` is read.
    // Dequeued: the call leaves its queues, CALL_DEQUEUED_EVENT.
    void ProcessCallDequeuedEvent(const CSTAMessage& message, const uint8_t* data, uint32_t length);
    // One party's state as OPC states it: an unknown call is created and reported, the party's
    // connection set, and the state event replayed to the all-events sessions when anything
    // changed, else to the WEXA sessions.
    void ProcessCallPartyUpdateInd(const CSTAMessage& message, const uint8_t* data, uint32_t length);
    // The CSTA events of a media routing domain other than 1 (voice) are a task's: no call is
    // touched. The domain, and for established and cleared the agent of the SkillTargetID, is
    // made when unknown; while the server is active the task events go to the all-task-events
    // sessions, the domain's monitors and (established, cleared) the agent's monitors.
    enum class TaskEventOf { Established, Queued, Dequeued, Cleared };
    void ProcessTaskEvent(const CSTAMessage& message, TaskEventOf which);
    // The task events' builders: each fills `msg` (of its own type) from the message and
    // returns true when it may be sent. BEGIN_TASK_EVENT carries the message's ECC block; one
    // that does not load or list is traced and gives false, one the message cannot hold is
    // left out (NumNamedVariables and NumNamedArrays 0) with a trace.
    static bool BuildBeginTaskEventMsg(const CSTAMessage& message, BaseMSG& msg);
    static bool BuildQueuedTaskEventMsg(const CSTAMessage& message, BaseMSG& msg);
    static bool BuildDequeuedTaskEventMsg(const CSTAMessage& message, BaseMSG& msg);
    static bool BuildStartTaskEventMsg(const CSTAMessage& message, BaseMSG& msg);
    static bool BuildEndTaskEventMsg(const CSTAMessage& message, BaseMSG& msg);
    // ---- media streams and network recordings (mediaevents.cpp) ----
    // RTP started / stopped (private types 22, 23; `data` and `length`: the private message
    // after its type word). A message shorter than its fields is traced and dropped. The
    // device is looked up (made when unknown); the event goes to the all-events sessions and
    // the device's monitors with the agent at the device (AgentID, AgentExtension, its
    // instrument), or with the device ID as the instrument when there is no agent or device.
    void ProcessRTPStartedInd(const CSTAMessage& message, const uint8_t* data, uint32_t length);
    void ProcessRTPStoppedInd(const CSTAMessage& message, const uint8_t* data, uint32_t length);
    // NETWORK_RECORDING_* on the message's active call (ended and failed: any call, also a
    // cleared one) through Call::WriteMSG without per-device states; no call: traced and
    // dropped. Target info reads its recorder fields only from private data the message
    // carries; without any, the fields the event requires go as 0 and empty texts.
    void ProcessRecordingStartedEvent(const CSTAMessage& message);
    void ProcessRecordingEndedEvent(const CSTAMessage& message);
    void ProcessRecordingFailedEvent(const CSTAMessage& message);
    void ProcessRecordingTargetInfoEvent(const CSTAMessage& message);
    // ======== end of call events ========

    struct ECCVariableRegistration {
        int32_t id = 0;
        std::string name;
        std::vector<ClientCB*> clients;  // not owned
    };

    // ======== agent state, session services and relayed requests (agentstatereqs.cpp,
    // sessionservices.cpp, relayedreqs.cpp, relayroad.h). Application thread, no lock held
    // across steps. A client handler owns `msg` and deletes it on every path; a refusal is one
    // failure answer and sends nothing to OPC. An OPC handler reads the `length` bytes at
    // `body` (after the ServerNumber word) and nothing past them: a body that does not fit is
    // traced and dropped, and a record it would have answered waits for its session's end.
    // An OPC answer is matched by invoke ID or, after a failover, by the session's unique
    // instance ID, and reaches only an OPEN session; its record is released either way. ========
public:
    // QUERY_AGENT_STATE_CONF to the session, with the request's receive time. The response
    // form takes the state from OPC's answer `r` (entries of 0xFFFFFFFF skipped); without an
    // agent it answers in the model form. The model form takes it from `agent` (null: state
    // UNKNOWN, no skill groups) and the task words given. Either form is validated first.
    // Takes the server lock while it reads the agent.
    static void CompleteAgentStateQuery(int32_t sessionID, const OPCAgentStateResp& r, uint32_t clientInvokeID,
                                        const Agent* agent, uint64_t received);
    static void CompleteAgentStateQuery(int32_t sessionID, const Agent* agent, uint32_t clientInvokeID,
                                        int32_t mrdID, uint32_t numTasks, uint32_t maxTaskLimit,
                                        uint32_t maxBeyondTaskLimit, uint32_t agentMode, uint32_t availability,
                                        uint64_t received);

private:
    // SET_AGENT_STATE_REQ: the CSTA set-agent-state request (agent mode by the CTI state; a
    // state past the table goes as not ready), or, for a session watching the peripheral, a
    // client-status request confirmed at once (logout with reason 255 or 50001 and no skill
    // groups; not ready with 50045). Refusals: 8, 10, 256 (CONTROL_FAILURE_CONF).
    void ProcessSetAgentStateRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // SET_AGENT_STATE_CONF for OPC's confirmation (the confirmation table's row).
    void ProcessSetAgentStateConf(ClientCB* client, TPCSTASetAgentStateConfEventMsg* conf, OPCReq* request);
    // QUERY_AGENT_STATE_REQ: CTI_GET_AGENT_STATE_REQ with a query record; the agent-state
    // response completes it. Refusal: 10.
    void ProcessQueryAgentStateRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // REGISTER_VARIABLES_REQ: the call-variable mask (69 beyond the ten) and each named ECC
    // variable; the first name that fails answers its status, the others still register.
    void ProcessRegisterVariablesRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // The requests the server refuses: CONTROL_FAILURE_CONF 8 with CLIENT_CONTROL, else 10.
    void ProcessUnsupportedRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // GET_PRECALL_MESSAGES_REG: CTI_GET_PRE_CALL_REQ (12 without a watching or agent service).
    void ProcessGetPrecallMessagesRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // CLIENT_EVENT_REPORT_REQ: an EMS event or one of the session's reported client counts,
    // then CLIENT_EVENT_REPORT_CONF.
    void ProcessClientEventReportRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // RELEASE_CALL_REQ, SET_CALL_DATA_REQ, SET_APP_DATA_REQ, SET_DEVICE_ATTRIBUTES_REQ: the
    // OPC request with a record (12 without CALL_DATA_UPDATE but for the application data; 35
    // for a known call without the client's party; 27 for a calling device type not allowed).
    void ProcessReleaseCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessSetCallDataRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessSetAppDataRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessSetDeviceAttributesRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // OPC's answers: the confirmation, or FAILURE_CONF with the result code's status (call
    // data: 14 for protected variables). The pre-call answer confirms whatever its result.
    void ProcessGetPrecallMessagesResponse(const uint8_t* body, size_t length);
    void ProcessCallDataResponse(const uint8_t* body, size_t length);
    void ProcessReleaseCallResponse(const uint8_t* body, size_t length);
    void ProcessSetDeviceAttributesResponse(const uint8_t* body, size_t length);
    // CTI_GET_PERSISTENT_DATA_RESP: only traced.
    void ProcessGetPersistentDataResponse(const uint8_t* body, size_t length);
    // CTI_AGENT_LEGACY_PRE_CALL_EVENT: AGENT_LEGACY_PRE_CALL_EVENT to the all-events sessions
    // (call variables cut to 40, the router call key only when not all 0, the call context
    // without its variables when they do not fit), only while the OPC link is server-active.
    void ProcessAgentLegacyPrecallEvent(const uint8_t* body, size_t length);
    // CTI_SET_APP_DATA_RESP: SET_APP_DATA_CONF, else FAILURE_CONF 17 (a result) or 14 (flags).
    void ProcessAppDataResponse(const uint8_t* body, size_t length);
    // BAD_CALL_REQ: CTI_BAD_CALL_REQ (12 without CALL_DATA_UPDATE, 35 for a known call
    // without the client's party); its answer is BAD_CALL_CONF whatever the result.
    void ProcessBadCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessBadCallResponse(const uint8_t* body, size_t length);
    // ---- recording servers and network recording (recordingreqs.cpp) ----
    // REGISTER_SERVICE_REQ: a SERVER session registers for "Recording" or
    // "Quenlo:CallRecording" (any case) in one mode; 12 without SERVER, 84 for a refused
    // registration. UNREGISTER_SERVICE_REQ removes any registration by its ID (84 unknown).
    void ProcessRegisterServiceRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessUnRegisterServiceRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // START_RECORDING_REQ and STOP_RECORDING_REQ (12 without CLIENT_CONTROL): forwarded with a
    // fresh InvokeID to the Exclusive server, the Round-Robin server holding the turn, or every
    // Parallel one (a stop: the named server, or every server for SessionID 0); each copy
    // sent queues one pending request. With no server that takes it nobody answers.
    void ProcessStartRecordingRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessStopRecordingRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // A server's START_RECORDING_CONF answers the first pending start; its STOP_RECORDING_CONF
    // answers every pending stop; each requester gets its own InvokeID.
    void ProcessStartRecordingConf(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessStopRecordingConf(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // START/STOP_NETWORK_RECORDING_REQ: the CSTA record or stop-record request on the
    // call-control road, only for peripherals of internal type 30, 51 or 54 (else 12).
    void ProcessStartNetworkRecordingRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessStopNetworkRecordingRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // Their confirmations (the confirmation table's rows); none to a WEXA CIL session.
    void ProcessStartNetworkRecordingConf(ClientCB* client, TPCSTARecordCallConfEventMsg* conf, OPCReq* request);
    void ProcessStopNetworkRecordingConf(ClientCB* client, TPCSTAStopRecordCallConfEventMsg* conf,
                                         OPCReq* request);
    // ======== end of agent state, session services and relayed requests ========

    // ======== agent reporting: ARM relay, answers and task lists (armrelay.cpp,
    // armresponses.cpp, armtasks.cpp). Application thread; no lock held across steps. ========
public:
    // Associates the session of `client` with the agent for one non-voice MRD: the MRD joins
    // the session's associated-agent list and the agent's MRD names the session, taken from
    // the session that had it (newest wins). Nothing more when no such agent is known.
    // Takes the server lock (re-entrant for a caller that holds it).
    void AssociateNonVoiceClient(ClientCB* client, const char* agentID, int32_t peripheralID, int32_t mrdID);
    // The agent identity an ARM request leaves in its record for the response: DeviceID = the
    // agent's login ID, PeripheralID its peripheral (media login: the request's own
    // AgentIDLong and FltPeripheralID first), OtherCallID = the request's MRDID. Null: nothing.
    static void SetOPCReqAgentInfo(OPCReq* record, BaseMSG& request);
    // The CTI type of an ARM type; an unmapped type is traced and gives FAILURE_RESP's.
    static uint32_t ConvertToCTIType(uint32_t armType);
    // The response builders: the CTI response with `clientInvokeID` and the response's fields,
    // validated under its label and sent to the session with `received` as the request's
    // time. The ARM response stays the caller's.
    static void SendMediaLoginResp(int32_t sessionID, uint32_t clientInvokeID, const ARMMediaLoginRespMsg& response,
                                   uint64_t received);
    static void SendMakeAgentNotRoutableResp(int32_t sessionID, uint32_t clientInvokeID,
                                             const ARMMakeAgentNotRoutableRespMsg& response, uint64_t received);
    static void SendMakeAgentNotReadyResp(int32_t sessionID, uint32_t clientInvokeID, int32_t status,
                                          uint64_t received);
    static void SendMakeAgentNotReadyResp(int32_t sessionID, uint32_t clientInvokeID,
                                          const ARMMakeAgentNotReadyRespMsg& response, uint64_t received);
    static void SendOfferApplicationTaskResp(int32_t sessionID, uint32_t clientInvokeID,
                                             const ARMOfferApplicationTaskRespMsg& response, uint64_t received);
    static void SendStartApplicationTaskResp(int32_t sessionID, uint32_t clientInvokeID,
                                             const ARMStartApplicationTaskRespMsg& response, uint64_t received);
    static void SendChangeMaxTaskLimitResp(int32_t sessionID, uint32_t clientInvokeID,
                                           const ARMChangeMaxTaskLimitRespMsg& response, uint64_t received);
    static void SendOverrideLimitResp(int32_t sessionID, uint32_t clientInvokeID,
                                      const ARMOverrideLimitRespMsg& response, uint64_t received);
    static void SendAgentInitResp(int32_t sessionID, uint32_t clientInvokeID, const ARMAgentInitRespMsg& response,
                                  uint64_t received);
    static void SendFailureResp(int32_t sessionID, uint32_t clientInvokeID, const ARMFailureRespMsg& response,
                                uint64_t received);
    static void SendTaskInitResp(int32_t sessionID, uint32_t clientInvokeID, const ARMTaskInitRespMsg& response,
                                 uint64_t received);
    // AGENT_TASKS_RESP: at most 256 task IDs (the fewest of NumTasks, the list and 256).
    static void SendGetAgentTasksResp(int32_t sessionID, uint32_t clientInvokeID,
                                      const ARMGetAgentTasksRespMsg& response, uint64_t received);
    // SNAPSHOT_TASK_RESP; nothing when the snapshot's ECC does not load.
    static void SendSnapshotTaskResp(int32_t sessionID, uint32_t clientInvokeID,
                                     const ARMSnapshotTaskRespMsg& response, uint64_t received);
    // AGENT_TASKS_BEGIN_EVENT and AGENT_TASKS_END_EVENT with `status`, at once, for the
    // client's AGENT_TASKS_REQUEST_EVENT (its ZURAgentID). No state check.
    static void SendAgentTasksBeginAndEndEvents(int32_t sessionID, BaseMSG& request, uint32_t status);
    // Fill SNAPSHOT_TASK_EVENT / SNAPSHOT_TASK_RESP from OPC's snapshot: marker texts left
    // out, the ECC with its counts (left out, counts kept, when the message cannot hold it).
    // False, traced, when the ECC does not load or list: the message must not go.
    static bool BuildSnapshotTaskEventMsg(const ARMSnapshotTaskEventMSG& snapshot, BaseMSG& msg);
    static bool BuildSnapshotTaskRespMsg(const ARMSnapshotTaskRespMsg& snapshot, BaseMSG& msg);

private:
    // The one road of the thirty ARM messages from clients (armrelay.cpp's table): owns `msg`.
    void RelayARMMessage(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessMediaLoginReq(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessMediaLogoutInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessMakeAgentRoutableInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessMakeAgentNotRoutableReq(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessMakeAgentReadyInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessMakeAgentNotReadyReq(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessOfferTaskInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessOfferApplicationTaskReq(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessStartTaskInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessStartApplicationTaskReq(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessPauseTaskInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessResumeTaskInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessWrapupTaskInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessEndTaskInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessAgentInterruptAcceptedInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessAgentInterruptUnacceptedInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessAgentInterruptDoneAcceptedInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessChangeMaxTaskLimitReq(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessOverrideLimitReq(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessUpdateTaskContextInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessBeginAgentInitInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessAgentInitReq(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessEndAgentInitInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessTaskInitInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessSetAppPathDataInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessTaskInitReq(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessGetAgentTasksReqMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessSnapshotTaskReqMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessAgentTasksReqEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessDesktopConnectedIndMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // ACTIVE_MAINTENANCE_RESP: to the server's maintenance bookkeeping, from any session.
    void ProcessActiveMaintenanceResp(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // OPC's ARM messages (the whole data with its ServerNumber word; fewer than 4 bytes or a
    // body that does not fit its layout is traced and dropped). Nothing is done while the OPC
    // link is not server-active. A response finds its record by OPC invoke ID (meter 39, an
    // OPEN or AGENT_LOGIN_WAIT session answered, the record released) or, without one, the
    // session of its unique instance ID (answered with its own ClientInvokeID).
    void ProcessARMMediaLoginRespMsg(const uint8_t* data, size_t length);
    void ProcessARMMakeAgentNotRoutableRespMsg(const uint8_t* data, size_t length);
    void ProcessARMMakeAgentNotReadyRespMsg(const uint8_t* data, size_t length);
    void ProcessARMOfferApplicationTaskRespMsg(const uint8_t* data, size_t length);
    void ProcessARMStartApplicationTaskRespMsg(const uint8_t* data, size_t length);
    void ProcessARMChangeMaxTaskLimitRespMsg(const uint8_t* data, size_t length);
    void ProcessARMOverrideLimitRespMsg(const uint8_t* data, size_t length);
    void ProcessARMAgentInitRespMsg(const uint8_t* data, size_t length);
    void ProcessARMTaskInitRespMsg(const uint8_t* data, size_t length);
    void ProcessARMGetAgentTasksRespMsg(const uint8_t* data, size_t length);
    void ProcessARMSnapshotTaskRespMsg(const uint8_t* data, size_t length);
    // A failure of a request (its record's session) or an indication (the session of its
    // unique instance ID, else its SessionID). A record whose session has no ClientCB is kept.
    void ProcessARMFailureRespMsg(const uint8_t* data, size_t length);
    // Agent events to the AGENT_REPORTING sessions whose path holds the MRD and the agent's
    // peripheral (SessionProtocol::WriteMSG by key and SkillTargetID).
    void ProcessARMAgentMadeNotRoutableEventMsg(const uint8_t* data, size_t length);
    void ProcessARMAgentInterruptAdvisoryEventMsg(const uint8_t* data, size_t length);
    void ProcessARMAgentInterruptDoneAdvisoryEventMsg(const uint8_t* data, size_t length);
    void ProcessARMMaxTaskLifetimeExceededEvent(const uint8_t* data, size_t length);
    // AGENT_INIT_READY_EVENT to the session the event names.
    void ProcessARMAgentInitReadyEventMsg(const uint8_t* data, size_t length);
    // The path's sessions (at most four, the walk ending after the first not signed
    // "Tressik") are ended with FAILURE_EVENT 88. Takes the server lock.
    void ProcessARMAppPathRemovedEventMsg(const uint8_t* data, size_t length);
    // The task-list events to the session they name, while it is OPEN or AGENT_LOGIN_WAIT.
    void ProcessARMAgentTasksBeginEventMSG(const uint8_t* data, size_t length);
    void ProcessARMAgentTasksEventMSG(const uint8_t* data, size_t length);
    void ProcessARMSnapshotTaskEventMSG(const uint8_t* data, size_t length);
    void ProcessARMAgentTasksEndEventMSG(const uint8_t* data, size_t length);
    // ======== end of agent reporting ========
    // ======== routing: route registration and routing dialogs (routing.cpp; the databases
    // and client lists of routedb.h and routeclients.h). Application thread. A client handler
    // owns `msg` and deletes it unless it holds it back on its route point; an OPC handler gets
    // the data with its ServerNumber word, steps over the word (fewer than 4 bytes are traced
    // and dropped) and reads nothing past `length`. Each holds at most one database lock at a
    // time and never the server lock with it. ========
public:
    // Hands a session that ended to the application thread for its routing clean-up
    // (ClientCleanup), as an entry of the input queue; dropped while no thread runs. Any
    // thread, any lock.
    void QueueClientCleanup(int32_t sessionID) { m_Queue.QueueClientCleanup(sessionID); }

private:
    // ROUTE_REGISTER_EVENT: registers (or, with EnableFlag false, deregisters) the session on
    // the route point, at OPC when the point has no ENABLED client; held while the point's
    // request is outstanding. Refusal without ROUTING: CONTROL_FAILURE_CONF 10, InvokeID -1.
    void ProcessRouteRegisterEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // ROUTE_SELECT_EVENT: the dialog's first select goes to OPC (the others superseded); any
    // select after it ends its sender with ROUTE_END_OTHER_ROUTE_TAKEN.
    void ProcessRouteSelectEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // ROUTE_END_EVENT from a client: it leaves the dialog; the last one ends it at OPC.
    void ProcessRouteEndEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // OPC's register response: the registration ENABLED or DISABLED, the client answered,
    // then the point's held registrations replayed in order up to the first that goes to OPC.
    void ProcessRouteRegisterReplyEventMsg(const uint8_t* data, size_t length);
    // OPC's route request (dropped while the OPC link is not server-active): a dialog offered
    // to the point's ENABLED clients as ROUTE_REQUEST_EVENT; an unknown point is ended at once.
    void ProcessRouteRequestEventMSG(const uint8_t* data, size_t length);
    // OPC's route end: every client of the dialog gets its ROUTE_END_EVENT, the dialog goes.
    void ProcessOPCRouteEndEventMSG(const uint8_t* data, size_t length);
    // ======== end of routing ========
    // ======== OPC task events and indications (taskmessages.cpp, taskindications.cpp) ========
    // Application thread. Each reads the `length` bytes at `body` (after the ServerNumber
    // word) and nothing past them: a body that does not fit is traced and dropped. Traces
    // come first; an event is built only while the OPC link is server-active and goes out
    // only when it validates (under the handler's name).
    // 89 and 91: TASK_DATA_UPDATE_EVENT (converted peripheral type, call variables cut to 40,
    // the context with its counts); 92 to 97: OFFER/START/PAUSE/RESUME/WRAPUP/END_TASK_EVENT
    // with OPC's peripheral type word as it came. Each to the all-task-events sessions, then
    // the monitors of the agent the message names (when known), then the domain's.
    void ProcessTaskCreated(const uint8_t* body, size_t length);
    void ProcessTaskDataUpdate(const uint8_t* body, size_t length);
    void ProcessOfferTaskEvent(const uint8_t* body, size_t length);
    void ProcessStartTaskEvent(const uint8_t* body, size_t length);
    void ProcessPauseTaskEvent(const uint8_t* body, size_t length);
    void ProcessResumeTaskEvent(const uint8_t* body, size_t length);
    void ProcessWrapupTaskEvent(const uint8_t* body, size_t length);
    void ProcessEndTaskEvent(const uint8_t* body, size_t length);
    // 34: CALL_TRANSLATION_ROUTE_EVENT to the all-events, then the peripheral-monitor
    // sessions; empty texts, a router call key of 0/0/0 and a context that does not fit are
    // left out.
    void ProcessPreRouteIndication(const uint8_t* body, size_t length);
    // 35 and 36: AGENT_PRE_CALL_EVENT and AGENT_PRE_CALL_ABORT_EVENT to the all-events
    // sessions and the monitors of the instrument's device; nothing for an empty instrument
    // of domain 1. 40: SYSTEM_EVENT 10 (out of service) or 11 (back) likewise.
    void ProcessDeviceTargetPreCallIndication(const uint8_t* body, size_t length);
    void ProcessDeviceTargetAbortIndication(const uint8_t* body, size_t length);
    void ProcessDeviceTargetOTSIndication(const uint8_t* body, size_t length);
    // 6: traced; with the half-hour flag, SYSTEM_EVENT 9 to every session.
    void ProcessTimeNotificationEvent(const uint8_t* body, size_t length);
    // 38, OPC's answer to the stale-call audit: result 0 marks the call "CallValidated";
    // another frees it (a private call through its agent) and adds 1 to meter 14. An
    // unknown call: nothing.
    void ProcessValidateCallResponse(const uint8_t* body, size_t length);
    // STOPPING_REQUESTS_TO_THIS_SIDE_IND: the session goes to the server's maintenance
    // bookkeeping (AppServerPort::ProcessStoppingRequestsInd); `msg` is dropped.
    void ProcessStoppingRequestsToThisSideInd(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // ======== end of OPC task events and indications ========

    // ---- desk settings, greeting, teams and user messages (deskteamreqs.cpp). Application
    // thread; each client handler owns `msg` and answers once. ----
    // AGENT_DESK_SETTINGS_REQ: the agent's configured settings, else the peripheral's default
    // record, else mask 0 and -1 settings; always answered. Refusal: 10.
    void ProcessAgentDeskSettingsRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // AGENT_GREETING_CONTROL_REQ: the CSTA greeting request on call control's road. An empty or
    // unknown AgentID gets 256 before the session is looked up; then 10, 8, 294 (action not 1
    // or 2), all CONTROL_FAILURE_CONF.
    void ProcessAgentGreetingControlRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // AGENT_GREETING_CONTROL_CONF for OPC's confirmation (the confirmation table's row).
    void ProcessAgentGreetingControlConf(ClientCB* client, TPCSTAAgentGreetingControlConfMsg* conf,
                                         OPCReq* request);
    // AGENT_TEAM_CONFIG_REQ: each named agent applied as a member record of a known team (any
    // SUPERVISOR session may edit any team), the team push again to the session, then the
    // confirmation, also for an unknown team. Refusal: FAILURE_CONF 12.
    void ProcessAgentTeamConfigRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessAgentTeamConfigConf(int32_t sessionID, uint32_t invokeID);
    // LIST_AGENT_TEAM_REQ: the TeamIDs the SkillTargetID supervises, 64 per segment (one empty
    // segment when none), More on all but the last. Refusal: FAILURE_CONF 12.
    void ProcessListAgentTeamRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessListAgentTeamConf(int32_t sessionID, uint32_t invokeID, uint16_t segment,
                                  const std::vector<int32_t>& teamIDs, bool more);
    // USER_MESSAGE_REQ: USER_MESSAGE_EVENT to one client, the sender's supervisor, a team or
    // every session, EMS 0x612E0015 each time, then USER_MESSAGE_CONF (not to a WEXA CIL
    // session). Refusals (FAILURE_CONF, with the WEXA CIL client ID): 6, 8, 63, 64, 65, 71.
    void ProcessUserMessageRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // ---- agent and skill-group statistics (statistics.cpp) ----
    // QUERY_AGENT_STATISTICS_REQ: CTI_GET_AGENT_STATS_REQ with a record. An agent-mode session
    // asks only about its own agent (8 otherwise; no texts: the session's own); any other
    // session needs ALL_EVENTS or PERIPHERAL_MONITOR (12). A text the request leaves out goes
    // to OPC as the absent marker.
    void ProcessQueryAgentStatisticsRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // QUERY_SKILL_GROUP_STATISTICS_REQ: CTI_GET_GROUP_STATS_REQ with a record. An agent-mode
    // session asks only about a skill group of its agent (8 without an agent, 72 without a
    // match), sent with the agent's whole entry word (priority in the top byte); any other
    // session needs ALL_EVENTS or PERIPHERAL_MONITOR (12).
    void ProcessQuerySkillGroupStatisticsRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // OPC's answers, only while the application is active: the confirmation with every
    // counter, or FAILURE_CONF with the result code's status, to the session of the record
    // found by the OPC invoke ID; the record is released. A malformed body is traced and
    // dropped (the record waits for the session's end).
    void ProcessAgentStatisticsResponse(const uint8_t* body, size_t length);
    void ProcessSkillGroupStatisticsResponse(const uint8_t* body, size_t length);
    // ---- configuration queries and their frame (configqueries.cpp) ----
    // The seven configuration keys of a solicited CONFIG_BEGIN_EVENT (8 bytes each).
    struct ConfigKeys {
        double service = 0, skillGroup = 0, agent = 0, device = 0, callType = 0, peripheral = 0,
               agentDeskSettings = 0;
    };
    // CONFIG_BEGIN_EVENT with ConfigType 1 and ConfigurationInformation `mask`: the key field
    // of every table bit of the mask (the MRD bit sets AgentConfigKey). Sent to the session
    // only when it validates (as "ProcessConfigRequestEventMSG"). Any thread.
    static void SendConfigBeginEvents(uint32_t mask, const ConfigKeys& keys, int32_t sessionID);
    // CONFIG_REQUEST_EVENT: the session becomes a configuration client of the request's
    // PeripheralID; unless ConfigurationInformation is 0, the tables it names follow between
    // CONFIG_BEGIN_EVENT and CONFIG_END_EVENT, all under the server lock so no push
    // interleaves.
    void ProcessConfigRequestEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // CONFIG_REQUEST_KEY_EVENT: CONFIG_KEY_EVENT with status 0 and the key in its seven fields.
    void ProcessConfigRequestKeyEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    // Configuration events are the server's to send: from a client they are only traced.
    void ProcessConfigKeyEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConfigBeginEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConfigEndEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConfigServiceEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConfigSkillGroupEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConfigAgentEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConfigDeviceEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConfigMRDEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConfigPeripheralEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);
    void ProcessConfigAgentDeskSettingsEventMSG(int32_t sessionID, BaseMSGPtr msg, uint64_t received);

    // ---- client records (appseams.cpp) ----
    void InstallClientPorts();
    void RemoveClientPorts();

    CTIRegistry* m_Registry = nullptr;
    uint32_t m_DisableUTF8Conversion = 0;
    int32_t m_NextSessionID = 1;
    int32_t m_NextMonitorID = 1;
    std::vector<std::unique_ptr<ECCVariableRegistration>> m_ECCVariableRegistrations;

    std::unique_ptr<CTILockObject> m_AppServerReqQueueLock;
    std::unique_ptr<CTILockObject> m_AppServerQueueLock;
    std::deque<AppServerPtr> m_AppServerQueue;
    std::deque<AppServerReqPtr> m_AppServerReqQueue;
    uint64_t m_AppServerQueueServiceTime = 0;     // FILETIME
    uint64_t m_AppServerReqQueueServiceTime = 0;  // FILETIME
    uint32_t m_NextAppServerID = 1;

    StdQueue m_AgentLoginWaitQueue;
    std::unique_ptr<AppClientSeams> m_Seams;
    // The CSTA intake's record, reused message after message (5 KB).
    std::unique_ptr<CSTAEventRecord> m_CSTARecord;
    bool m_PortsInstalled = false;

    // The concerns, in the order they are made (each refers only to those above it) and the
    // reverse order they go: the thread stops (in the destructor) before anything it uses.
    AppPeripherals m_Peripherals;
    ApplicationQueue m_Queue{*this};
    AppDispatch m_Dispatch{*this};
    OpenRoad m_OpenRoad{m_Peripherals, m_Queue, m_AgentLoginWaitQueue};
    AgentEvents m_AgentEvents{m_Peripherals, m_Queue, m_OpenRoad, m_AgentLoginWaitQueue};
    ClientClose m_Close{*this};
};
