/*
 * Starts the Parlo server process. ParloMain takes seven required positional arguments and three
 * switches, and checks three of them against fixed word pairs. Execute runs CommonInit first: that
 * starts EMS, the command pipe through the installed ConsolePort, and the node-manager responder.
 * Execute then configures the Server from the arguments and starts the registry, timer, TLS,
 * capture directory, counters and input in turn. NodeManagerHandler answers pings by whether the
 * OPC message meter moves, and it answers shutdown. StartStopSignals and StartTestHooks turn
 * blocked signals into a shutdown or a test failure on detached waiting threads.
 */
#include "parlo/server/parlomain.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "nuvlib/ems.h"
#include "nuvlib/emsinternal.h"
#include "nuvlib/mds/mds.h"
#include "nuvlib/nodemgr.h"
#include "nuvlib/stdobject.h"
#include "nuvlib/tracemeter.h"
#include "platform/process.h"
#include "mdstimer/systimer.h"
#include "parlo/common/buildinfo.h"
#include "parlo/server/consoleport.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/session/sslchannel.h"
#include "parlo/common/importmetrics.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/server/meters.h"
#include "parlo/server/server.h"
#include "parlo/server/threadmgr.h"
#include "parlo/session/session.h"
#include "platform/filemode.h"

PARLO_REGISTER_COMMAND(ParloMain, "-Parlo", "Parlo", "Parlo Process.");

namespace {

// A fixed 32-byte copy of the process name is handed to EMS and the responder, so their pointer
// outlives the argument strings; longer names are cut to 31 characters.
char g_ProcessName[32];

// The node manager's ping bookkeeping (its responder thread alone uses it).
int32_t g_LastOPCMessageCount = 0;
// Counts the pings in a row that found the OPC message count equal to g_LastOPCMessageCount; it is
// reset when the count moves.
int32_t g_UnchangedPings = 0;

// Registered as the exit callback "ParloPreBreak"; there is nothing to release before a
// debugger break.
void MemoryDebugPreBreak(void*) {}

// Exact, case-sensitive match against two allowed words; on a miss it writes e.g. "Error for Side.
// Must be A or B." and returns false.
bool OneOf(const std::string& value, const char* first, const char* second, const char* what,
           std::string& error) {
    if (value == first || value == second) return true;
    error = std::string("Error for ") + what + ". Must be " + first + " or " + second + ".";
    return false;
}

}  // namespace

ParloMain::ParloMain() {
    // Only the seven positional arguments are required; PGHost, /debug and /tsy stay optional.
    for (Arg* arg : {static_cast<Arg*>(&m_ProcessName), static_cast<Arg*>(&m_LastShutdownType),
                     static_cast<Arg*>(&m_DuplexConfig), static_cast<Arg*>(&m_Side),
                     static_cast<Arg*>(&m_NUVRoot), static_cast<Arg*>(&m_DMPSystemID),
                     static_cast<Arg*>(&m_RegBase)})
        arg->SetRequired();
}

void ParloMain::DefineArgs() {
    AddArg("ProcessName", &m_ProcessName);
    AddArg("LastShutdownType", &m_LastShutdownType);
    AddArg("DuplexConfig", &m_DuplexConfig);
    AddArg("Side", &m_Side);
    AddArg("NUVRoot", &m_NUVRoot);
    AddArg("DMPSystemID", &m_DMPSystemID);
    AddArg("RegBase", &m_RegBase);
    AddSwitch("PGHost", "/host", &m_PGHost);
    AddSwitch(nullptr, "/debug", &m_Debug);
    AddSwitch(nullptr, "/tsy", &m_Tsy);
    Command::DefineArgs();
}

bool ParloMain::Validate(std::string& error) {
    // The && chain stops at the first failing check, so error names only the first bad argument.
    return OneOf(m_LastShutdownType.GetValue(), "CLEAN", "DIRTY", "LastShutdownType", error) &&
           OneOf(m_DuplexConfig.GetValue(), "SIMPLEX", "DUPLEX", "DuplexConfig", error) &&
           OneOf(m_Side.GetValue(), "A", "B", "Side", error);
}

void StartTestHooks() {
    if (std::getenv("PARLO_TEST_HOOKS") == nullptr) return;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR2);
    // Threads started afterwards inherit the blocked mask, so SIGUSR2 reaches only this sigwait;
    // if blocking fails, no thread is made.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
        // Each SIGUSR2 fails the application thread again once a server with an application
        // exists; signals taken before then are consumed and dropped.
        for (int sig = 0;;)
            if (sigwait(&set, &sig) == 0 && Server::sm_Server != nullptr)
                if (CTIApplication* application = Server::sm_Server->GetApplication())
                    application->FailThreadForTest();
    }).detach();
}

void StartStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
        int sig = 0;
        // Retries until a SIGINT or SIGTERM is actually taken; sig then holds which one.
        while (sigwait(&set, &sig) != 0) {
        }
        // The stop itself may wait on MDS: a second signal must not wait behind it.
        std::thread([set] {
            // Any later signal ends the process at once with the same exit code, even while the
            // shutdown below is still waiting.
            for (int again = 0;;)
                if (sigwait(&set, &again) == 0) plat::ExitProcess(EMS_EXIT_NODE_MANAGER);
        }).detach();
        (void)NodeManagerHandler(NM_MSG_SHUTDOWN);
        // Last before the exit's own lines, so that it reads as the reason.
        EMSTraceMessage("Parlo: stopped on %s.", sig == SIGINT ? "SIGINT" : "SIGTERM");
        EMSExitProcess(EMS_EXIT_NODE_MANAGER);
    }).detach();
}

void ParloMain::Execute() {
    EMSTraceMessage("ParloMain::Execute");
    // Both allocations are nothrow; a null result goes to NUV_ALLOC_FAILED with the size that was
    // asked for.
    Server* server = new (std::nothrow) Server;
    if (server == nullptr) NUV_ALLOC_FAILED(sizeof(Server));
    CTIRegistry* registry = new (std::nothrow) CTIRegistry;
    if (registry == nullptr) NUV_ALLOC_FAILED(sizeof(CTIRegistry));
    const std::string& base = m_RegBase.GetValue();
    // CommonInit runs before any server setter; the responder it starts is answered by
    // NodeManagerHandler, which replies OK to pings while no server or registry is set.
    CommonInit("Parlo", NodeManagerHandler, m_LastShutdownType.GetValue().c_str(), base.c_str(),
               m_NUVRoot.GetValue().c_str(), m_ProcessName.GetValue().c_str(),
               m_Side.GetValue().c_str(), m_DMPSystemID.GetValue(), 0, 0, 0);
    EMSAddExitCallback(MemoryDebugPreBreak, const_cast<char*>("ParloPreBreak"), false, true);
    server->SetProcessName(m_ProcessName.GetValue());
    // Words become codes: CLEAN gives 1, anything else 2; DUPLEX gives 1, else 0; side A gives 1,
    // else 0.
    server->SetShutdownType(m_LastShutdownType.GetValue() == "CLEAN" ? 1 : 2);
    server->SetDuplex(m_DuplexConfig.GetValue() == "DUPLEX" ? 1 : 0);
    server->SetSide(m_Side.GetValue() == "A" ? 1 : 0);
    server->SetRootDirectory(m_NUVRoot.GetValue());
    server->SetDMPSystemID(m_DMPSystemID.GetValue());
    server->SetRegistryBase(base);
    // /tsy gives 0 MDS connections, otherwise 1.
    server->SetMDSConnections(m_Tsy.GetValue() ? 0 : 1);
    server->SetPGHost(m_PGHost.IsSet() ? m_PGHost.GetValue() : ".");
    if (m_Debug.GetValue()) EMSState().debugBreak = 1;
    server->SetRegistry(registry);
    ThreadManager::Init();
    // The registry is initialised before its listener starts and before the timer reads
    // TimerFrequency and TimerResolution from its config.
    registry->Init("Parlo");
    registry->StartRegistryListener();
    StartSystemEventTimer(registry->Config().TimerFrequency, registry->Config().TimerResolution);
    ConfigureSecureChannel(server->GetRootDirectory());
    // A missing capture directory is only traced; start-up goes on.
    if (!plat::MakePrivateDir(SessionProtocol::kCaptureDirectory))
        EMSTraceMessageErrno("Parlo: cannot make the capture directory %s: client captures are not recorded.",
                             SessionProtocol::kCaptureDirectory);
    // Server::Init precedes StartInput, and the counters are published between the two.
    server->Init();
    InitPerfmon(base);
    server->StartInput();
}

void ConfigureSecureChannel(const std::string& rootDirectory) {
    // An empty root gives "./tls/"; root "/opt/nuv" gives "/opt/nuv/tls/parlo-cert.pem", with the
    // key file beside it.
    const std::string dir = (rootDirectory.empty() ? std::string(".") : rootDirectory) + "/tls/";
    if (!SecureChannelConfigure(dir + "parlo-cert.pem", dir + "parlo-key.pem"))
        EMSTraceMessage("Parlo: no usable certificate and key in %s: TLS clients are refused.", dir.c_str());
}

std::string PerfmonInstanceName(const std::string& registryBase) {
    const size_t slash = registryBase.find('\\');
    std::string name = slash == std::string::npos ? registryBase : registryBase.substr(slash + 1);
    // The last 'C' anywhere in the remainder is used, not only one right after a backslash:
    // "inst\CG1C" gives "inst\CG C". A 'C' at index 0 falls to the backslash branch.
    const size_t c = name.rfind('C');
    if (c != std::string::npos && c > 0) {
        name[c - 1] = ' ';
    } else if (const size_t last = name.rfind('\\'); last != std::string::npos) {
        name[last] = ' ';
    }
    return name;
}

void ParloMain::InitPerfmon(std::string registryBase) {
    const std::string instance = PerfmonInstanceName(registryBase);
    EMSTraceMessage("Perfmon Initialization for the instanceName = %s", instance.c_str());
    // Without a published instance the counters stay off; the server serves on.
    (void)ImportMetrics::Instance().Init(instance.c_str());
}

void CommonInit(const char* label, uint32_t (*nodeManagerCallback)(uint32_t),
                const char* lastShutdownType, const char* registryBase, const char* rootDirectory,
                const char* processName, const char* side, int dmpSystemID, int /*startHookArgument*/,
                int /*addExitCallback*/, int noMessageBoxHook) {
    (void)label;
    std::snprintf(g_ProcessName, sizeof g_ProcessName, "%s", processName);
    if (!noMessageBoxHook) NMInstallMessageBoxHook(2);
    CreateStdObjectLock();
    InitTraceMeters(1);
    // An EMSInitialize failure is only printed to stdout, and start-up continues. Only the side's
    // first character is passed.
    if (EMSInitialize(registryBase, rootDirectory, g_ProcessName, dmpSystemID, side[0]) == 0) {
        std::printf("CommonInit EMSInitialize failed.\n");
        std::fflush(stdout);
    }
    // The command pipe: after EMS, before the node manager hears of the process.
    const char* slash = std::strchr(registryBase, '\\');
    InstalledConsolePort().StartMonitorServer(slash ? slash : registryBase, g_ProcessName);
    NMStartResponder(nodeManagerCallback, registryBase, g_ProcessName, lastShutdownType);
    EMSEvent0I2S(0x612E0001, 0, 0, g_ProcessName, BuildText().c_str());
    InstalledConsolePort().InitMonitorCommands();
}

uint32_t NodeManagerHandler(uint32_t code) {
    Server* server = Server::sm_Server;
    switch (code) {
        case NM_MSG_PING: {
            // No server or no registry yet counts as healthy.
            CTIRegistry* registry = server ? server->GetRegistry() : nullptr;
            if (registry == nullptr) return NM_MSG_PING_REPLY_OK;
            const int32_t checks =
                static_cast<int32_t>(registry->Dynamic(CTIRegistry::NodeManagerPingTimeChecks));
            // A check count below 1 turns the watch off without touching the ping bookkeeping.
            if (checks < 1) return NM_MSG_PING_REPLY_OK;
            const int32_t count = server->GetMeter(meterindex::OPCMessages);
            // A count of 0 neither adds to nor resets the streak. Example with checks 3: counts
            // 17, 17, 17, 17 give streaks 0, 1, 2, 3. The fourth ping replies NOT_OK, and so does
            // every ping after it until the count moves.
            if (count != 0) {
                if (count == g_LastOPCMessageCount) {
                    ++g_UnchangedPings;
                } else {
                    g_LastOPCMessageCount = count;
                    g_UnchangedPings = 0;
                }
            }
            if (g_UnchangedPings >= checks) {
                EMSTraceMessage(
                    "NodeManagerHandler:: The NodeManager ping handler indicated no change to OPC "
                    "Message Count for %d consecutive checks, replying NM_MSG_PING_REPLY_NOT_OK.",
                    g_UnchangedPings);
                return NM_MSG_PING_REPLY_NOT_OK;
            }
            return NM_MSG_PING_REPLY_OK;
        }
        case NM_MSG_SHUTDOWN:
            EMSEvent0I0S(0x612E0002, 0, 0);
            // Reports the shutdown text, drops the metrics instance, then stops the MDS client;
            // the MDS result is ignored and the reply is always OK.
            if (server) server->ReportPGStatusText("Parlo shutdown");
            ImportMetrics::Instance().reset();
            (void)MDSStopClient(0);
            return NM_MSG_SHUTDOWN_REPLY_OK;
        default:
            // Unknown codes are logged as an event carrying the code and answered with
            // NM_MSG_UNKNOWN_REPLY.
            EMSEvent1I0S(0x612E0003, 0, 0, static_cast<int32_t>(code));
            return NM_MSG_UNKNOWN_REPLY;
    }
}
