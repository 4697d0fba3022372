#include "parlo/session/sessionsink.h"

#include <memory>
#include <vector>

#include "ctimsg/version.h"
#include "nuvlib/ems.h"
#include "nuvlib/stdqueue.h"
#include "parlo/model/modelutil.h"
#include "parlo/session/session.h"

static_assert(static_cast<int>(model::DistributeListAndAllEvents) == SessionProtocol::DistributeListAndAllEvents &&
              static_cast<int>(model::DistributeAllEvents) == SessionProtocol::DistributeAllEvents &&
              static_cast<int>(model::DistributeList) == SessionProtocol::DistributeList &&
              static_cast<int>(model::DistributeAllSessions) == SessionProtocol::DistributeAllSessions);

SessionSinkPort& SessionSinkPort::Instance() {
    static SessionSinkPort* sink = new SessionSinkPort;
    return *sink;
}

int SessionSinkPort::WriteMSG(const char* deviceKey, int32_t peripheralID, BaseMSG& msg, int distribution) {
    return SessionProtocol::WriteMSG(deviceKey, peripheralID, msg, distribution);
}

namespace {
// A copy that outlives the caller's message: encoded whole at the newest version and decoded
// again, so the session it goes to still tailors it as its own. Null when it cannot be built.
std::shared_ptr<BaseMSG> CopyToKeep(const BaseMSG& msg) {
    std::vector<uint8_t> frame(static_cast<size_t>(msg.MaxEncodedSize(kNewestCTIVersion)) + CTI_HEADER_SIZE);
    const int length = msg.Encode(frame.data(), static_cast<int>(frame.size()), kNewestCTIVersion,
                                  ALL_CALL_VARIABLES, nullptr, ~0u);
    if (length <= 0) return nullptr;
    BaseMSGPtr copy = BaseMSG::Decode(frame.data(), length, kNewestCTIVersion);
    if (copy == nullptr || copy->GetStatus() != 0) return nullptr;
    if (!copy->IsValid() && copy->Validate(kNewestCTIVersion) != 0) return nullptr;
    return std::shared_ptr<BaseMSG>(std::move(copy));
}
}  // namespace

int SessionSinkPort::WriteMSG(int32_t sessionID, BaseMSG& msg) {
    // A monitor's copy of what one session sends is written under that session's lock; the
    // other session is reached only once it is released (master lock, then one session).
    if (CTILockObject::HoldsSessionLock()) {
        std::shared_ptr<BaseMSG> copy = CopyToKeep(msg);
        if (copy == nullptr) {
            EMSTraceMessage("SessionSinkPort::WriteMSG - message type %u to session %d could not be copied",
                            static_cast<unsigned>(msg.GetMsgType()), static_cast<int>(sessionID));
            return 0;
        }
        CTILockObject::RunAfterSessionLocks([sessionID, copy] { (void)SessionProtocol::WriteMSG(sessionID, *copy); });
        return 1;
    }
    return SessionProtocol::WriteMSG(sessionID, msg);
}

int SessionSinkPort::SendFailureEventMSG(int32_t sessionID, uint32_t status, bool fail) {
    return SessionProtocol::SendFailureEventMSG(sessionID, status, fail);
}

int SessionSinkPort::SendResponseMSG(int32_t sessionID, BaseMSG& msg, uint64_t requestTime) {
    return SessionProtocol::SendResponseMSG(sessionID, msg, requestTime);
}

bool SessionSinkPort::FindSession(int32_t sessionID) {
    SessionProtocol* m = SessionProtocol::Master();
    if (m == nullptr || sessionID <= 0) return false;
    LockGuard<CTILockObject> master(m->SessionLock(), "SessionSinkPort::FindSession");
    return SessionProtocol::FindSession(static_cast<uint32_t>(sessionID)) != nullptr;
}

int32_t SessionSinkPort::FindSessionByUniqueInstanceID(const char* uniqueInstanceID) {
    SessionProtocol* m = SessionProtocol::Master();
    if (m == nullptr || uniqueInstanceID == nullptr) return -1;
    LockGuard<CTILockObject> master(m->SessionLock(), "SessionSinkPort::FindSessionByUniqueInstanceID");
    SessionProtocol* s = SessionProtocol::FindSessionByUniqueInstanceID(uniqueInstanceID);
    return s ? s->GetSessionID() : -1;
}

StdQueue* SessionSinkPort::SessionMonitorList(void* session) {
    SessionProtocol* m = SessionProtocol::Master();
    if (m == nullptr || session == nullptr) return nullptr;
    LockGuard<CTILockObject> master(m->SessionLock(), "SessionSinkPort::SessionMonitorList");
    // A failed session keeps its list until it is destroyed: a monitor freed meanwhile must
    // still come off it. Its destruction unlinks every monitor left.
    SessionProtocol* s = SessionProtocol::FindExistingSession(session);
    if (s == nullptr) return nullptr;
    StdQueue* list = s->SessionMonitors();
    if (list->GetLinkOffset() < 0) {
        list->SetLinkOffset(model::MonitorSubjectLinkOffset());
        // Fan-outs look at a session's monitors only once one was linked.
        SessionProtocol::RecipientsChanged();
    }
    return list;
}
