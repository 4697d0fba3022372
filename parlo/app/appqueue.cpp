// The application thread, its input queue with the service watch and the maintenance hold,
// the pool of queue entries, and the thread's turn: the stale-call audit and the no-client
// watch.
#include "parlo/app/appqueue.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "ctimsg/servicemask.h"
#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/ctilock.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/common/meterids.h"
#include "parlo/model/agentconfig.h"
#include "parlo/model/call.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/ports.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"
#include "platform/clock.h"

namespace {
// The service watch's limit: a new OPC entry that finds the queue non-empty more than 60000 ms
// after the last service raises a failure message, and the entry is queued anyway.
constexpr int64_t kServiceTimeoutMs = 60000;
// The bound on each turn's wait. Without a wake-up, a turn still runs its audit and no-client
// watch about once a second.
constexpr int64_t kWaitMs = 1000;
// Stop waits at most this long for the thread to clear m_ThreadRunning, then traces and goes on.
constexpr int64_t kIdleJoinMs = 300000;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNsPerSecond = 1000000000;

// Whole seconds of the wall clock. It is used only for the state's time stamp; every interval is
// measured on the monotonic clock.
int64_t CalendarSeconds() { return plat::RealtimeNs() / kNsPerSecond; }
}  // namespace

// The state starts as New, but its time is stamped with the construction second, so GetStateTime
// is never zero.
ApplicationQueue::ApplicationQueue(CTIApplication& app) : app_(app), m_StateTime(CalendarSeconds()) {}

// ---------------------------------------------------------------- the state

int ApplicationQueue::GetState() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_State;
}

void ApplicationQueue::SetState(int state) {
    std::lock_guard<std::mutex> hold(m_Lock);
    SetStateLocked(state);
}

// The caller holds m_Lock. Setting the event wakes the thread, so LoopGoesOn sees a state outside
// service at once rather than after the one-second wait.
void ApplicationQueue::SetStateLocked(int state) {
    m_State = state;
    m_StateTime = CalendarSeconds();
    SetInputEventLocked();
}

int64_t ApplicationQueue::GetStateTime() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_StateTime;
}

// ---------------------------------------------------------------- the thread

ApplicationQueue::ActiveSwitch ApplicationQueue::SwitchToActive() {
    // The check and the switch share one lock hold, so no thread can start or end between them. A
    // running thread in any state other than Standby or Active, such as Configured or Shutdown,
    // yields StartNeeded.
    std::lock_guard<std::mutex> hold(m_Lock);
    if (!m_ThreadRunning) return ActiveSwitch::StartNeeded;
    if (m_State == Standby) {
        // The running standby thread serves on; only the mode changes.
        SetStateLocked(Active);
        return ActiveSwitch::Switched;
    }
    return m_State == Active ? ActiveSwitch::AlreadyActive : ActiveSwitch::StartNeeded;
}

std::optional<int> ApplicationQueue::RunningState() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    if (!m_ThreadRunning) return std::nullopt;
    return m_State;
}

bool ApplicationQueue::IsThreadRunning() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_ThreadRunning;
}

// The port is fetched before the lock is taken. The flags are set under the lock before the thread
// starts, so ThreadMain reads the new state. Stop and fail flags left over from an earlier run are
// cleared here. A second caller that arrives while the flag is set gets 0.
int ApplicationQueue::StartThread(int active) {
    AppServerPort& port = GetAppServerPort();
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (m_ThreadRunning) return 0;
        SetStateLocked(active ? Active : Standby);
        m_ThreadRunning = true;
        m_StopThread = false;
        m_FailThread = false;
    }
    port.StartThread(kThreadName, ThreadMain, this);
    return 1;
}

// The mode is read again under the lock rather than passed in, so a state change between
// StartThread and this point decides it: 1 for Active, 0 for anything else.
unsigned ApplicationQueue::ThreadMain(void* argument) {
    auto* queue = static_cast<ApplicationQueue*>(argument);
    int active;
    {
        std::lock_guard<std::mutex> hold(queue->m_Lock);
        active = queue->m_State == Active ? 1 : 0;
    }
    queue->Run(active);
    return 0;
}


// If SetActivated returns 0, the loop never runs and the thread goes straight to its shutdown
// steps. Each turn audits one call bucket, waits up to a second, runs the no-client watch and
// drains the queue. Each phase's time goes to its own meter.
void ApplicationQueue::Run(int active) {
    AppServerPort& port = GetAppServerPort();
    port.InitUniqueID();
    m_NoClientWatch = NoClientWatch{};
    m_AuditBucket = 0;
    // The model's ports are installed once, before the application: read them once here.
    const bool haveCalls = model::GetPorts().server != nullptr;
    if (port.SetActivated(kThreadName, active) != 0) {
        ReportListenPorts(false, false);
        while (LoopGoesOn()) {
            int64_t t = plat::MonotonicNs();
            // Without a call table the bucket stays 0 and nothing is audited.
            m_AuditBucket = haveCalls ? AuditBucket(m_AuditBucket) : 0;
            UpdateMeterSince(meter::AppAudit, t);
            t = plat::MonotonicNs();
            {
                // Auto-reset: a wake consumes the event; the wait is bounded so that a state
                // change is seen within a second.
                std::unique_lock<std::mutex> hold(m_Lock);
                plat::WaitUntil(m_Wake, hold, plat::DeadlineAfterMs(kWaitMs), [this] {
                    return m_InputEventSet || m_StopThread || m_FailThread;
                });
                // The event is cleared after a timeout too, so the next wait needs a new set.
                m_InputEventSet = false;
            }
            UpdateMeterSince(meter::AppIdle, t);
            t = plat::MonotonicNs();
            (void)WatchNoClients(t / kNsPerMs);
            Drain();
            UpdateMeterSince(meter::AppWork, t);
        }
    }
    bool orderly;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        // Only Stop sets m_StopThread. A loop ended by FailThreadForTest or by a state outside
        // service is reported as "error".
        orderly = m_StopThread;
    }
    ReportListenPorts(true, orderly);
    // Shutdown is set before m_ThreadRunning is cleared, so RunningState may briefly return
    // Shutdown.
    SetState(Shutdown);
    OPCReq::ClearAll();
    port.ClearActivated(kThreadName);
    std::lock_guard<std::mutex> hold(m_Lock);
    m_ThreadRunning = false;
    // This wakes Stop, which waits on the same condition variable for m_ThreadRunning to become
    // false.
    m_Wake.notify_all();
}

// New, Configured and Shutdown all end the loop, so SetState from another thread is enough to end
// the thread.
bool ApplicationQueue::LoopGoesOn() {
    std::lock_guard<std::mutex> hold(m_Lock);
    return !m_StopThread && !m_FailThread && (m_State == Active || m_State == Standby);
}

// Entries are served in order. When the queue has nothing to hand out, session messages are served
// until the session layer returns None. After each entry, the drain returns to the pool and may
// end early on a no-client report.
void ApplicationQueue::Drain() {
    while (LoopGoesOn()) {
        ApplicationMSGPtr entry = DequeueInput();
        if (!entry) {
            // Client messages are served even while the queue is empty or held; a refused
            // frame does not end the turn, the frames behind it are served now.
            if (app_.ProcessSessionMessage() == CTIApplication::SessionInput::None) return;
            continue;
        }
        switch (entry->type) {
            case kClientInputMarker:
                (void)app_.ProcessSessionMessage();
                break;
            case kDeferredAgentsMarker:
                ApplyDeferredAgentConfig();
                break;
            case kClientCleanupMarker: {
                int32_t sessionID = 0;
                // The payload is the four bytes that QueueClientCleanup copied. memcpy reads them
                // without any alignment requirement on the buffer.
                std::memcpy(&sessionID, entry->buffer.data(), sizeof sessionID);
                app_.ClientCleanup(sessionID);
                break;
            }
            case kMaintenanceMarker: {
                bool requested;
                {
                    std::lock_guard<std::mutex> hold(m_Lock);
                    requested = m_MaintenanceRequested;
                }
                // A release that came before the thread reached this marker has cleared the
                // request, so the marker then does nothing.
                if (requested) KeepOPCMsgsInQueue();
                break;
            }
            default: {
                // The entry's time was stamped at allocation, so this meters how long the message
                // waited in the queue.
                UpdateMeterSince(meter::MessageQueue, entry->time);
                const int64_t u = plat::MonotonicNs();
                app_.ProcessOPCMessage(entry->type, static_cast<int>(entry->length), entry->buffer.data());
                UpdateMeterSince(meter::MessageProcessing, u);
                break;
            }
        }
        FreeApplicationMSG(std::move(entry));
        if (RecheckNoClients()) return;
    }
}

// `dropped` is declared before the lock guard, so the dropped entries are destroyed after the lock
// is released. They are not returned to the pool.
void ApplicationQueue::Stop(int reason) {
    std::deque<ApplicationMSGPtr> dropped;
    std::unique_lock<std::mutex> hold(m_Lock);
    if (m_ThreadRunning) {
        EMSTraceMessage("CTIApplication::Idle - stopping the application thread (reason %d).", reason);
        m_StopThread = true;
        SetInputEventLocked();
        // The wait gives up m_Lock while it blocks, so the thread can take it to finish Run.
        if (!plat::WaitUntil(m_Wake, hold, plat::DeadlineAfterMs(kIdleJoinMs), [this] { return !m_ThreadRunning; }))
            EMSTraceMessage("CTIApplication::Idle - the application thread is still active after %d ms.",
                            static_cast<int>(kIdleJoinMs));
    }
    dropped.swap(m_InputQueue);
    m_KeepOPCMsgsInQueue = false;
    m_MaintenanceRequested = false;
    // Example: Stop on a queue that never started leaves the state New. A Configured queue becomes
    // Shutdown.
    if (m_State != New) SetStateLocked(Shutdown);
}

void ApplicationQueue::FailThreadForTest() {
    std::lock_guard<std::mutex> hold(m_Lock);
    m_FailThread = true;
    SetInputEventLocked();
}

// ---------------------------------------------------------------- producers

void ApplicationQueue::ProcessOPCInput(int type, int length, const uint8_t* data) {
    // Negative lengths, and non-zero lengths without data, are ignored without a trace. A zero
    // length with null data is accepted.
    if (length < 0 || (length > 0 && data == nullptr)) return;
    bool inService;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        inService = m_State == Active || m_State == Standby;
    }
    // Outside service the message is handled synchronously on the caller's thread, bypassing the
    // queue and its hold.
    if (!inService) {
        app_.ProcessOPCMessage(type, length, data);
        return;
    }
    ValidateAndQueueOPCInput(AllocApplicationMSG(type, static_cast<uint32_t>(length), data));
}

void ApplicationQueue::ValidateAndQueueOPCInput(ApplicationMSGPtr entry) {
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        // The service time is refreshed on each unheld dequeue. Time spent held therefore counts
        // toward the watch. Example: the queue is held for 61 s with 3 entries, so the next OPC
        // message logs 61000 ms and 3 messages.
        const int64_t elapsedMs = (plat::MonotonicNs() - m_InputQueueServiceTime) / kNsPerMs;
        if (!m_InputQueue.empty() && elapsedMs > kServiceTimeoutMs)
            EMSFailMessage("*** CTIApplication::ValidateAndQueueOPCInput service timeout, %d ms, %d messages "
                           "queued. ***",
                           static_cast<int>(elapsedMs), static_cast<int>(m_InputQueue.size()));
    }
    QueueOPCInput(std::move(entry));
}

void ApplicationQueue::QueueOPCInput(ApplicationMSGPtr entry) {
    std::lock_guard<std::mutex> hold(m_Lock);
    // Stamping when the queue turns non-empty measures from the first waiting entry, not from an
    // older dequeue.
    if (m_InputQueue.empty()) m_InputQueueServiceTime = plat::MonotonicNs();
    m_InputQueue.push_back(std::move(entry));
    SetInputEventLocked();
}

void ApplicationQueue::QueueApplicationMSG(int marker) {
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        // The check and the queueing take the lock separately.
        if (!m_ThreadRunning) return;  // nobody would take it
    }
    QueueOPCInput(AllocApplicationMSG(marker, 0, nullptr));
}

void ApplicationQueue::QueueClientCleanup(int32_t sessionID) {
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        if (!m_ThreadRunning) return;  // nobody would take it
    }
    // The SessionID travels as a four-byte payload, read back by the clean-up case of the drain.
    uint8_t id[sizeof sessionID];
    std::memcpy(id, &sessionID, sizeof sessionID);
    QueueOPCInput(AllocApplicationMSG(kClientCleanupMarker, sizeof id, id));
}

ApplicationQueue::ApplicationMSGPtr ApplicationQueue::DequeueInput() {
    std::lock_guard<std::mutex> hold(m_Lock);
    // While held, nothing is handed out, markers included, and the service time is not refreshed.
    if (!m_KeepOPCMsgsInQueue) {
        m_InputQueueServiceTime = plat::MonotonicNs();
        if (!m_InputQueue.empty()) {
            ApplicationMSGPtr entry = std::move(m_InputQueue.front());
            m_InputQueue.pop_front();
            return entry;
        }
    }
    // The event is cleared under the same lock that QueueOPCInput sets it under. A set made after
    // this point survives until the thread's next wait.
    m_InputEventSet = false;
    return nullptr;
}

void ApplicationQueue::ResetInputEvent() {
    // The session layer resets the shared event when its own queue is empty; an entry this
    // queue can hand out (one just released from a hold, say) keeps it set, or its wake-up
    // would be lost until the next bounded wait ends.
    std::lock_guard<std::mutex> hold(m_Lock);
    if (m_InputQueue.empty() || m_KeepOPCMsgsInQueue) m_InputEventSet = false;
}

// ---------------------------------------------------------------- maintenance

void ApplicationQueue::QueueMaintenanceRequest() {
    bool running;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        // The flag is raised before the marker is queued, so the drain finds it set when it
        // reaches the marker, unless a release clears it first.
        m_MaintenanceRequested = true;
        running = m_ThreadRunning;
    }
    if (running) {
        // The marker goes behind any entries already waiting, and those are served before the hold
        // begins.
        QueueOPCInput(AllocApplicationMSG(kMaintenanceMarker, 0, nullptr));
    } else {
        // No thread to take the marker: hold at once, OPC input then queues until released.
        KeepOPCMsgsInQueue();
    }
}

// Only a flag is set: DequeueInput then returns nothing, while client messages keep flowing
// through the drain.
void ApplicationQueue::KeepOPCMsgsInQueue() {
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_KeepOPCMsgsInQueue = true;
    }
    EMSTraceMessage("CTIApplication::KeepOPCMsgsInQueue - MaintenanceMode Keeping messages in OPC input "
                    "queue until next notification form OPC");
}

void ApplicationQueue::ProcessOPCMsgsFromQueue() {
    std::deque<ApplicationMSGPtr> released;
    {
        std::lock_guard<std::mutex> hold(m_Lock);
        m_KeepOPCMsgsInQueue = false;
        // The request is answered: a -3 the thread has not reached yet must not hold again.
        m_MaintenanceRequested = false;
        // A running thread drains the released entries itself. Otherwise the queue is moved out
        // under the lock and dispatched below without it.
        if (m_ThreadRunning) {
            SetInputEventLocked();
        } else {
            released.swap(m_InputQueue);
        }
    }
    EMSTraceMessage("CTIApplication::ProcessOPCMsgsFromQueue - MaintenanceMode Starting to process the "
                    "queued OPC messages");
    // Without a thread the held entries run here, in their order.
    for (auto& entry : released) {
        // Without a thread, markers (negative types) are dropped unserved and returned to the
        // pool.
        if (entry->type >= 0)
            app_.ProcessOPCMessage(entry->type, static_cast<int>(entry->length), entry->buffer.data());
        FreeApplicationMSG(std::move(entry));
    }
}

bool ApplicationQueue::IsMaintenanceHold() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_MaintenanceRequested || m_KeepOPCMsgsInQueue;
}

bool ApplicationQueue::IsKeepingOPCMsgsInQueue() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_KeepOPCMsgsInQueue;
}

size_t ApplicationQueue::InputQueueCount() const {
    std::lock_guard<std::mutex> hold(m_Lock);
    return m_InputQueue.size();
}

// ---------------------------------------------------------------- the pool

ApplicationQueue::ApplicationMSGPtr ApplicationQueue::AllocApplicationMSG(int type, uint32_t length,
                                                                      const uint8_t* data) {
    ApplicationMSGPtr entry;
    size_t size;
    {
        std::lock_guard<std::mutex> hold(m_PoolLock);
        // The high-water mark only rises. Example: after one 4096-byte message, even a fresh entry
        // for a 10-byte message gets a 4096-byte buffer.
        m_LargestApplicationMSG = std::max<size_t>(m_LargestApplicationMSG, length);
        size = m_LargestApplicationMSG;
        if (!m_FreeApplicationMSGs.empty()) {
            // Free entries are reused last-in first-out. A new entry is allocated outside the pool
            // lock.
            entry = std::move(m_FreeApplicationMSGs.back());
            m_FreeApplicationMSGs.pop_back();
        }
    }
    if (!entry) entry = std::make_unique<ApplicationMSG>();
    entry->type = type;
    entry->length = length;
    // Every buffer grows to the largest message seen, so a reused entry never reallocates
    // for a message no longer than the longest so far.
    if (entry->buffer.size() < size) entry->buffer.resize(size);
    // Only `length` bytes are meaningful. The rest of a reused buffer keeps older bytes.
    if (length > 0) std::memcpy(entry->buffer.data(), data, length);
    entry->time = plat::MonotonicNs();
    return entry;
}

void ApplicationQueue::FreeApplicationMSG(ApplicationMSGPtr entry) {
    // A null entry is ignored. The free list is never trimmed, so it grows to the peak number of
    // entries outstanding at once.
    if (!entry) return;
    std::lock_guard<std::mutex> hold(m_PoolLock);
    m_FreeApplicationMSGs.push_back(std::move(entry));
}

size_t ApplicationQueue::FreeApplicationMSGCount() {
    std::lock_guard<std::mutex> hold(m_PoolLock);
    return m_FreeApplicationMSGs.size();
}

size_t ApplicationQueue::SmallestFreeBuffer() {
    std::lock_guard<std::mutex> hold(m_PoolLock);
    size_t least = SIZE_MAX;
    for (const auto& e : m_FreeApplicationMSGs) least = std::min(least, e->buffer.size());
    // Starting at SIZE_MAX, the result falls back to 0 for an empty list.
    return m_FreeApplicationMSGs.empty() ? 0 : least;
}


// Agent records held back while ACTIVE, once their 3-second timer has run out; the table takes
// the server lock itself.
void ApplicationQueue::ApplyDeferredAgentConfig() {
    // Without the object model's ports nothing can have been held back (the queue alone).
    if (model::GetPorts().server == nullptr) return;
    AgentConfig::ApplyDeferred();
}

// ---------------------------------------------------------------- the turn's checks

uint32_t ApplicationQueue::RegistryDynamic(int value, uint32_t fallback) const {
    // The value's int is cast to the registry's enum. Without a registry the caller's fallback is
    // returned.
    return m_Registry != nullptr ? m_Registry->Dynamic(static_cast<CTIRegistry::DynamicValue>(value)) : fallback;
}

int ApplicationQueue::AuditStaleCalls(int bucket) {
    // Without the object model's ports there is no call table to audit.
    if (model::GetPorts().server == nullptr) return (bucket + 1) % Call::kHashBuckets;
    return AuditBucket(bucket);
}

int ApplicationQueue::AuditBucket(int bucket) {
    // An out-of-range bucket, such as -1, restarts the walk at bucket 0.
    if (bucket < 0 || bucket >= Call::kHashBuckets) bucket = 0;
    // The default is 3600 without a registry. Clamping to INT32_MAX before the cast keeps a huge
    // unsigned value, such as 0xFFFFFFFF, from becoming negative.
    const auto timeout = static_cast<int>(
        std::min<uint32_t>(RegistryDynamic(CTIRegistry::CallEventTimeout, 3600), INT32_MAX));
    Call* call = Call::FindStaleCall(bucket, timeout);
    // No stale call in this bucket: move on, wrapping after the last bucket.
    if (call == nullptr) return (bucket + 1) % Call::kHashBuckets;
    if (call->IsPrivate()) {
        call->SetLastEvent("ValidationSkipped");
    } else {
        // Each validation request takes its own invoke ID from the server port.
        const uint32_t invokeID = GetAppServerPort().GetUniqueID();
        // A link that is down loses the request; the call is stamped all the same and comes
        // up again after the timeout.
        (void)SendValidateCallReq(invokeID, call->m_PeripheralID, call->m_CallID, call->m_SrcDeviceIDType,
                                  call->m_SrcDeviceID, call->m_DestDeviceIDType, call->m_DestDeviceID,
                                  call->GetAgentID(), call->IsActive() ? 1 : 0);
        call->SetLastEvent("ValidateReq");
    }
    // The same bucket next turn: it may hold further stale calls.
    return bucket;
}

// The watch runs only on a duplex, Active side with no sessions or no counting client. A timeout
// of 0 or less turns it off. Example: the timeout is 60 and timing starts at 10000 ms. At 69999
// the outcome is Timing; at 70000 it is Report with 60 seconds.
ApplicationQueue::NoClientOutcome ApplicationQueue::NoClientWatch::Step(const NoClientInput& in,
                                                                    int32_t& elapsedSeconds) {
    bool watch = false;
    if (in.duplex) {
        if (in.noSessions && in.active)
            watch = true;
        else
            watch = in.noClientConnection && in.active;
    }
    if (!watch || in.timeoutSeconds <= 0) {
        timing = false;
        return NoClientOutcome::Reset;
    }
    if (!timing) {
        timing = true;
        startMs = in.nowMs;
        return NoClientOutcome::StartTiming;
    }
    const int64_t elapsedMs = in.nowMs - startMs;
    // The product is taken in 64 bits, so a large timeout in seconds cannot overflow int32.
    if (elapsedMs < int64_t{in.timeoutSeconds} * 1000) return NoClientOutcome::Timing;
    elapsedSeconds = static_cast<int32_t>(std::min<int64_t>(elapsedMs / 1000, INT32_MAX));
    timing = false;
    return NoClientOutcome::Report;
}

bool ApplicationQueue::WatchNoClients(int64_t nowMs) {
    AppServerPort& server = GetAppServerPort();
    NoClientInput in;
    in.duplex = server.GetDuplex() != 0;
    in.active = IsActive();
    in.noSessions = SessionProtocol::SessionsNow() == 0;
    // The client test walks the records: only when its answer can matter.
    in.noClientConnection = in.duplex && in.active && !in.noSessions && NoClientConnection();
    in.timeoutSeconds = static_cast<int32_t>(
        std::min<uint32_t>(RegistryDynamic(CTIRegistry::NoClientConnectionsTimeout, 60), INT32_MAX));
    in.nowMs = nowMs;
    int32_t elapsed = 0;
    switch (m_NoClientWatch.Step(in, elapsed)) {
        case NoClientOutcome::Reset:
            // Once the watched condition ends, the port's failover-reported mark is cleared again.
            server.SetFailoverReported(0);
            return false;
        case NoClientOutcome::Report:
            ReportNoClients(elapsed);
            return true;
        default:
            return false;
    }
}

void ApplicationQueue::ReportNoClients(int32_t elapsedSeconds) {
    // The bounded formatting truncates the text to the 128-byte buffer.
    char text[128];
    (void)BoundedSprintf(text, sizeof text,
                         "No client sessions connected for more than %d seconds, server may be unreachable.",
                         static_cast<int>(elapsedSeconds));
    EMSEvent0I1S(0x212E000F, 0, 0, text);
    // Step already stops timing on Report. The drain's recheck path relies on this line. If the
    // condition persists, the next turn starts a fresh interval.
    m_NoClientWatch.timing = false;
    GetAppServerPort().ReportFailure("NO_CLIENT_CONNECTED");
    GetAppServerPort().SetFailoverReported(1);
}

bool ApplicationQueue::RecheckNoClients() {
    // The recheck applies only with NICStatusBasedFailover set, a watch already timing and the
    // side Active.
    if (RegistryDynamic(CTIRegistry::NICStatusBasedFailover, 0) == 0 || !m_NoClientWatch.timing || !IsActive())
        return false;
    // Recovery is traced and the drain goes on. Timing is left running, and the next turn's
    // WatchNoClients resets it.
    if (GetAppServerPort().GetDuplex() == 0 || !NoClientConnection()) {
        EMSTraceMessage("Network has recovered back, Parlo will not failover");
        return false;
    }
    const auto timeout = static_cast<int32_t>(
        std::min<uint32_t>(RegistryDynamic(CTIRegistry::NoClientConnectionsTimeout, 60), INT32_MAX));
    if (timeout <= 0) return false;
    // This is the same millisecond base as Run's `t / kNsPerMs`, so the difference with startMs is
    // a true interval.
    const int64_t elapsedMs = plat::MonotonicNs() / kNsPerMs - m_NoClientWatch.startMs;
    if (elapsedMs >= int64_t{timeout} * 1000) {
        ReportNoClients(static_cast<int32_t>(std::min<int64_t>(elapsedMs / 1000, INT32_MAX)));
        return true;
    }
    EMSTraceMessage("Processing Application Messages until failover...");
    return false;
}

// The function is static, so it reads the transport's registry, not m_Registry.
bool ApplicationQueue::NoClientConnection() {
    // A side whose public interface is down is unreachable whatever its clients say.
    const CTIRegistry* registry = TransportProtocol::sm_Registry;
    if (registry != nullptr && registry->Dynamic(CTIRegistry::NICStatusBasedFailover) != 0) {
        switch (SessionProtocol::GetHostNICStatus()) {
            // Status 0 is only traced, and the client count below still decides. Status 1 decides
            // at once. Other values fall through to the count.
            case 0: EMSTraceMessage("SessionProtocol::NoClientConnection - Failed to get status for CG public interface"); break;
            case 1: EMSTraceMessage("SessionProtocol::NoClientConnection - CG public interface disconnected"); return true;
            default: break;
        }
    }
    SessionProtocol* master = SessionProtocol::Master();
    // Without the object model's ports no client record can exist.
    if (master == nullptr || model::GetPorts().server == nullptr) return true;
    // Lock order: the server lock first, then the session master's.
    model::ServerLockGuard server(model::ServerLock());
    LockGuard<CTILockObject> sessions(master->SessionLock(), "CTIApplication::NoClientConnection");
    int count = 0;
    for (SessionProtocol* s : SessionProtocol::AllSessions()) {
        const ClientCB* client = ClientCB::Find(s->GetSessionID());
        if (client == nullptr) continue;
        // Each session with a client record counts once. The tests below can take it back, and
        // more than once for a client matching several, so the count can fall below zero.
        ++count;
        if (client->GetServiceMask() & servicemask::WEXA) {
            // Example: a session whose client has the WEXA bit and a non-zero client count means
            // clients exist. With a zero count it is uncounted.
            if (client->GetWEXANumClients() != 0) return false;
            --count;
        }
        if (client->GetClientID() == "QUENLOFostrel") {
            if (client->GetFOSTRELNumClients() > 0) return false;
            --count;
        }
        if (client->GetClientID() == "QUENLOHarnix") {
            if (client->GetHARNIXNumClients() > 0) return false;
            --count;
        }
        // Clients whose ID contains either listed text never count as clients.
        if (client->GetClientID().find("Mobrel Enterprise Server") != std::string::npos) --count;
        if (client->GetClientID().find("Quillet") != std::string::npos) --count;
    }
    // Example: with two sessions, one plain client and one listed ID, the count is 1, so false.
    return count < 1;
}

void ApplicationQueue::ReportListenPorts(bool end, bool orderly) {
    const std::string plain = std::to_string(TransportProtocol::sm_ListenPort);
    const std::string host = app_.HostName();
    // At the end, one event names the plain port, the host and how the thread ended: "command"
    // after Stop, otherwise "error".
    if (end) {
        EMSEvent0I3S(0xA12EC006, 0, 0, plain.c_str(), host.c_str(), orderly ? "command" : "error");
        return;
    }
    const uint32_t mode = TransportProtocol::sm_SecurityMode;
    // Security mode 0 reports both the plain and the secure port. Mode 1 reports only the secure
    // port. Any other mode reports neither.
    if (mode == 0) EMSEvent0I2S(0x612EC005, 0, 0, plain.c_str(), host.c_str());
    if (mode == 0 || mode == 1)
        EMSEvent0I2S(0x612EC005, 0, 0, std::to_string(TransportProtocol::sm_ListenSecurePort).c_str(), host.c_str());
}
