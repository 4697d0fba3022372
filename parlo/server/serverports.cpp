/*
 * Adapts the Server to the callback interfaces the other layers use: ServerContextPort serves the
 * model, and file-local SessionServerPort, OPCLinkServerPort and ServerAppPort serve the session
 * layer, the OPC link and the application. Each adapter holds only a reference to the Server and
 * forwards calls to it. A few calls compute on the way: model performance counters are mapped onto
 * published metrics, registry settings read as 0 when no registry exists, and the peripheral table
 * is copied into a vector. InstallServerPorts builds the adapters in function-local statics and
 * hands their pointers to each layer, so the Server must outlive every use of them.
 */
#include "parlo/server/serverports.h"

#include <iterator>
#include <memory>
#include <new>

#include "nuvlib/lockguard.h"
#include "parlo/app/appport.h"
#include "parlo/app/clientdirectory.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/ctilock.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/common/importmetrics.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/opclink/opclinkport.h"
#include "parlo/opclink/opcwriterport.h"
#include "parlo/session/sessionports.h"
#include "parlo/session/sessionsink.h"
#include "parlo/server/threadmgr.h"
#include "parlo/server/server.h"
#include "parlo/common/svrtrace.h"

namespace {

// Passed as the timer delay by ActivateAgentConfigureUpdateTimer below; the name gives its unit as
// seconds.
constexpr int kAgentConfigureDelaySeconds = 3;

// The model's counter names onto the published counters, in model::PerfCounter's order.
constexpr ParloMetric kMetricOf[] = {
    PARLO_ACTIVE_CALLS,     PARLO_REPORTED_CALLS,      PARLO_DEACTIVATED_CALLS,
    PARLO_CLEARED_CALLS,    PARLO_PRIVATE_CALLS,       PARLO_LOGGEDIN_AGENTS,
    PARLO_LOGGEDOUT_AGENTS, PARLO_READY_AGENTS,        PARLO_NOT_READY_AGENTS,
    PARLO_WORKREADY_AGENTS, PARLO_WORKNOTREADY_AGENTS, PARLO_TALKING_AGENTS,
};
// Ties the table's length to the enum, so adding an enumerator without a table entry fails the
// build. Order still matters, because MetricOf indexes the table by the enumerator's value.
static_assert(std::size(kMetricOf) == static_cast<size_t>(model::PerfCounter::PARLO_TALKING_AGENTS) + 1);

// Maps a counter to its metric by index. For example, an enumerator whose value is 2 reads
// kMetricOf[2], PARLO_DEACTIVATED_CALLS. A value past the table returns false and leaves `metric`
// untouched, so callers skip it.
bool MetricOf(model::PerfCounter counter, uint32_t& metric) {
    const auto i = static_cast<size_t>(counter);
    if (i >= std::size(kMetricOf)) return false;
    metric = kMetricOf[i];
    return true;
}

}  // namespace

// Both go through the Server's own lock object, the same one SessionServerPort::ServerLock
// exposes, so the model and the session layer contend for one lock.
bool ServerContextPort::LockServer(const char* caller) { return m_Server.ServerLock().Lock(caller, -1); }
bool ServerContextPort::UnlockServer(const char* caller) { return m_Server.ServerLock().Unlock(caller); }
bool ServerContextPort::IsServerLockedByCurrentThread() { return m_Server.IsLocked(); }
int ServerContextPort::ServerState() { return m_Server.GetState(); }
// Asks MDSIO rather than the Server object, and turns its nonzero result into true.
bool ServerContextPort::IsServerActive() { return MDSIO::IsServerActive() != 0; }
int ServerContextPort::GetPeripheralType(int32_t peripheralID) { return m_Server.GetPeripheralType(peripheralID); }
void ServerContextPort::UpdateMeter(int meter, int delta) { m_Server.UpdateMeter(meter, delta); }

// A counter with no table entry is dropped here and never reaches ImportMetrics; Decrement below
// behaves the same way.
void ServerContextPort::Increment(model::PerfCounter counter) {
    if (uint32_t metric = 0; MetricOf(counter, metric)) ImportMetrics::Instance().Increment(metric);
}

void ServerContextPort::Decrement(model::PerfCounter counter) {
    if (uint32_t metric = 0; MetricOf(counter, metric)) ImportMetrics::Instance().Decrement(metric);
}

namespace {
// Reads a dynamic registry setting and truncates it to int. When GetRegistry returns null, every
// setting reads 0, which makes RemoveCGDuplicateConnections false and the private-call limit and
// cleanup delay 0.
int RegistryValue(Server& server, CTIRegistry::DynamicValue value) {
    const CTIRegistry* registry = server.GetRegistry();
    return registry == nullptr ? 0 : static_cast<int>(registry->Dynamic(value));
}
}  // namespace

bool ServerContextPort::RemoveCGDuplicateConnections() {
    return RegistryValue(m_Server, CTIRegistry::RemoveCGDuplicateConnections) != 0;
}
// The two trace switches below come from the server trace flags, not from the registry.
int ServerContextPort::VerboseLevel() { return m_Server.GetVerboseLevel(); }
bool ServerContextPort::TracePeriphVariables() { return SVRTraceON(PeriphVariables); }
bool ServerContextPort::TraceECCVariables() { return SVRTraceON(ECCVariables); }

void ServerContextPort::ActivateAgentConfigureUpdateTimer() {
    m_Server.ActivateAgentConfigureUpdateTimer(kAgentConfigureDelaySeconds);
}


int ServerContextPort::MaxPrivateCallsPerAgent() {
    return RegistryValue(m_Server, CTIRegistry::MaxPrivateCallsPerAgent);
}
int ServerContextPort::PrivateCallCleanupDelay() {
    return RegistryValue(m_Server, CTIRegistry::PrivateCallCleanupDelay);
}

// Uses nothrow new, so an allocation failure returns null instead of throwing. The caller owns the
// returned lock and must check it for null.
LockObject* ServerContextPort::NewCallLock() {
    return new (std::nothrow) CTILockObject(1, nullptr, "CallLock", 0xFFFFFFFF, 0, 0);
}

// False while the Server has no application, so call-state tracing stays off until one exists.
bool ServerContextPort::CallStateTraceOn() {
    const CTIApplication* application = m_Server.GetApplication();
    return application != nullptr && application->IsCallstateTraceOn();
}

namespace {

// ---- the session layer's server port ----
class SessionServerPort final : public SessionServer {
public:
    // Stores only a reference, so the Server must outlive this adapter, which InstallServerPorts
    // keeps alive in a static.
    explicit SessionServerPort(Server& server) : m_Server(server) {}
    CTILockObject& ServerLock() override { return m_Server.ServerLock(); }
    int GetState() const override { return m_Server.GetState(); }
    bool IsStopping() override { return m_Server.IsStopping(); }
    bool IsStoppingRequestsPending() override { return m_Server.IsStoppingRequestsPending(); }
    bool IsShuttingDown() const override { return m_Server.IsShuttingDown(); }
    int CountFlaggedPeripherals() const override { return m_Server.CountFlaggedPeripherals(); }
    int GetDuplex() const override { return m_Server.GetDuplex(); }
    void ReportFailure(const char* text) override { m_Server.ReportFailure(text); }
    void UpdateMeter(int meter, int32_t value) override { m_Server.UpdateMeter(meter, value); }
    // Applies the same meter update `times` times while holding the Server's meter lock, so the
    // repeats go in together with respect to other holders of that lock. Zero or a negative count
    // changes nothing. For example, meter m, value 5 and times 3 call UpdateMeter(m, 5) three
    // times.
    void UpdateMeterTimes(int meter, int32_t value, int32_t times) override {
        LockGuard<CTILockObject> hold(m_Server.MeterLock(), "Server::UpdateMeter");
        for (int32_t i = 0; i < times; ++i) m_Server.UpdateMeter(meter, value);
    }
    bool IsCaptureClient(int32_t peripheralID, const char* extension) override {
        return m_Server.IsCaptureClient(peripheralID, extension);
    }
    bool IsTraceClient(int32_t peripheralID, const char* extension) override {
        return m_Server.IsTraceClient(peripheralID, extension);
    }

private:
    Server& m_Server;
};

// ---- the OPC link's server port ----
class OPCLinkServerPort final : public OPCLinkServer {
public:
    // Forwards OPC link requests to the Server unchanged, with message bodies passed as a pointer
    // and a length.
    explicit OPCLinkServerPort(Server& server) : m_Server(server) {}
    void ProcessCTISetIdleReq(const uint8_t* body, size_t length, uint32_t serverNumber) override {
        m_Server.ProcessCTISetIdleReq(body, length, serverNumber);
    }
    void ProcessCTISetActiveReq(const uint8_t* body, size_t length) override {
        m_Server.ProcessCTISetActiveReq(body, length);
    }
    void ProcessMaintenanceModeRequest(const uint8_t* body, size_t length, uint32_t serverNumber) override {
        m_Server.ProcessMaintenanceModeRequest(body, length, serverNumber);
    }
    void ProcessMaintenanceModeInProgress(const uint8_t* body, size_t length) override {
        m_Server.ProcessMaintenanceModeInProgress(body, length);
    }
    void SetPGTime(int64_t seconds) override { m_Server.SetPGTime(seconds); }
    void QueueOPCMessage(int type, int length, const uint8_t* data) override {
        m_Server.QueueOPCMessage(type, length, data);
    }
    void ReportPGStatusText(const char* text) override { m_Server.ReportPGStatusText(text); }
    void UpdateMeter(int meter, int32_t value) override { m_Server.UpdateMeter(meter, value); }
    int GetState() const override { return m_Server.GetState(); }
    bool IsStoppingRequestsPending() override { return m_Server.IsStoppingRequestsPending(); }

private:
    Server& m_Server;
};

// ---- the application's server port ----
class ServerAppPort final : public AppServerPort {
public:
    // Thread calls go to the static ThreadManager rather than to the Server; every other call goes
    // to the Server.
    explicit ServerAppPort(Server& server) : m_Server(server) {}
    void StartThread(const char* name, ThreadFunction function, void* argument) override {
        ThreadManager::StartThread(name, function, argument);
    }
    int SetActivated(const char* name, int active) override {
        return ThreadManager::SetActivated(name, active);
    }
    void ClearActivated(const char* name) override { ThreadManager::ClearActivated(name); }
    // Seeds the Server's unique IDs with the registry's generation counter, or with 0 when there
    // is no registry yet.
    void InitUniqueID() override {
        CTIRegistry* registry = m_Server.GetRegistry();
        m_Server.InitUniqueID(registry ? registry->GenerationCounter() : 0);
    }
    uint32_t GetUniqueID() override { return m_Server.GetUniqueID(); }
    int GetState() const override { return m_Server.GetState(); }
    void MakeActive() override { m_Server.MakeActive(); }
    void UpdateMeter(int meter, int32_t value) override { m_Server.UpdateMeter(meter, value); }
    int GetSide() const override { return m_Server.GetSide(); }
    int GetDuplex() const override { return m_Server.GetDuplex(); }
    void ReportFailure(const char* text) override { m_Server.ReportFailure(text); }
    int GetFailoverReported() const override { return m_Server.GetFailoverReported(); }
    void SetFailoverReported(int reported) override { m_Server.SetFailoverReported(reported); }
    void SetPGStatus(int status) override { m_Server.SetPGStatus(status); }
    int GetPGStatus() const override { return m_Server.GetPGStatus(); }
    void SetPeripheralStatus(int32_t peripheralID, int32_t systemEventID) override {
        m_Server.SetPeripheralStatus(peripheralID, systemEventID);
    }
    int32_t GetPeripheralStatus(int32_t peripheralID) override {
        return m_Server.GetPeripheralStatus(peripheralID);
    }
    int64_t GetPGTime() override { return m_Server.GetPGTime(); }
    // Asks for entries 0, 1, 2 and so on until GetPeripheralEntry returns false, so the copy stops
    // at the first index it refuses. The one Peripheral is refilled on each pass and copied into
    // the vector by push_back. An empty table gives an empty vector.
    std::vector<Peripheral> GetPeripherals() const override {
        std::vector<Peripheral> out;
        Peripheral entry;
        for (int i = 0; m_Server.GetPeripheralEntry(i, entry); ++i) out.push_back(entry);
        return out;
    }
    int32_t GetAgentPeripheralClientType(int* count) override {
        return m_Server.GetAgentPeripheralClientType(count);
    }
    void ProcessMaintenanceModeResponse(int sessionID, uint32_t invokeID, int accepted) override {
        m_Server.ProcessMaintenanceModeResponse(sessionID, invokeID, accepted);
    }
    void ProcessConfigMessage(const uint8_t* body, size_t length) override {
        m_Server.ProcessConfigMessage(body, length);
    }
    void ProcessStoppingRequestsInd(int sessionID) override { m_Server.ProcessStoppingRequestsInd(sessionID); }

private:
    Server& m_Server;
};

}  // namespace

// Builds the four Server adapters against `server` and then installs them. The model receives the
// context port alongside the session sink and client directory singletons and the static OPC
// writer. The session layer, OPC link and application each receive their own adapter.
void InstallServerPorts(Server& server) {
    // Process-wide: the layers keep the pointers; a newer Server (tests) replaces the adapters.
    static std::unique_ptr<ServerContextPort> context;
    static std::unique_ptr<SessionServerPort> sessions;
    static std::unique_ptr<OPCLinkServerPort> link;
    static std::unique_ptr<ServerAppPort> app;
    // The OPC writer is not bound to a Server, so one instance serves every call and is never
    // rebuilt.
    static OPCWriterPort opc;
    // Each reassignment replaces an adapter built by an earlier call with one bound to this
    // server.
    context = std::make_unique<ServerContextPort>(server);
    sessions = std::make_unique<SessionServerPort>(server);
    link = std::make_unique<OPCLinkServerPort>(server);
    app = std::make_unique<ServerAppPort>(server);
    model::Ports ports;
    ports.sessions = &SessionSinkPort::Instance();
    ports.server = context.get();
    ports.clients = &ClientCBDirectory::Instance();
    ports.opc = &opc;
    // The model receives the pointers held in `ports`, which is itself a local; the objects they
    // point at are the statics above and the singletons.
    model::InstallPorts(ports);
    InstallSessionServer(sessions.get());
    InstallOPCLinkServer(link.get());
    SetAppServerPort(app.get());
}
