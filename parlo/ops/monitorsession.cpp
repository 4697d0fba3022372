/*
 * Implements one pipe connection's session. The constructor builds the session's registry browser,
 * moves it to the %ems% key and attaches it to the session; the destructor detaches and frees the
 * browser before releasing the pipe. Write forwards one message to the pipe. KeepAlive,
 * ReleaseKeepAlive and AwaitNoKeepAlive share a counter guarded by a mutex, so the session's owner
 * can wait until no scheduled run still uses it.
 */
#include "parlo/ops/monitorsession.h"

#include "nuvlib/pipe.h"
#include "parlo/ops/registryaccess.h"
#include "platform/clock.h"

MonitorSession::MonitorSession(uint32_t threadId, std::string userName, NamedPipe* pipe,
                               std::string instanceName, std::string processName)
    : threadId_(threadId),
      userName_(std::move(userName)),
      pipe_(pipe),
      instanceName_(std::move(instanceName)),
      processName_(std::move(processName)),
      commandLock_(LockObject::USAGE_CRITICAL_SECTION, nullptr, "SessionCommandLock", 0xFFFFFFFF,
                   0, 0),
      registry_(std::make_unique<RegistryAccess>(instanceName_, processName_)) {
    // Not listed yet: a failure to reach the key goes to the trace.
    (void)registry_->ChangeDirectory("%ems%");
    registry_->SetSession(this);
}

MonitorSession::~MonitorSession() {
    // The browser prints to its session: not any more.
    registry_->SetSession(nullptr);
    registry_.reset();
    // The pipe is released last, after the browser can no longer print to this session.
    if (pipe_) pipe_->Release();
}

bool MonitorSession::Write(const void* bytes, uint32_t size) {
    if (!pipe_) {
        // This error is not PIPE_ERROR_BROKEN_PIPE, so MonitorPrint's check after a failed write
        // does not unlist the session when it has no pipe.
        NamedPipeSetLastError(PIPE_ERROR_INVALID_HANDLE);
        return false;
    }
    return pipe_->WriteServer(bytes, size);
}

void MonitorSession::KeepAlive() {
    std::lock_guard<std::mutex> hold(keepAliveMutex_);
    ++keepAlive_;
}

void MonitorSession::ReleaseKeepAlive() {
    std::lock_guard<std::mutex> hold(keepAliveMutex_);
    // Only the drop to zero wakes waiters; the predicate in AwaitNoKeepAlive rechecks the count.
    if (--keepAlive_ == 0) keepAliveDone_.notify_all();
}

void MonitorSession::AwaitNoKeepAlive() {
    std::unique_lock<std::mutex> hold(keepAliveMutex_);
    (void)plat::WaitUntil(keepAliveDone_, hold, plat::kNoDeadline, [this] { return keepAlive_ == 0; });
}
