#pragma once
// MonitorSession: one connection to the command pipe, served by a thread of its own. The
// session's "SessionCommandLock" is held while a command runs for it, so that a typed command
// and a scheduled one never run at the same time.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "nuvlib/lock.h"

class NamedPipe;
class RegistryAccess;

class MonitorSession {
public:
    // Takes ownership of `pipe` (may be null: nothing is then written) and releases it when
    // destroyed, which disconnects the client. The session's registry browser starts on the
    // process's EMS key (%ems%).
    MonitorSession(uint32_t threadId, std::string userName, NamedPipe* pipe,
                   std::string instanceName, std::string processName);
    // The caller has waited for the keep-alive count to reach 0 (AwaitNoKeepAlive).
    ~MonitorSession();
    MonitorSession(const MonitorSession&) = delete;
    MonitorSession& operator=(const MonitorSession&) = delete;

    uint32_t ThreadId() const { return threadId_; }
    const std::string& UserName() const { return userName_; }
    const std::string& InstanceName() const { return instanceName_; }
    const std::string& ProcessName() const { return processName_; }

    // Writes one pipe message. False when the client is gone or there is no pipe; the
    // pipe's error is then the thread's last error (109: the client went away).
    bool Write(const void* bytes, uint32_t size);
    // The connected pipe, or null; owned by the session.
    NamedPipe* Pipe() const { return pipe_; }

    // The session ends after the command that sets it, once its prompt has been sent.
    void SetClosing() { closing_.store(true); }
    bool IsClosing() const { return closing_.load(); }

    // "SessionCommandLock": taken with LockGuard around every command run for this session.
    LockObject& CommandLock() { return commandLock_; }
    // The session's registry browser, owned by the session; used by its commands under
    // "SessionCommandLock".
    RegistryAccess& Registry() { return *registry_; }

    // Keeps the session from being destroyed while a scheduled command runs for it. Whoever
    // hands out a keep-alive must know the session still exists (the schedule code does so
    // under "ScheduledRequest", before the session's schedules are cancelled).
    void KeepAlive();
    void ReleaseKeepAlive();
    // Blocks until every keep-alive is released. No lock of the caller may be one a
    // scheduled command takes.
    void AwaitNoKeepAlive();

private:
    uint32_t threadId_;
    std::string userName_;
    NamedPipe* pipe_;
    std::string instanceName_;
    std::string processName_;
    std::atomic<bool> closing_{false};
    LockObject commandLock_;
    std::unique_ptr<RegistryAccess> registry_;
    std::mutex keepAliveMutex_;
    std::condition_variable keepAliveDone_;
    int keepAlive_ = 0;  // under keepAliveMutex_
};
