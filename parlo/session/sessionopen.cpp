// A session's open, heartbeat, close and failure, and the master's open and close.
#include <cstdio>
#include <cstring>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/names.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "nuvlib/tracemeter.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/common/importmetrics.h"
#include "parlo/common/meterids.h"
#include "parlo/common/serverstate.h"
#include "parlo/common/svrtrace.h"
#include "parlo/session/outfilter.h"
#include "parlo/session/session.h"
#include "platform/clock.h"

namespace {

constexpr const char* kBanner = "#################################################";

void Count(const char* meter) { TraceMeterCount(meter, "", __FILE__, __LINE__, 0); }

void Meter(int id, int32_t value) { GetSessionServer().UpdateMeter(id, value); }

// A delta of zero or less decrements the metric, so the sign alone picks the direction.
void Metric(uint32_t index, int delta) {
    if (delta > 0)
        ImportMetrics::Instance().Increment(index);
    else
        ImportMetrics::Instance().Decrement(index);
}

int ServerState() { return GetSessionServer().GetState(); }

// Whole seconds of the monotonic clock are used for m_LastHeardFrom.
int64_t NowSeconds() { return plat::MonotonicNs() / 1000000000; }

void TraceInvalid(const char* invalidLine, const char* text, BaseMSG& msg) {
    EMSTraceMessage("%s", kBanner);
    EMSTraceMessage("%s", invalidLine);
    // The text argument is used as a format and must take, in order, a status name, an element
    // name and an occurrence number.
    EMSTraceMessage(text, StatusCodeName(static_cast<int32_t>(msg.GetStatus())),
                    ElementName(static_cast<int32_t>(msg.GetFailingElement())),
                    static_cast<int>(msg.GetFailingOccurrence()));
    EMSTraceMessage("%s", kBanner);
}

std::string Text(BaseMSG& msg, uint32_t id) {
    const char* s = msg.GetSTRING(id);
    // A missing string element reads as empty.
    return s ? s : "";
}

}  // namespace

// ---------------------------------------------------------------- the session's requests

void SessionProtocol::ProcessOpenRequest(std::unique_ptr<SessionMSG> frame, BaseMSGPtr decoded) {
    Count("Session: OPEN msgs received");
    BaseMSG& request = *decoded;
    const uint32_t invokeID = request.GetUINT(elementid::InvokeID);
    // A session still in the unknown state leaves the unknown count on its first OPEN_REQ,
    // whatever the checks below decide.
    if (m_State == sessionUnknown) Metric(PARLO_UNKNOWN_SESSIONS, -1);
    if (m_State == sessionFailed) return;
    // A second OPEN_REQ is refused with a confirm, and the open session is left as it was.
    if (m_State != sessionUnknown) {
        (void)SendFailureConfMSG(invokeID, E_CTI_SESSION_ALREADY_OPEN);
        return;
    }
    if (GetSessionServer().IsStopping()) {
        (void)SendFailureConfMSG(invokeID, E_PARLO_IN_MAINTENANCE_MODE);
        FailSession(E_PARLO_IN_MAINTENANCE_MODE);
        return;
    }
    // A standby server accepts only clients at version 24 or higher that set STANDBY_CAPABLE.
    // Others are failed without a confirm. For example, version 23 is failed even with the bit
    // set.
    if (ServerState() == serverstate::STANDBY &&
        (request.GetUINT(elementid::VersionNumber) < 24 ||
         !(request.GetUINT(elementid::ServiceMask) & servicemask::STANDBY_CAPABLE))) {
        FailSession(E_CTI_INVALID_CLIENT_FOR_STANDBY);
        return;
    }
    if (request.Present(elementid::UniqueInstanceID)) {
        // The master's lock keeps the duplicate check and the map insertion together, so two
        // sessions cannot claim the same ID at once.
        MasterHold master(*this, "SessionProtocol::ProcessOpenRequest");
        const std::string id = Text(request, elementid::UniqueInstanceID);
        uint32_t refusal = E_CTI_NO_ERROR;
        if (id.empty())
            refusal = E_CTI_INVALID_UNIQUE_INSTANCE_ID;
        else if (FindSessionByUniqueInstanceID(id) != nullptr)
            refusal = E_CTI_DUPLICATE_UNIQUE_INSTANCE_ID;
        // An empty or duplicate ID is refused with a confirm only. The session stays in the
        // unknown state and can send another OPEN_REQ.
        if (refusal != E_CTI_NO_ERROR) {
            (void)SendFailureConfMSG(invokeID, refusal);
            return;
        }
        m_UniqueInstanceID = id;
        AddToUniqueInstanceIDMap();
    }
    SessionTimer::Cancel();
    // From here the session counts as opening. The fields below come from the decoded request, and
    // its VersionNumber is taken as the session's version.
    m_State = sessionOpening;
    m_LastHeardFrom = NowSeconds();
    m_InvokeID = invokeID;
    m_ClientVersion = request.GetUINT(elementid::VersionNumber);
    m_IdleTimeout = request.GetUINT(elementid::IdleTimeout);
    m_PeripheralID = request.GetUINT(elementid::CTIPeripheralID);
    m_ServiceMask = request.GetUINT(elementid::ServiceMask);
    m_CallMSGMask = request.GetUINT(elementid::CallMsgMask);
    m_AgentStateMask = request.GetUINT(elementid::AgentStateMask);
    m_ClientID = Text(request, elementid::ClientID);
    int passwordLength = 0;
    const uint8_t* password = request.GetUNSPEC(elementid::ClientPassword, passwordLength);
    // A null password element leaves m_ClientPassword empty. Otherwise passwordLength bytes are
    // copied.
    m_ClientPassword.assign(password, password ? password + passwordLength : password);
    m_ClientSignature = Text(request, elementid::ClientSignature);
    if (m_ClientSignature.empty()) m_ClientSignature = m_ClientID;
    // The version, service mask and client fields have just changed, so the recipient sets are
    // refreshed.
    RecipientsChanged();
    // Agent identity is kept only for clients that asked for client events.
    if (m_ServiceMask & servicemask::CLIENT_EVENTS) {
        m_AgentExtension = Text(request, elementid::AgentExtension);
        m_AgentID = Text(request, elementid::AgentID);
        m_AgentInstrumentID = Text(request, elementid::AgentInstrument);
    }
    char text[120];
    std::snprintf(text, sizeof text, "Opening from client %s at %s(%s:%d)", m_ClientID.c_str(), HostName().c_str(),
                  HostAddress().c_str(), static_cast<int>(HostPort()));
    EMSEvent1I1S(0x612E0016, 0, 0, static_cast<int32_t>(m_SessionID), text);
    // The console's selection lists sit under the server's "Monitor" lock, which comes
    // before every session lock: this session's lock is let go while they are asked.
    bool capture = false;
    bool trace = false;
    {
        // The session lock is taken back only if it was held on entry, so the caller's lock state
        // is restored.
        const bool had = IsLocked();
        if (had) (void)Unlock("SessionProtocol::ProcessOpenRequest");
        SessionServer& server = GetSessionServer();
        const auto peripheralID = static_cast<int32_t>(m_PeripheralID);
        capture = (m_ServiceMask & servicemask::DEBUG) != 0 || server.IsCaptureClient(peripheralID, m_AgentExtension.c_str());
        trace = server.IsTraceClient(peripheralID, m_AgentExtension.c_str());
        if (had) (void)Lock("SessionProtocol::ProcessOpenRequest");
    }
    {
        MasterHold master(*this, "SessionProtocol::ProcessOpenRequest");
        // The session may have failed while its lock was let go: it is cleaned up already.
        if (m_State == sessionFailed) return;
        if (capture && m_Capture == nullptr) {
            SwitchCapture(true);
            // The OPEN_REQ arrived before the capture existed, so it is written by hand as the
            // capture's first frame.
            CaptureFrame(frame->Bytes(), frame->FrameLength() + CTI_HEADER_SIZE);
        }
        if (trace) {
            // A request traced on arrival is not traced twice.
            const bool tracedAlready = (m_TraceFlags & sessiontrace::kInput) || (EMSGetTraceMask() & tracebit::TR_PROC_4);
            SetTraceFlags(sessiontrace::kInput | sessiontrace::kOutput);
            if (!tracedAlready) TraceMessage(request, m_ClientVersion);
        }
        // Entry in the opening table is what lets ConfirmOpen or FailOpen find this session by ID
        // later.
        AddToOpeningTable();
    }
    // The open check is skipped because the session is opening, not open. The application gets the
    // OPEN_REQ and answers through ConfirmOpen or FailOpen.
    QueueInputMessage(std::move(frame), std::move(decoded), false);
}

void SessionProtocol::ProcessHeartBeatRequest(const SessionMSG& frame, BaseMSG& request) {
    Count("Session: HB msgs received");
    // A heartbeat on a session that is not open gets no reply.
    if (!IsOpenState(m_State)) return;
    RestartIdleTimer();
    m_LastHeardFrom = NowSeconds();
    (void)SendHeartBeatConfMSG(request, frame.Stamp());
}

void SessionProtocol::ProcessCloseRequest(std::unique_ptr<SessionMSG> frame, BaseMSGPtr decoded) {
    Count("Session: CLOSE msgs received");
    BaseMSG& request = *decoded;
    EMSTraceMessage("SessionProtocol::ProcessCloseRequest - SessionID %ld", static_cast<long>(m_SessionID));
    if (m_State == sessionFailed) return;
    // Closing a session that is not open is a protocol error, so the session is failed, not merely
    // refused.
    if (!IsOpenState(m_State)) {
        (void)SendFailureConfMSG(request.GetUINT(elementid::InvokeID), E_CTI_SESSION_NOT_OPEN);
        FailSession(E_CTI_SESSION_NOT_OPEN);
        return;
    }
    SessionTimer::Cancel();
    m_State = sessionClosing;
    RecipientsChanged();
    // The client's status is kept, and ReportSessionEnd uses it to choose a "Terminating" or a
    // "Closing" event.
    m_CloseStatus = request.GetUINT(elementid::Status);
    (void)SendCloseConfMSG(request, frame->Stamp());
    // Sending failed and ended the session already.
    if (m_State == sessionFailed) return;
    // The session is closed before the CLOSE_REQ is queued, so the application sees a session that
    // takes no more input.
    m_State = sessionClosed;
    RecipientsChanged();
    Meter(meter::OtherResponse, static_cast<int32_t>(frame->ElapsedSinceStamp()));
    Metric(PARLO_TOTAL_SESSIONS, -1);
    Metric(PARLO_OPEN_SESSIONS, -1);
    Metric(PARLO_CLOSED_SESSIONS, -1);
    ShutdownConnection();
    QueueInputMessage(std::move(frame), std::move(decoded), false);
    // This flag stops QueueCloseClientRequest from queuing a second close for the same session.
    m_ApplicationCloseSent = true;
    // The connection timeout comes from the registry. Without a registry 0 is passed.
    StartSeconds(sm_Registry ? sm_Registry->Dynamic(CTIRegistry::ConnectionTimeout) : 0);
}

// ---------------------------------------------------------------- the application's verdict

int SessionProtocol::ConfirmOpen(int32_t sessionID, BaseMSG& openConf, uint64_t requestStamp, bool agentDevice) {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    const uint32_t granted = openConf.GetUINT(elementid::ServiceMask);
    // The server lock is taken first, then the master's lock, then a session's. The session
    // lookups below need both outer locks.
    LockGuard<CTILockObject> server(GetSessionServer().ServerLock(), "SessionProtocol::ConfirmOpen");
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::ConfirmOpen");
    SessionProtocol* s = FindOpeningSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) {
        if ((EMSGetTraceMask() & tracebit::TR_PROC_4) || (m->m_TraceFlags & sessiontrace::kSession))
            EMSTraceMessage("SessionProtocol::ConfirmOpen: Session %d not found.", static_cast<int>(sessionID));
        return 0;
    }
    // Leaving the opening table first means a later ConfirmOpen or FailOpen for the same ID finds
    // nothing and returns 0.
    s->RemoveFromOpeningTable();
    if (s->m_ClientVersion < 14 && GetSessionServer().CountFlaggedPeripherals() > 0)
        EMSEvent0I3S(0xA12E800F, 0, 0, s->m_ClientID.c_str(), s->m_ClientSignature.c_str(), s->HostAddress().c_str());
    std::string key;
    if ((granted & servicemask::CLIENT_EVENTS) && agentDevice) {
        key = Text(openConf, elementid::AgentExtension);
        // Another session holding the same extension on the same peripheral conflicts with this
        // one. From a different host address, the new session is refused. From the same address,
        // the old session is ended and the new one kept.
        SessionProtocol* old = FindSessionByDevice(key.c_str(), s->m_PeripheralID);
        if (old != nullptr && old != s) {
            if (old->HostAddress() != s->HostAddress()) {
                EMSTraceMessage("SessionProtocol::ConfirmOpen: Attempt to open a device in use, Addr=%s:%d, Ext=%s",
                                s->HostAddress().c_str(), static_cast<int>(s->HostPort()), key.c_str());
                LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::ConfirmOpen");
                (void)s->SendFailureConfMSG(openConf.GetUINT(elementid::InvokeID), E_CTI_DEVICE_IN_USE);
                s->FailSession(E_CTI_DEVICE_IN_USE);
                return 0;
            }
            EMSTraceMessage("SessionProtocol::ConfirmOpen: Terminating Previous Session At Addr=%s:%d, Ext=%s",
                            old->HostAddress().c_str(), static_cast<int>(old->HostPort()), key.c_str());
            LockGuard<CTILockObject> hold(*old->m_SessionLock, "SessionProtocol::ConfirmOpen");
            (void)old->SendFailureEventMSG(E_CTI_NEW_SESSION_OPENED);
            old->FailSession(E_CTI_NEW_SESSION_OPENED);
        }
    }
    if (openConf.ValidateToSend(s->m_ClientVersion) != 0) {
        // Both locks are released before tracing, in the reverse of the order they were taken.
        master.Release();
        server.Release();
        TraceInvalid("###!!!Invalide Message INGORE and CONTINUE !!!###",
                     "SessionProtocol::ConfirmOpen: Invalid confirm message, code=%s, element=%s[%d]", openConf);
        return 0;
    }
    LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::ConfirmOpen");
    if (s->m_State == sessionFailed) return 0;
    // A session confirmed while the server is in standby waits in sessionStandby until
    // StandbyToOpen.
    s->m_State = ServerState() == serverstate::ACTIVE ? sessionOpen : sessionStandby;
    s->m_ServiceMask = granted;
    RecipientsChanged();
    // The session is re-hashed under its new device key. It is hashed out under the old key first
    // so the old entry does not stay.
    if (agentDevice && !key.empty() && key != s->m_DeviceID) {
        s->HashOut();
        s->m_DeviceID = key;
        s->HashIn();
    }
    constexpr uint32_t kManyEvents = servicemask::ALL_EVENTS | servicemask::PERIPHERAL_MONITOR | servicemask::CLIENT_MONITOR;
    // Example: a grant that includes ALL_EVENTS, PERIPHERAL_MONITOR or CLIENT_MONITOR reads
    // MaxQueueAllEventClient, and any other grant reads MaxQueueClientEventClient. Without a
    // registry the limit is 16.
    const auto limit = (granted & kManyEvents) ? CTIRegistry::MaxQueueAllEventClient : CTIRegistry::MaxQueueClientEventClient;
    s->m_MaxQueued = sm_Registry ? sm_Registry->Dynamic(limit) : 16;
    (void)s->SendOpenConfMSG(openConf, requestStamp);
    // A failed send ends the session, and it is then kept out of the client ID table and the
    // service lists.
    if (s->m_State == sessionFailed) return 0;
    s->AddToClientIDTable();
    if (granted & servicemask::CONNECTION_MONITOR)
        EMSEvent0I3S(0x612E8006, 0, 0, s->m_ClientID.c_str(), s->m_ClientSignature.c_str(), s->HostAddress().c_str());
    static constexpr int kJoinOrder[] = {ListAllEvents, ListPeripheralMonitor, ListClientMonitor,
                                         ListSupervisor, ListServer,          ListWEXA,
                                         ListAllTaskEvents, ListTaskMonitor,  ListAgentReporting};
    for (int list : kJoinOrder) {
        // Lists are joined in a fixed order, skipping lists not granted and lists the session is
        // already in. A client monitor gets the open-session list and a supervisor the team
        // configuration, each right after joining.
        if (!(granted & kServiceListBits[list]) || s->m_InServiceList[list]) continue;
        AppendToServiceList(list, s);
        if (list == ListClientMonitor) s->SendOpenSessionList();
        if (list == ListSupervisor) s->SendAgentTeamConfig();
    }
    return 1;
}

int SessionProtocol::FailOpen(int32_t sessionID, uint32_t failureCode) {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    // Unlike ConfirmOpen, this takes only the master's lock before the session lookup.
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::FailOpen");
    SessionProtocol* s = FindOpeningSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) {
        EMSTraceMessage("SessionProtocol::FailOpen: Session %d not found", static_cast<int>(sessionID));
        return 0;
    }
    s->RemoveFromOpeningTable();
    LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::FailOpen");
    if (s->m_State == sessionFailed) return 0;
    const int sent = s->SendFailureConfMSG(s->m_InvokeID, failureCode);
    s->FailSession(failureCode);
    // The caller gets the result of sending the confirm. The session is failed either way.
    return sent;
}

// ---------------------------------------------------------------- failure and close

void SessionProtocol::FailSession(uint32_t status) {
    LockGuard<CTILockObject> hold(*m_SessionLock, "SessionProtocol::FailSession");
    // A second failure does nothing, so each session is cleaned up once.
    if (m_State == sessionFailed) return;
    if (TraceOn())
        EMSTraceMessage("... SessionProtocol::FailSession %d (%s) ...", static_cast<int>(m_SessionID),
                        StatusCodeName(static_cast<int32_t>(status)));
    if (SessionProtocol* m = Master()) (void)m->Host().SessionFailed(static_cast<int32_t>(m_SessionID));
    PurgeApplicationMessage(m_SessionID);
    // The close must be queued before the state below becomes sessionFailed, because
    // QueueInputMessage drops every frame of a failed session. The purge before it keeps the
    // CLOSE_REQ frames.
    QueueCloseClientRequest(status);
    SessionTimer::Cancel();
    const uint32_t previous = m_State;
    m_State = sessionFailed;
    RecipientsChanged();
    Metric(PARLO_FAILED_SESSIONS, +1);
    // Queue cleanup gets the state the session had before failing, not sessionFailed.
    CleanUpQueuesOnConnectionClose(previous);
    // Only a session that had its open confirmed leaves the open count.
    if (m_WasOpened) Metric(PARLO_OPEN_SESSIONS, -1);
    ReportSessionEnd();
    AddToGarbageCollectionList();
    Metric(PARLO_FAILED_SESSIONS, -1);
}

void SessionProtocol::QueueCloseClientRequest(uint32_t status) {
    // At most one close reaches the application per session, whether it comes from the client or
    // from here.
    if (m_ApplicationCloseSent) return;
    auto close = std::make_unique<CloseReqMSG>();
    close->SetUINT(elementid::InvokeID, 0);
    close->SetUINT(elementid::Status, status);
    // A message that fails validation is traced but still encoded and queued.
    if (close->ValidateToSend(24) != 0)
        TraceInvalid("###!!!Invalid Message INGORE and CONTINUE !!!###",
                     "SessionProtocol::QueueCloseClientRequest: Message validation failed, code=%s, element=%s[%d]", *close);
    // Internal notices are encoded at version 24, whatever version the client uses.
    std::unique_ptr<SessionMSG> frame = SessionMSG::CreateFromBaseMSG(m_SessionID, 24, m_ServiceMask, *close);
    if (frame == nullptr) {
        if (EMSGetTraceMask() & tracebit::kDefault)
            EMSTraceMessage("SessionProtocol::QueueCloseClientRequest - Error SessionMSG allocation failed for session %lu",
                            static_cast<unsigned long>(m_SessionID));
    } else {
        if (TraceOn())
            EMSTraceMessage("SessionProtocol::QueueCloseClientRequest: queue CloseReq to CTIApplication. SessionID %ld",
                            static_cast<long>(m_SessionID));
        QueueInputMessage(std::move(frame), std::move(close), false);
    }
    // The status and flag are set even when the frame could not be made, so no later call retries.
    LockGuard<CTILockObject> hold(*m_SessionLock, "SessionProtocol::QueueCloseClientRequest");
    m_CloseStatus = status;
    m_ApplicationCloseSent = true;
}

int SessionProtocol::ProcessFailureEvent(int cause) {
    if (TraceOn())
        EMSTraceMessage("... SessionProtocol:: Session %d ProcessFailureEvent(%s) ...", static_cast<int>(m_SessionID),
                        StatusCodeName(cause));
    QueueSessionFailedMSG(static_cast<uint32_t>(cause));
    // The caller always gets 1: the notice is queued, or skipped if it was already sent.
    return 1;
}

void SessionProtocol::QueueSessionFailedMSG(uint32_t status) {
    LockGuard<CTILockObject> hold(*m_SessionLock, "SessionProtocol::QueueSessionFailedMSG");
    // At most one failure notice is queued per session, and none once the session is failed or
    // closed.
    if (m_SentSessionFailedMSG || m_State == sessionFailed || m_State == sessionClosed) {
        if (EMSGetTraceMask() & tracebit::kDefault)
            EMSTraceMessage("SessionProtocol::QueueSessionFailedMSG - Session %ld already in %ld state",
                            static_cast<long>(m_SessionID), static_cast<long>(m_State));
        return;
    }
    auto failed = std::make_unique<SessionFailedMSG>();
    failed->SetUINT(elementid::InvokeID, 0);
    failed->SetUINT(elementid::Status, status);
    if (failed->ValidateToSend(24) != 0)
        TraceInvalid("###!!!Invalid Message INGORE and CONTINUE !!!###",
                     "SessionProtocol::QueueSessionFailedMSG: Message validation failed, code=%s, element=%s[%d]", *failed);
    std::unique_ptr<SessionMSG> frame = SessionMSG::CreateFromBaseMSG(m_SessionID, 24, m_ServiceMask, *failed);
    if (frame == nullptr) {
        if (EMSGetTraceMask() & tracebit::kDefault)
            EMSTraceMessage("SessionProtocol::QueueSessionFailedMSG - Error SessionMSG allocation failed for session %lu",
                            static_cast<unsigned long>(m_SessionID));
    } else {
        if (TraceOn())
            EMSTraceMessage("SessionProtocol::QueueSessionFailedMSG: queue SessionFailedMSG to CTIApplication. SessionID %ld",
                            static_cast<long>(m_SessionID));
        QueueInputMessage(std::move(frame), std::move(failed), false);
    }
    m_SentSessionFailedMSG = true;
}

int SessionProtocol::CloseSession(int32_t sessionID) {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::CloseSession");
    SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) return 0;
    LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::CloseSession");
    // Only a session that completed a client close (state sessionClosed) is finished here. Other
    // states return 0.
    if (s->m_State != sessionClosed) return 0;
    if (s->TraceOn()) EMSTraceMessage("... SessionProtocol::CloseSession %d ...", static_cast<int>(sessionID));
    // Frames still queued for the session are dropped, except its CLOSE_REQ.
    PurgeApplicationMessage(s->m_SessionID);
    s->SessionTimer::Cancel();
    s->CleanUpQueuesOnConnectionClose(sessionClosed);
    s->ReportSessionEnd();
    s->AddToGarbageCollectionList();
    return 1;
}

int SessionProtocol::FailSessionByID(int32_t sessionID, uint32_t status) {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::FailSessionByID");
    SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) return 0;
    LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::FailSessionByID");
    s->FailSession(status);
    return 1;
}

void SessionProtocol::ReportSessionEnd() {
    // Sessions never confirmed open are ended without a report.
    if (!m_WasOpened) return;
    char text[160];
    // A nonzero close status, from a failure or from the client's CLOSE_REQ, is reported as a
    // termination with the status name. A zero status is reported as a plain close.
    if (m_CloseStatus != 0) {
        std::snprintf(text, sizeof text, "Terminating client %s at %s(%s:%d), %s", m_ClientID.c_str(),
                      HostName().c_str(), HostAddress().c_str(), static_cast<int>(HostPort()),
                      StatusCodeName(static_cast<int32_t>(m_CloseStatus)));
        EMSEvent1I1S(0xA12E0017, 0, 0, static_cast<int32_t>(m_SessionID), text);
    } else {
        std::snprintf(text, sizeof text, "Closing client %s at %s(%s:%d)", m_ClientID.c_str(), HostName().c_str(),
                      HostAddress().c_str(), static_cast<int>(HostPort()));
        EMSEvent1I1S(0x612E0016, 0, 0, static_cast<int32_t>(m_SessionID), text);
    }
    if (m_ServiceMask & servicemask::CONNECTION_MONITOR)
        EMSEvent0I3S(m_CloseStatus != 0 ? 0xE12E8008 : 0xA12E8007, 0, 0, m_ClientID.c_str(),
                     m_ClientSignature.c_str(), HostAddress().c_str());
}

// ---------------------------------------------------------------- senders of this Part

int SessionProtocol::SendOpenConfMSG(BaseMSG& openConf, uint64_t requestStamp) {
    const int sent = SendMSG(openConf);
    // The session counts as opened even if the send fails. This controls the open-count decrement
    // in FailSession and the report in ReportSessionEnd.
    m_WasOpened = true;
    RestartIdleTimer();
    const uint64_t now = plat::FileTimeNow();
    // The response time runs from the OPEN_REQ's stamp. A stamp not earlier than now gives 0.
    Meter(meter::OpenResponse, static_cast<int32_t>(now > requestStamp ? (now - requestStamp) / 10000 : 0));
    Metric(PARLO_TOTAL_SESSIONS, +1);
    Metric(PARLO_OPEN_SESSIONS, +1);
    return sent;
}

int SessionProtocol::SendCloseConfMSG(BaseMSG& request, uint64_t) {
    CloseConfMSG conf;
    // The confirm echoes the request's InvokeID so the client can match it.
    conf.SetUINT(elementid::InvokeID, request.GetUINT(elementid::InvokeID));
    if (conf.ValidateToSend(m_ClientVersion) != 0) {
        EMSTraceMessage("%s", kBanner);
        EMSTraceMessage("###!!!Invalide Message INGORE and CONTINUE !!!###");
        EMSTraceMessage("SessionProtocol::SendCloseConfMSG: Message failed validation, code=%s.",
                        StatusCodeName(static_cast<int32_t>(conf.GetStatus())));
        EMSTraceMessage("%s", kBanner);
        return 0;
    }
    return SendMSG(conf);
}

int SessionProtocol::SendHeartBeatConfMSG(BaseMSG& request, uint64_t requestStamp) {
    HeartbeatConfMSG conf;
    conf.SetUINT(elementid::InvokeID, request.GetUINT(elementid::InvokeID));
    if (conf.ValidateToSend(m_ClientVersion) != 0) {
        TraceInvalid("###!!!Invalide Message INGORE and CONTINUE !!!###",
                     "SessionProtocol::SendHeartBeatConfMSG: Invalid confirm message, code=%s, element=%s[%d]", conf);
        return 0;
    }
    const int sent = SendMSG(conf);
    const uint64_t now = plat::FileTimeNow();
    // The response time runs from the heartbeat's arrival stamp, and 0 is reported if the clock
    // has not advanced.
    Meter(meter::HeartbeatResponse, static_cast<int32_t>(now > requestStamp ? (now - requestStamp) / 10000 : 0));
    return sent;
}

int SessionProtocol::SendStandbyActiveEvent() {
    StandbyActiveEventMSG event;
    if (event.ValidateToSend(m_ClientVersion) != 0) {
        TraceInvalid("###!!!Invalid Message INGORE and CONTINUE !!!###",
                     "SessionProtocol::SendStandbyActiveEvent: Message validation failed, code=%s, element=%s[%d]", event);
        return 0;
    }
    return SendMSG(event);
}

// ---------------------------------------------------------------- the master

int SessionProtocol::OpenMaster(uint32_t target) {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::Open");
    m->m_State = sessionOpening;
    Metric(PARLO_OPENING_SESSIONS, +1);
    // The transport is configured only when it is still in the connectionUnknown state.
    // Configuration failure is not checked here; Open then decides.
    if (m->TransportProtocol::GetState() == TransportProtocol::connectionUnknown)
        (void)m->TransportProtocol::Configure();
    if (!m->TransportProtocol::Open()) return 0;
    // Open and OpenStandby differ only in this final state, sessionOpen or sessionStandby.
    m->m_State = target;
    Metric(PARLO_OPENING_SESSIONS, -1);
    return 1;
}

int SessionProtocol::Open() { return OpenMaster(sessionOpen); }

int SessionProtocol::OpenStandby() { return OpenMaster(sessionStandby); }

int SessionProtocol::StandbyToOpen() {
    SessionProtocol* m = Master();
    if (m == nullptr) return 0;
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::StandbyToOpen");
    // Only a master in standby switches. Any other state returns 0 and leaves sessions untouched.
    if (m->m_State != sessionStandby) return 0;
    m->m_State = sessionOpen;
    for (SessionProtocol* s : AllSessions()) {
        LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::StandbyToOpen");
        // Only sessions waiting in standby switch: opening, closing and failed ones keep
        // their state.
        if (s->m_State != sessionStandby) continue;
        s->m_State = sessionOpen;
        RecipientsChanged();
        (void)s->SendStandbyActiveEvent();
    }
    return 1;
}

int SessionProtocol::Close(uint32_t reason) {
    SessionProtocol* m = Master();
    // A master that never opened has nothing to close (and its lock is not needed).
    if (m == nullptr || m->m_State == sessionUnknown) return 0;
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::Close");
    // Only an opening or open master is closed. Repeated calls return 0.
    if (m->m_State != sessionOpening && !IsOpenState(m->m_State)) return 0;
    m->m_State = sessionClosing;
    Metric(PARLO_CLOSING_SESSIONS, +1);
    m->SessionTimer::Cancel();
    for (int list : {ListAllEvents, ListPeripheralMonitor, ListClientMonitor, ListWEXA}) {
        // Members are marked out before each list is emptied, so a later ConfirmOpen can add them
        // again.
        for (SessionProtocol* s : ServiceListOf(list)) s->m_InServiceList[list] = false;
        ClearServiceList(list);
    }
    ClearUniqueInstanceIDMap();
    const std::vector<SessionProtocol*> sessions = AllSessions();
    for (SessionProtocol* s : sessions) {
        LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::Close");
        s->SessionTimer::Cancel();
        if (IsOpenState(s->m_State)) {
            // In maintenance mode an open session is told and then failed. Otherwise it is only
            // told the server is offline, and then shut down with the rest.
            if (reason == E_PARLO_IN_MAINTENANCE_MODE) {
                (void)s->SendFailureEventMSG(E_PARLO_IN_MAINTENANCE_MODE);
                s->FailSession(E_PARLO_IN_MAINTENANCE_MODE);
            } else {
                (void)s->SendFailureEventMSG(E_CTI_PARLO_OFFLINE);
            }
        }
        s->ShutdownConnection();
        // A failed session waits on the garbage list already: it stays failed.
        if (s->m_State != sessionFailed) s->m_State = sessionClosing;
        RecipientsChanged();
    }
    // The poster and timer threads get time to finish with the sessions; with no session
    // there is nothing to finish.
    if (!sessions.empty()) {
        master.Release();
        plat::SleepForMs(kCloseWaitMs);
        master.Acquire();
    }
    // The transport's close waits for the poster thread, which may itself be waiting for
    // the master's lock to deliver an event: let go of it for the wait.
    master.Release();
    m->TransportProtocol::Close();
    master.Acquire();
    m->m_State = sessionClosed;
    Metric(PARLO_CLOSING_SESSIONS, -1);
    Metric(PARLO_CLOSED_SESSIONS, +1);
    return 1;
}
