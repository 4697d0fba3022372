#include "parlo/ops/monitorserver.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "nuvlib/pipe.h"
#include "nuvlib/reader.h"
#include "parlo/ops/monitorprint.h"
#include "parlo/ops/monitorschedule.h"
#include "parlo/ops/monitorsession.h"
#include "platform/process.h"

namespace {

constexpr uint32_t kPipeBuffer = 4096;
constexpr uint32_t kPipeTimeoutMs = 3000;
constexpr uint32_t kPipeDuplexOverlapped = 0x40000003;
constexpr uint32_t kPipeInstances = 255;
constexpr size_t kNameMax = 128;
constexpr size_t kTraceLineMax = 2047;

std::atomic<MonitorServer*> g_monitorServer{nullptr};

using Guard = LockGuard<LockObject>;

// The trace fallback of MonitorPrint: one trace line per "\n"-ended line, the text after
// the last "\n" as a last line. A line of 2048 characters or more ends the trace after its
// first 2047.
void TraceLines(const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        const size_t length = end - at;
        if (length > kTraceLineMax) {
            EMSTraceMessage("%s", text.substr(at, kTraceLineMax).c_str());
            return;
        }
        EMSTraceMessage("%s", text.substr(at, length).c_str());
        if (last) return;
        at = end + 1;
    }
}

// The command line of a pipe message: from its third byte to the first NUL or the end.
std::string CommandLineOf(const std::vector<char>& message, uint32_t length) {
    if (length <= 2) return std::string();
    const char* begin = message.data() + 2;
    const char* end = message.data() + length;
    return std::string(begin, std::find(begin, end, '\0'));
}

}  // namespace

MonitorServer::MonitorServer(const char* base, const char* processName)
    : processName_(processName ? processName : ""),
      activeSessionsLock_(LockObject::USAGE_CRITICAL_SECTION, nullptr, "ActiveSessionsLock",
                          0xFFFFFFFF, 0, 0) {
    const std::string text = base ? base : "";
    const size_t slash = text.find('\\');
    instanceName_ = slash == std::string::npos ? text : text.substr(slash + 1);
    if (instanceName_.size() > kNameMax) instanceName_.resize(kNameMax);
    if (processName_.size() > kNameMax) processName_.resize(kNameMax);
    pipeName_ = instanceName_ + "\\" + processName_ + "CmdPipe";
}

MonitorServer* MonitorServer::Instance() { return g_monitorServer.load(); }

void MonitorServer::Init(const char* base, const char* processName) {
    if (g_monitorServer.load()) {
        EMSTraceMessage("MonitorServer::Init - Trying to re-initialize MonitorServer");
        return;
    }
    auto* server = new (std::nothrow) MonitorServer(base, processName);
    if (!server) NUV_ALLOC_FAILED(sizeof(MonitorServer));
    EMSTraceMessage("Monitor Server pipe %s enabled for %s\\%s", server->pipeName_.c_str(),
                    server->instanceName_.c_str(), server->processName_.c_str());
    // Published before the pipe opens: the first connection may come at once.
    g_monitorServer.store(server);
    server->pipe_ = NamedPipeServer::Create(server->pipeName_.c_str(), MonitorServer::ReceiveCommand,
                                            kPipeBuffer, kPipeBuffer, kPipeTimeoutMs,
                                            kPipeDuplexOverlapped, kPipeInstances, server);
    if (!server->pipe_)
        EMSTraceMessageLastError("Unable to open NamedPipeServer %s.", server->pipeName_.c_str());
    StartMonitorSchedules();
}

bool MonitorServer::AddSession(MonitorSession* session) {
    Guard hold(activeSessionsLock_);
    for (MonitorSession* s : sessions_)
        if (s->ThreadId() == session->ThreadId()) return false;
    sessions_.push_back(session);
    return true;
}

void MonitorServer::RemoveSession(MonitorSession* session) {
    Guard hold(activeSessionsLock_);
    sessions_.remove(session);
}

bool MonitorServer::IsActiveSession(MonitorSession* session) {
    if (!session) return false;
    Guard hold(activeSessionsLock_);
    return std::find(sessions_.begin(), sessions_.end(), session) != sessions_.end();
}

size_t MonitorServer::SessionCount() {
    Guard hold(activeSessionsLock_);
    return sessions_.size();
}

void MonitorServer::ReceiveCommand(NamedPipeServer* pipe, void* context) {
    auto* server = static_cast<MonitorServer*>(context);
    // An instance that never connected has nobody to serve.
    if (!server || !pipe->IsConnected()) {
        pipe->Release();
        return;
    }
    server->Serve(pipe, pipe->UserName());
}

void MonitorServer::Serve(NamedPipe* pipe, const std::string& userName) {
    ++liveSessions_;
    struct Served {
        std::atomic<int>& count;
        ~Served() { --count; }
    } served{liveSessions_};
    auto* session = new (std::nothrow)
        MonitorSession(plat::CurrentThreadId(), userName, pipe, instanceName_, processName_);
    if (!session) NUV_ALLOC_FAILED(sizeof(MonitorSession));
    const char* user = session->UserName().c_str();
    if (!AddSession(session)) {
        EMSTraceMessage("MonitorServer::ReceiveCommand - Failure adding thread session for user %s.",
                        user);
        delete session;  // never listed: nobody else knows it
        return;
    }
    EMSTraceMessage("Monitor connection established in %s\\%s for user %s.", instanceName_.c_str(),
                    processName_.c_str(), user);
    MonitorPrint(session, kMonitorPrompt, false);
    std::vector<char> message(kMonitorMessageMax);
    while (!session->IsClosing()) {
        uint32_t length = 0;
        if (!pipe->ReadServer(message.data(), kMonitorMessageMax, &length)) {
            const uint32_t error = NamedPipeLastError();
            if (error == PIPE_ERROR_MORE_DATA) {
                // The layer has dropped the message: run nothing, say so and go on.
                {
                    Guard command(session->CommandLock());
                    MonitorPrint(session, kMonitorMessageTooLong, false);
                    MonitorPrint(session, "", false);
                }
                MonitorPrint(session, kMonitorPrompt, false);
                continue;
            }
            if (error == PIPE_ERROR_BROKEN_PIPE)
                EMSTraceMessageLastError("Monitor connection dropped in %s\\%s for user %s.",
                                         instanceName_.c_str(), processName_.c_str(), user);
            else
                EMSTraceMessageLastError("Error reading from pipe. Monitor session of user %s ended.",
                                         user);
            break;
        }
        const std::string line = CommandLineOf(message, length);
        {
            Guard command(session->CommandLock());
            ExecuteMonitorCommand(session, line);
        }
        MonitorPrint(session, kMonitorPrompt, false);
    }
    if (session->IsClosing())
        EMSTraceMessage("Monitor connection requested to be dropped for user %s.", user);
    // Unlisted first, so that no new request takes the session; once its schedules are
    // cancelled no run can start for it, and a run already under way keeps it alive until
    // it ends (its output goes to the trace).
    RemoveSession(session);
    CancelSessionSchedules(session);
    session->AwaitNoKeepAlive();
    delete session;
}

void ExecuteMonitorCommand(MonitorSession* session, const std::string& line) {
    if (!MonitorServer::Instance()) return;
    Reader reader;
    reader.SetErrorStop(false);
    std::string collected;
    reader.ExecuteLine(line.c_str(), session, &collected);
    if (!collected.empty()) MonitorPrint(session, collected, false);
    MonitorPrint(session, "", false);
}

void MonitorPrint(MonitorSession* session, const std::string& text, bool trace) {
    MonitorServer* server = MonitorServer::Instance();
    if (!server) return;
    bool sent = server->IsActiveSession(session);
    // A command still printing for a session that has ended (a scheduled run).
    if (session && !sent) EMSTraceMessage("Active session terminated.");
    if (sent) {
        std::vector<char> message;
        size_t at = 0;
        // An empty text is one message of a single NUL.
        do {
            const size_t chunk = std::min<size_t>(text.size() - at, kMonitorMessageMax - 1);
            message.assign(text.begin() + static_cast<std::ptrdiff_t>(at),
                           text.begin() + static_cast<std::ptrdiff_t>(at + chunk));
            message.push_back('\0');
            bool listed = server->IsActiveSession(session);
            // A client that went away ends the session's output here, as a session that
            // ended would: the rest goes to the trace.
            if (listed && !session->Write(message.data(), static_cast<uint32_t>(message.size())) &&
                NamedPipeLastError() == PIPE_ERROR_BROKEN_PIPE) {
                server->RemoveSession(session);
                listed = false;
            }
            if (!listed) {
                EMSTraceMessage("Active session terminated.");
                sent = false;
                break;
            }
            at += chunk;
        } while (at < text.size());
    }
    if (trace || !sent) TraceLines(text);
}
