#pragma once
// The command pipe's server: every connection to "<instance>\<process>CmdPipe" becomes a
// MonitorSession on a thread of its own, which runs one console command line per pipe
// message and answers with the command's output, an end-of-output message (a single NUL)
// and the prompt ">>>>". The pipe is local to the node and owner-only (nuvlib/pipe.h).
//
// Locks, in the order the lock check knows them: a session's "SessionCommandLock" (held
// while a command runs for it), then whatever the command takes, then "ScheduledRequest"
// (parlo/ops/monitorschedule.h), then "ActiveSessionsLock", which guards the session list
// and is never held while waiting for another lock or writing to a pipe.
#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "nuvlib/lock.h"

class MonitorSession;
class NamedPipe;
class NamedPipeServer;

// Longest pipe message: 4096 bytes of text and a NUL.
constexpr uint32_t kMonitorMessageMax = 4097;
constexpr const char* kMonitorPrompt = ">>>>";
// The answer to a command message longer than kMonitorMessageMax (which runs nothing).
constexpr const char* kMonitorMessageTooLong =
    "Command message too long: the limit is 4097 bytes. Nothing was run.\n";

class MonitorServer {
public:
    // Creates the process's server once from the registry base from its first backslash on
    // (the instance name follows that backslash) and the process name, opens the command
    // pipe and starts the schedule thread. A second call only traces. A pipe that cannot be
    // opened is traced; the server then serves the schedules alone.
    static void Init(const char* base, const char* processName);
    // The process's server (never destroyed), or null before Init.
    static MonitorServer* Instance();

    // The connection thread of the pipe server: serves `pipe` (owned from here on) until
    // the client goes, the session asks to close or the pipe fails.
    static void ReceiveCommand(NamedPipeServer* pipe, void* context);

    // Under "ActiveSessionsLock" (taken here unless the caller holds it): appends the
    // session unless one with the same thread ID is listed; true when appended.
    bool AddSession(MonitorSession* session);
    // Unlinks the session when listed (same lock rule).
    void RemoveSession(MonitorSession* session);
    // True while that session record is listed (same lock rule).
    bool IsActiveSession(MonitorSession* session);
    size_t SessionCount();
    // Connections still being served, listed or not (a session that has ended waits for a
    // scheduled run of its own before it is destroyed).
    int LiveSessions() const { return liveSessions_.load(); }
    LockObject& ActiveSessionsLock() { return activeSessionsLock_; }

    const std::string& PipeName() const { return pipeName_; }
    const std::string& InstanceName() const { return instanceName_; }
    const std::string& ProcessName() const { return processName_; }

    // The dialogue of one connection on the calling thread; `pipe` is connected and owned
    // by the session from here on. Returns when the session has been cleaned up.
    void Serve(NamedPipe* pipe, const std::string& userName);

private:
    MonitorServer(const char* base, const char* processName);

    std::list<MonitorSession*> sessions_;  // under activeSessionsLock_
    std::atomic<int> liveSessions_{0};
    NamedPipeServer* pipe_ = nullptr;
    std::string processName_;
    std::string instanceName_;
    std::string pipeName_;
    LockObject activeSessionsLock_;
};

// Runs one command line for the session (or none) through a fresh Reader and prints what
// the reader collected (errors, usage), then the end-of-output message. The caller holds
// the session's "SessionCommandLock". Nothing happens before MonitorServer::Init.
void ExecuteMonitorCommand(MonitorSession* session, const std::string& line);
