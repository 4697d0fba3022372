// Registered application servers and the client requests forwarded to them, both queues
// used on the application thread under their own named locks.
#include <algorithm>
#include <vector>
#include <strings.h>

#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/ctilock.h"

namespace {
// FileTimeNow counts in units of which 10000 make one millisecond, so ages are divided by this
// before they are compared with kStaleRequestMs.
constexpr uint64_t kFileTimePerMs = 10000;
// A forwarded request older than this has lost its answer.
constexpr uint64_t kStaleRequestMs = 60000;
// IDs are masked to this, the largest positive int32, so they run from 1 to 0x7FFFFFFF and never
// read as negative; 0 is never handed out.
constexpr uint32_t kMaxAppServerID = 0x7FFFFFFF;
}  // namespace

// Builds a server record that is not yet queued. Its ID comes from GetNextAppServerID, which
// checks it only against servers already queued, and its registration time is now. The caller then
// hands it to QueueAppServer.
CTIApplication::AppServerPtr CTIApplication::AllocAppServer(int32_t sessionID, int32_t mode,
                                                            const std::string& name) {
    auto server = std::make_unique<AppServer>();
    server->sessionID = sessionID;
    server->mode = mode;
    server->serviceName = name;
    server->appServerID = GetNextAppServerID();
    server->registered = FileTimeNow();
    return server;
}

// Stamps the request with the current time; QueueAppServerReq measures its age from this stamp.
CTIApplication::AppServerReqPtr CTIApplication::AllocAppServerReq(uint32_t invokeID, int32_t sessionID,
                                                                  uint32_t kind) {
    auto request = std::make_unique<AppServerReq>();
    request->invokeID = invokeID;
    request->sessionID = sessionID;
    request->kind = kind;
    request->time = FileTimeNow();
    return request;
}

// Takes ownership and returns a pointer into the queue, which stays valid until RemoveAppServer or
// ReleaseAppServers takes the entry out; a null argument queues nothing and returns null.
CTIApplication::AppServer* CTIApplication::QueueAppServer(AppServerPtr server) {
    if (!server) return nullptr;
    LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::QueueAppServer");
    // Registrations are not a backlog: a second server a minute after the first is normal,
    // so nothing watches this queue's age.
    if (m_AppServerQueue.empty()) m_AppServerQueueServiceTime = FileTimeNow();
    m_AppServerQueue.push_back(std::move(server));
    return m_AppServerQueue.back().get();
}

CTIApplication::AppServerPtr CTIApplication::RemoveAppServer(AppServer* server) {
    LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::RemoveAppServer");
    auto it = std::find_if(m_AppServerQueue.begin(), m_AppServerQueue.end(),
                           [server](const AppServerPtr& s) { return s.get() == server; });
    // A server that is not in the queue yields null and leaves the service time unchanged.
    if (it == m_AppServerQueue.end()) return nullptr;
    m_AppServerQueueServiceTime = FileTimeNow();
    // Only the token holder passes the token on. With servers A, B and C, removing B hands it to
    // C, and removing C hands it to A. With one server left, the heir is that same server, whose
    // token is cleared below, so no server holds the token.
    if ((*it)->token) {
        // The turn passes on: to the next server, or from the last back to the first.
        auto next = std::next(it);
        AppServer* heir = next == m_AppServerQueue.end() ? m_AppServerQueue.front().get() : next->get();
        heir->token = true;
    }
    // Ownership goes back to the caller, and the record leaves without the token and marked
    // Unregistered.
    AppServerPtr out = std::move(*it);
    m_AppServerQueue.erase(it);
    out->token = false;
    out->mode = Unregistered;
    return out;
}

CTIApplication::AppServer* CTIApplication::FindAppServerByName(const std::string& name) {
    LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::FindAppServerByName");
    // Names match regardless of case, so 'Sales' finds 'SALES'; the first match in queue order
    // wins.
    for (const auto& s : m_AppServerQueue)
        if (strcasecmp(s->serviceName.c_str(), name.c_str()) == 0) return s.get();
    return nullptr;
}

CTIApplication::AppServer* CTIApplication::FindAppServerByID(uint32_t id) {
    LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::FindAppServerByID");
    for (const auto& s : m_AppServerQueue)
        if (s->appServerID == id) return s.get();
    return nullptr;
}

CTIApplication::AppServer* CTIApplication::FindAppServerBySession(int32_t sessionID) {
    LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::FindAppServerBySession");
    for (const auto& s : m_AppServerQueue)
        if (s->sessionID == sessionID) return s.get();
    return nullptr;
}

CTIApplication::AppServer* CTIApplication::FindAppServerWithToken() {
    LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::FindAppServerWithToken");
    for (const auto& s : m_AppServerQueue)
        if (s->token) return s.get();
    return nullptr;
}

size_t CTIApplication::AppServerCount() {
    LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::AppServerCount");
    return m_AppServerQueue.size();
}

void CTIApplication::QueueAppServerReq(AppServerReqPtr request) {
    if (!request) return;
    LockGuard<CTILockObject> hold(*m_AppServerReqQueueLock, "CTIApplication::QueueAppServerReq");
    const uint64_t now = FileTimeNow();
    // A request whose answer never came would otherwise stay for the life of the process;
    // it goes with a trace, and the server goes on.
    for (auto it = m_AppServerReqQueue.begin(); it != m_AppServerReqQueue.end();) {
        const AppServerReq& r = **it;
        // Age is in milliseconds. A stamp later than now counts as age 0 and is kept. Example: an
        // age of 700000000 units is 70000 ms, which is over 60000, so that request is dropped.
        const uint64_t ageMs = now > r.time ? (now - r.time) / kFileTimePerMs : 0;
        if (ageMs <= kStaleRequestMs) {
            ++it;
            continue;
        }
        EMSTraceMessage("CTIApplication::QueueAppServerReq - dropping request InvokeID=%u SessionID=%d unanswered "
                        "for %d ms.",
                        r.invokeID, static_cast<int>(r.sessionID), static_cast<int>(std::min<uint64_t>(ageMs, INT32_MAX)));
        it = m_AppServerReqQueue.erase(it);
    }
    // The service time marks when the queue last went from empty to holding a request.
    if (m_AppServerReqQueue.empty()) m_AppServerReqQueueServiceTime = now;
    m_AppServerReqQueue.push_back(std::move(request));
}

// Removes the first request with this invoke ID and gives it to the caller; returns null when none
// matches, as when it was dropped as stale.
CTIApplication::AppServerReqPtr CTIApplication::TakeAppServerReq(uint32_t invokeID) {
    LockGuard<CTILockObject> hold(*m_AppServerReqQueueLock, "CTIApplication::TakeAppServerReq");
    auto it = std::find_if(m_AppServerReqQueue.begin(), m_AppServerReqQueue.end(),
                           [invokeID](const AppServerReqPtr& r) { return r->invokeID == invokeID; });
    if (it == m_AppServerReqQueue.end()) return nullptr;
    AppServerReqPtr out = std::move(*it);
    m_AppServerReqQueue.erase(it);
    return out;
}

size_t CTIApplication::AppServerReqCount() {
    LockGuard<CTILockObject> hold(*m_AppServerReqQueueLock, "CTIApplication::AppServerReqCount");
    return m_AppServerReqQueue.size();
}

const char* CTIApplication::AppServerModeName(int32_t mode) {
    switch (mode) {
        case Exclusive: return "Exclusive";
        case RoundRobin: return "Round-Robin";
        case Parallel: return "Parallel";
        default: return "PARLO_EXCLUSIVE";
    }
}

// Steps a rolling counter: the value is masked, the counter wraps to 0 after the largest ID, and 0
// itself is skipped. Example: at 0x7FFFFFFF that ID is tried and the counter becomes 0; the next
// call skips 0 and tries 1.
uint32_t CTIApplication::GetNextAppServerID() {
    LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::GetNextAppServerID");
    // At most one more step than there are queued servers finds a free ID.
    for (size_t steps = 0; steps <= m_AppServerQueue.size() + 2; ++steps) {
        const uint32_t id = m_NextAppServerID & kMaxAppServerID;
        m_NextAppServerID = id >= kMaxAppServerID ? 0 : id + 1;
        // For n queued servers the bound gives n + 3 tries. At most one try lands on 0 and at most
        // n land on held IDs, which leaves tries for a free ID.
        if (id == 0) continue;
        const bool held = std::any_of(m_AppServerQueue.begin(), m_AppServerQueue.end(),
                                      [id](const AppServerPtr& s) { return s->appServerID == id; });
        if (!held) return id;
    }
    return 0;  // unreachable: the queue cannot hold every ID
}

// Removes the oldest request of this kind, because requests are appended in arrival order.
CTIApplication::AppServerReqPtr CTIApplication::TakeFirstAppServerReq(uint32_t kind) {
    LockGuard<CTILockObject> hold(*m_AppServerReqQueueLock, "CTIApplication::TakeFirstAppServerReq");
    auto it = std::find_if(m_AppServerReqQueue.begin(), m_AppServerReqQueue.end(),
                           [kind](const AppServerReqPtr& r) { return r->kind == kind; });
    if (it == m_AppServerReqQueue.end()) return nullptr;
    AppServerReqPtr out = std::move(*it);
    m_AppServerReqQueue.erase(it);
    return out;
}

// Removes every request of this kind in arrival order; requests of other kinds stay queued in
// their order.
std::vector<CTIApplication::AppServerReqPtr> CTIApplication::TakeAllAppServerReqs(uint32_t kind) {
    LockGuard<CTILockObject> hold(*m_AppServerReqQueueLock, "CTIApplication::TakeAllAppServerReqs");
    std::vector<AppServerReqPtr> out;
    for (auto it = m_AppServerReqQueue.begin(); it != m_AppServerReqQueue.end();) {
        if ((*it)->kind != kind) {
            ++it;
            continue;
        }
        out.push_back(std::move(*it));
        it = m_AppServerReqQueue.erase(it);
    }
    return out;
}

void CTIApplication::ReleaseAppServers(int32_t sessionID) {
    {
        LockGuard<CTILockObject> hold(*m_AppServerQueueLock, "CTIApplication::ReleaseAppServers");
        // The search starts afresh on each pass because RemoveAppServer erases the entry it found.
        // The queue lock is held across the whole loop, and the calls inside take the same lock
        // again.
        while (AppServer* server = FindAppServerBySession(sessionID)) {
            EMSTraceMessage("CTIApplication::ReleaseAppServers - sessionID %d: %s service %s (ID %u) removed",
                            static_cast<int>(sessionID), AppServerModeName(server->mode),
                            server->serviceName.c_str(), server->appServerID);
            (void)RemoveAppServer(server);
        }
    }
    // The request queue is cleared under its own lock only after the server lock is released, so
    // the two locks are never held together here.
    LockGuard<CTILockObject> hold(*m_AppServerReqQueueLock, "CTIApplication::ReleaseAppServers");
    std::erase_if(m_AppServerReqQueue, [sessionID](const AppServerReqPtr& r) { return r->sessionID == sessionID; });
}
