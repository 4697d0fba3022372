// Client input: frames cut from the stream, checked, decoded and handed to the session
// handlers or the application's input queue.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/messages/catalog.h"
#include "ctimsg/messages/msgclass.h"
#include "ctimsg/msgtypes.h"
#include "ctimsg/names.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "nuvlib/tracemeter.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/common/meterids.h"
#include "parlo/common/serverstate.h"
#include "parlo/common/svrtrace.h"
#include "parlo/session/outfilter.h"
#include "parlo/session/session.h"
#include "platform/byteorder.h"
#include "platform/clock.h"

namespace {

constexpr const char* kBanner = "#################################################";
constexpr uint32_t kMaxType = catalog::kMaxType;
// The newest protocol version: a session decodes versions 1 to this.
constexpr uint32_t kNewestVersion = 24;

CTILockObject& SessionMsgLock() {
    // The lock object is never deleted, so it stays usable for the whole life of the process.
    static CTILockObject* lock = new CTILockObject(1, nullptr, "SessionMsgLock", UINT32_MAX, 0, 0);
    return *lock;
}

void Count(const char* meter) { TraceMeterCount(meter, "", __FILE__, __LINE__, 0); }

void Meter(int id, int32_t value) { GetSessionServer().UpdateMeter(id, value); }

bool ServerActive() { return GetSessionServer().GetState() == serverstate::ACTIVE; }

// Session input queue and its lock; the master's tables keep the rest.
struct InputQueue {
    // This lock guards the deque. Every queue operation in this file takes it for its whole
    // access.
    CTILockObject lock{1, nullptr, "Application Queue Lock", UINT32_MAX, 0, 0};
    std::deque<std::unique_ptr<SessionMSG>> queue;
    static InputQueue& Get() {
        static InputQueue* q = new InputQueue;  // lives to the process end
        return *q;
    }
};

}  // namespace

// ---------------------------------------------------------------- SessionMSG

void SessionMSG::StampTime() { m_Stamp = plat::FileTimeNow(); }

uint32_t SessionMSG::ElapsedSinceStamp() const {
    const uint64_t now = plat::FileTimeNow();
    // A clock that has not moved past the stamp gives 0 instead of a wrapped unsigned difference.
    // Otherwise the difference is divided by 10000, so 50000 stamp units give 5.
    return now > m_Stamp ? static_cast<uint32_t>((now - m_Stamp) / 10000) : 0;
}

std::unique_ptr<SessionMSG> SessionMSG::New(const char* caller) {
    // Every SessionMSG is created under one process-wide lock. The new message is stamped at
    // creation.
    LockGuard<CTILockObject> hold(SessionMsgLock(), caller);
    std::unique_ptr<SessionMSG> msg(new (std::nothrow) SessionMSG);
    if (msg == nullptr) NUV_ALLOC_FAILED(sizeof(SessionMSG));
    msg->StampTime();
    return msg;
}

std::unique_ptr<SessionMSG> SessionMSG::CreateFromHeader(uint32_t sessionID, uint32_t version,
                                                         const uint8_t header[8]) {
    const uint32_t body = plat::LoadBE32(header);
    // A body larger than TRANSPORT_MAX_MSG gives no frame, and the caller gets null.
    if (body > static_cast<uint32_t>(TRANSPORT_MAX_MSG)) return nullptr;
    std::unique_ptr<SessionMSG> msg = New("SessionMSG::CreateFromHeader");
    // The frame buffer holds the header and a body of up to TRANSPORT_MAX_MSG bytes.
    if (!msg->InitFrame(static_cast<int32_t>(body) + CTI_HEADER_SIZE, nullptr)) return nullptr;
    std::memcpy(msg->Buffer(), header, CTI_HEADER_SIZE);
    // The header is already in place, so advancing past it lets the body reads fill the buffer
    // after it.
    msg->Advance(CTI_HEADER_SIZE);
    // Here the frame length is the body length alone. Readers such as ProcessReadEvent add
    // CTI_HEADER_SIZE back to get the whole frame.
    msg->m_FrameLength = body;
    msg->m_Type = plat::LoadBE32(header + 4);
    msg->m_SessionID = sessionID;
    msg->m_ClientVersion = version;
    return msg;
}

std::unique_ptr<SessionMSG> SessionMSG::CreateFromBaseMSG(uint32_t sessionID, uint32_t version,
                                                          uint32_t serviceMask, BaseMSG& base) {
    // The largest encoding may overstate the frame; it never needs more than the largest frame.
    const int room = std::min(std::max(base.MaxEncodedSize(version) + CTI_HEADER_SIZE, CTI_HEADER_SIZE),
                              TRANSPORT_MAX_FRAME);
    // The buffer is clamped to at least one header and at most TRANSPORT_MAX_FRAME. For example, a
    // reported maximum of 100 gives 100 plus the header size, and anything huge is cut to the
    // frame limit.
    std::vector<uint8_t> buffer(static_cast<size_t>(room));
    const int n = base.Encode(buffer.data(), static_cast<int>(buffer.size()), version, ALL_CALL_VARIABLES,
                              nullptr, serviceMask);
    // An encoding shorter than a header, including a failed one, gives no frame.
    if (n < CTI_HEADER_SIZE) return nullptr;
    std::unique_ptr<SessionMSG> msg = New("SessionMSG::CreateFromBaseMSG");
    if (!msg->InitFrame(n, buffer.data())) return nullptr;
    msg->m_FrameLength = static_cast<uint32_t>(n);
    msg->m_Type = base.GetMsgType();
    msg->m_SessionID = sessionID;
    msg->m_ClientVersion = version;
    msg->m_ServiceMask = serviceMask;
    return msg;
}

std::unique_ptr<SessionMSG> SessionMSG::Copy(const SessionMSG& source) {
    std::unique_ptr<SessionMSG> msg = New("SessionMSG::Copy");
    // The copies of one distributed frame share its bytes, read-only: a recipient that needs
    // other bytes gets its own by Replace.
    if (static_cast<int32_t>(source.m_FrameLength) == source.Length()) {
        msg->ShareBytes(source);
    } else if (!msg->InitFrame(static_cast<int32_t>(source.m_FrameLength), source.Bytes())) {
        return nullptr;
    }
    msg->m_FrameLength = source.m_FrameLength;
    msg->m_Type = source.m_Type;
    msg->m_SessionID = source.m_SessionID;
    msg->m_ClientVersion = source.m_ClientVersion;
    msg->m_ServiceMask = source.m_ServiceMask;
    return msg;
}

std::unique_ptr<TransportMSG> SessionMSG::CopySharing() const { return Copy(*this); }

int SessionMSG::Replace(const uint8_t* data, int32_t length, uint32_t version) {
    // On failure 0 is returned before the frame length and version change.
    if (!InitFrame(length, data)) return 0;
    m_FrameLength = static_cast<uint32_t>(length);
    m_ClientVersion = version;
    return 1;
}

// ---------------------------------------------------------------- reading

int SessionProtocol::ProcessReadEvent() {
    // A frame is read in two phases across calls: first its header, possibly over several reads
    // that m_HeaderRead accumulates, then its body into m_CurrentInput. A non-null m_CurrentInput
    // means the header is done and only body bytes are still owed.
    if (m_CurrentInput == nullptr) {
        const int n = RecvBytes(m_Header + m_HeaderRead, CTI_HEADER_SIZE - m_HeaderRead);
        if (n < 1) return 0;
        m_HeaderRead += n;
        // While the session is failed, header bytes are still taken off the stream but no frame is
        // built. A header split over reads, such as 3 bytes and then 5, returns 0 after the first
        // read and keeps the partial bytes in m_Header.
        if (m_HeaderRead < CTI_HEADER_SIZE || m_State == sessionFailed) return 0;
        const uint32_t length = plat::LoadBE32(m_Header);
        const uint32_t type = plat::LoadBE32(m_Header + 4);
        // The header's first four bytes are the body length and the next four are the type, both
        // big-endian. A type of 0, a type above kMaxType, or a body longer than TRANSPORT_MAX_MSG
        // cannot be resynchronised, so the session is failed rather than the frame skipped.
        if (type < 1 || type > kMaxType || length > static_cast<uint32_t>(TRANSPORT_MAX_MSG)) {
            char text[64];
            std::snprintf(text, sizeof text, "Length:0x%x, Type:0x%x", length, type);
            EMSEvent0I3S(0xA12EC00B, 0, 0, text, m_ClientID.c_str(), HostAddress().c_str());
            (void)SendFailureEventMSG(E_CTI_INVALID_MESSAGE_LENGTH);
            FailSession(E_CTI_INVALID_MESSAGE_LENGTH);
            return 0;
        }
        m_CurrentInput = SessionMSG::CreateFromHeader(m_SessionID, m_ClientVersion, m_Header);
        // The header count is cleared even when frame creation fails, so the next read starts a
        // fresh header.
        m_HeaderRead = 0;
        if (m_CurrentInput == nullptr) {
            if (EMSGetTraceMask() & tracebit::kDefault)
                EMSTraceMessage("SessionProtocol::ProcessReadEvent - Invalid current input message (NULL)");
            return 0;
        }
    }
    // Each read event adds what has arrived to the frame. Remaining() above zero means the body is
    // still partial, so 1 is returned and the same m_CurrentInput is kept for the next event.
    const int usable = RecvMSG(*m_CurrentInput);
    const bool shuttingDown = GetSessionServer().IsShuttingDown();
    if (usable && m_State != sessionFailed && !shuttingDown) {
        if (m_CurrentInput->Remaining() > 0) return 1;
        Count("Session: msgs received");
        m_HeaderRead = 0;
        // The capture gets the whole frame: the header plus the body length held in FrameLength().
        CaptureFrame(m_CurrentInput->Bytes(), m_CurrentInput->FrameLength() + CTI_HEADER_SIZE);
        (void)ProcessInputMessage(std::move(m_CurrentInput));
        return 1;
    }
    // A failed read may have ended the session already; the frame goes either way.
    m_CurrentInput.reset();
    m_HeaderRead = 0;
    return 0;
}

// msg.Trace fills the text, and WrapText takes one line off its front per event.
void SessionProtocol::TraceMessage(BaseMSG& msg, uint32_t version) {
    std::string text;
    msg.Trace(text, version);
    while (!text.empty()) {
        const size_t before = text.size();
        const std::string line = WrapText(text, 98, 8);
        EMSEvent1I1S(0x212E000E, 0, 0, static_cast<int32_t>(m_SessionID), line.c_str());
        // If a pass did not shorten the text, the loop stops instead of emitting the same line
        // forever.
        if (text.size() >= before) break;
    }
}

std::string SessionProtocol::ClientText() const {
    // snprintf cuts the description at 119 characters. Until an OPEN_REQ sets m_ClientID the
    // client is called "new".
    char text[120];
    if (m_ClientID.empty())
        std::snprintf(text, sizeof text, "new client at %s(%s:%d)", HostName().c_str(), HostAddress().c_str(),
                      static_cast<int>(HostPort()));
    else
        std::snprintf(text, sizeof text, "client %s at %s(%s:%d)", m_ClientID.c_str(), HostName().c_str(),
                      HostAddress().c_str(), static_cast<int>(HostPort()));
    return text;
}

int SessionProtocol::ProcessInputMessage(std::unique_ptr<SessionMSG> frame) {
    // The status stays E_CTI_UNSPECIFIED_FAILURE when nothing decodes, and that is what the
    // invalid-message event then reports.
    uint32_t status = E_CTI_UNSPECIFIED_FAILURE;
    const uint32_t type = frame->GetType();
    const uint8_t* data = frame->Data();
    // This is the full frame size: the body length plus the header.
    const int frameLength = static_cast<int>(frame->FrameLength()) + CTI_HEADER_SIZE;
    // The OPEN_REQ's version decides how the frame decodes; a body too short for the
    // InvokeID and the version is left to the decoder, which refuses it.
    if (type == OPEN_REQ && frame->FrameLength() >= 8) {
        // The InvokeID and the version sit in the first eight body bytes, right after the header.
        // They are read raw because the version must be known before the decode.
        const uint32_t invokeID = plat::LoadBE32(data + CTI_HEADER_SIZE);
        const uint32_t version = plat::LoadBE32(data + CTI_HEADER_SIZE + 4);
        // The session takes on the OPEN_REQ's version before decoding, so the frame and all later
        // frames decode at that version, and the recipient sets are told of the change.
        if (version != frame->ClientVersion()) {
            m_ClientVersion = version;
            frame->SetClientVersion(version);
            RecipientsChanged();
        }
        if (m_ClientVersion > kNewestVersion) {
            // A failure confirm is sent for a version above 24, but processing goes on. The decode
            // below is then skipped, and the frame ends on the invalid-message path.
            EMSTraceMessage("SessionProtocol::ProcessInputMessage - Invalid version %d", static_cast<int>(m_ClientVersion));
            (void)SendFailureConfMSG(invokeID, E_CTI_INVALID_VERSION);
        }
    }
    // The session's version rule: only versions 1 to 24 decode. Every frame queued for the
    // application was decoded here, at the version it carries.
    BaseMSGPtr msg;
    // Before any OPEN_REQ, m_ClientVersion may be 0. For example, a HEARTBEAT_REQ at version 0 is
    // not decoded: it is traced as version 0 and refused as invalid.
    if (m_ClientVersion >= 1 && m_ClientVersion <= kNewestVersion) {
        msg = BaseMSG::Decode(data, frameLength, m_ClientVersion);
    } else if (type != OPEN_REQ || m_ClientVersion <= kNewestVersion) {  // above 24 an OPEN_REQ was traced already
        EMSTraceMessage("SessionProtocol::ProcessInputMessage - Invalid version %d", static_cast<int>(m_ClientVersion));
    }
    if (msg) {
        // Only a decoded frame is metered by type. Undecodable ones count in InvalidClientMessages
        // further down.
        Meter(meter::ClientMessages, static_cast<int32_t>(type));
        status = msg->GetStatus();
        bool traced;
        // Heartbeats and statistics queries have trace switches of their own. Any other type is
        // traced under SessionLayer unless the process trace bit or this session's input flag is
        // set. In that case everything except agent-state queries and sets is traced.
        switch (type) {
            case HEARTBEAT_REQ: traced = SVRTraceON(ClientHeartbeats); break;
            case QUERY_AGENT_STATISTICS_REQ:
                traced = SVRTraceON(ClientAgentStatisticsFull) || SVRTraceON(ClientAgentStatisticsBrief);
                break;
            case QUERY_SKILL_GROUP_STATISTICS_REQ:
                traced = SVRTraceON(ClientSkillStatisticsFull) || SVRTraceON(ClientSkillStatisticsBrief);
                break;
            default:
                if (!(EMSGetTraceMask() & tracebit::TR_PROC_4) && !(m_TraceFlags & sessiontrace::kInput))
                    traced = SVRTraceON(SessionLayer);
                else
                    traced = type != QUERY_AGENT_STATE_REQ && type != SET_AGENT_STATE_REQ;
        }
        if (traced) TraceMessage(*msg, m_ClientVersion);
        // An OPEN_REQ that decoded cleanly still has its heartbeat IdleTimeout checked. The name
        // used is the ClientSignature if not empty, else the ClientID, else "". One specific name
        // has a threshold of 8, all others 20. For example, IdleTimeout 15 is refused for an
        // ordinary client but accepted for that one.
        if (type == OPEN_REQ && status == E_CTI_NO_ERROR) {
            const char* signature = msg->GetSTRING(elementid::ClientSignature);
            const char* id = msg->GetSTRING(elementid::ClientID);
            const char* name = signature && *signature ? signature : (id ? id : "");
            const uint32_t threshold = std::strcmp(name, "Tressik") == 0 ? 8 : 20;
            const uint32_t idle = msg->GetUINT(elementid::IdleTimeout);
            if (idle < threshold) {
                EMSTraceMessage("[ProcessInputMessage] Error: Heartbeat IdleTimeout specified %d for client %s is below the threshold %d.",
                                static_cast<int>(idle), name, static_cast<int>(threshold));
                status = E_CTI_INVALID_TIMEOUT;
            }
        }
    }
    // Both undecodable frames and decoded ones with a bad status are logged and dropped, and the
    // session stays up. The caller gets 0.
    if (!msg || status != E_CTI_NO_ERROR) {
        Meter(meter::InvalidClientMessages, 1);
        // Without a decoded message the failing element is unknown. With one, the element is
        // named, with "[n]" added when an occurrence of 1 or more is reported.
        char element[64] = "(unknown)";
        if (msg) {
            if (msg->GetFailingOccurrence() >= 1)
                std::snprintf(element, sizeof element, "%s[%d]", ElementName(static_cast<int32_t>(msg->GetFailingElement())),
                              static_cast<int>(msg->GetFailingOccurrence()));
            else
                std::snprintf(element, sizeof element, "%s", ElementName(static_cast<int32_t>(msg->GetFailingElement())));
        }
        const std::string client = ClientText();
        EMSEvent1I4S(0xA12E8005, 0, 0, static_cast<int32_t>(m_SessionID), client.c_str(),
                     MsgTypeName(static_cast<int32_t>(type)), StatusCodeName(static_cast<int32_t>(status)), element);
        if (msg) {
            EMSTraceMessage("%s", kBanner);
            EMSTraceMessage("###!!!Invalid Message INGORE and CONTINUE !!!###");
            EMSTraceMessage("%s", kBanner);
            // A failure confirm is only possible when the decoded message actually holds an
            // InvokeID to answer.
            if (msg->FindElement(elementid::InvokeID, 0, false) != nullptr && msg->Present(elementid::InvokeID))
                (void)SendFailureConfMSG(msg->GetUINT(elementid::InvokeID), status);
        }
        // HexDump itself decides from trace settings and the registry whether anything is written.
        HexDump(data, frameLength);
        return 0;
    }
    switch (type) {
        case CLOSE_REQ: ProcessCloseRequest(std::move(frame), std::move(msg)); break;
        case OPEN_REQ: ProcessOpenRequest(std::move(frame), std::move(msg)); break;
        // A heartbeat is answered in place. The frame and the decoded message are released when
        // this call returns.
        case HEARTBEAT_REQ: ProcessHeartBeatRequest(*frame, *msg); break;
        case SESSION_FAILED_MSG:
            // Only the session layer makes these: one from a client is refused.
            (void)SendFailureConfMSG(msg->GetUINT(elementid::InvokeID), E_CTI_FUNCTION_NOT_AVAILABLE);
            break;
        default:
            // Not active: requests of clients are dropped.
            if (ServerActive()) QueueInputMessage(std::move(frame), std::move(msg), true);
    }
    return 1;
}

void SessionProtocol::QueueInputMessage(std::unique_ptr<SessionMSG> frame, BaseMSGPtr decoded, bool checkOpen) {
    // A failed session queues nothing more. The close and failure notices are queued before the
    // session reaches that state.
    if (m_State == sessionFailed) return;
    // A client request on a session that is not open ends the session. Internal callers pass false
    // because they queue during opening, closing or failure.
    if (checkOpen && !IsOpenState(m_State)) {
        (void)SendFailureEventMSG(E_CTI_SESSION_NOT_OPEN);
        FailSession(E_CTI_SESSION_NOT_OPEN);
        return;
    }
    // The decoded message travels with the frame, so the application does not decode it again.
    frame->SetDecoded(std::move(decoded));
    {
        InputQueue& q = InputQueue::Get();
        LockGuard<CTILockObject> hold(q.lock, "SessionProtocol::QueueInputMessage");
        // Only the push is done under the queue lock. The host is notified after the lock is
        // released.
        q.queue.push_back(std::move(frame));
    }
    // The notice goes through the master's host, because the queue is shared by all sessions.
    if (SessionProtocol* m = Master()) m->Host().QueueApplicationMSG(-1);
    RestartIdleTimer();
}

std::unique_ptr<SessionMSG> SessionProtocol::DequeueInputMessage() {
    // Frames come out in arrival order across all sessions. Null means the queue is empty.
    InputQueue& q = InputQueue::Get();
    LockGuard<CTILockObject> hold(q.lock, "SessionProtocol::DequeueInputMessage");
    if (q.queue.empty()) {
        // The input event is reset while the queue lock is held. A push that follows must take the
        // lock after this, so its notice comes after the reset and is not lost.
        if (SessionProtocol* m = Master()) m->Host().ResetInputEvent();
        return nullptr;
    }
    std::unique_ptr<SessionMSG> msg = std::move(q.queue.front());
    q.queue.pop_front();
    return msg;
}

size_t SessionProtocol::InputQueueLength() {
    InputQueue& q = InputQueue::Get();
    LockGuard<CTILockObject> hold(q.lock, "SessionProtocol::InputQueueLength");
    return q.queue.size();
}

void SessionProtocol::PurgeApplicationMessage(uint32_t sessionID) {
    InputQueue& q = InputQueue::Get();
    // The trace mask is read once, before the lock is taken, not once per erased frame.
    const bool traced = EMSGetTraceMask() & tracebit::TR_PROC_4;
    LockGuard<CTILockObject> hold(q.lock, "SessionProtocol::PurgeApplicationMessage");
    std::erase_if(q.queue, [&](const std::unique_ptr<SessionMSG>& m) {
        // Only this session's frames are removed. Its CLOSE_REQ frames stay, so the close still
        // reaches the application.
        if (m->SessionID() != sessionID || m->GetType() == CLOSE_REQ) return false;
        if (traced)
            EMSTraceMessage("SessionProtocol::PurgeApplicationMessage for Session %d (%s)", static_cast<int>(sessionID),
                            MsgTypeName(static_cast<int32_t>(m->GetType())));
        return true;
    });
}

void SessionProtocol::ClearInputQueue() {
    InputQueue& q = InputQueue::Get();
    LockGuard<CTILockObject> hold(q.lock, "SessionProtocol::ClearInputQueue");
    // This drops queued frames of every session at once.
    q.queue.clear();
}

void SessionProtocol::HexDump(const uint8_t* bytes, int count) {
    // Dumping happens when the registry's DumpInvalidMessages is set, the process trace bit is on,
    // or this session traces input. Null or empty input writes nothing.
    const bool dump = (sm_Registry && sm_Registry->Dynamic(CTIRegistry::DumpInvalidMessages)) ||
                      (EMSGetTraceMask() & tracebit::TR_PROC_4) || (m_TraceFlags & sessiontrace::kInput);
    if (!dump || bytes == nullptr || count <= 0) return;
    // The log may be read by others than the client: its passwords never go there. A
    // version without a layout of its own is read in the newest one.
    std::vector<uint8_t> shown(bytes, bytes + count);
    // Example: a session at version 0 or 30 has its copy blanked using the version-24 layout. The
    // caller's bytes are never changed, only the copy.
    const uint32_t version = m_ClientVersion >= 1 && m_ClientVersion <= kNewestVersion ? m_ClientVersion : kNewestVersion;
    BaseMSG::BlankSecretFields(shown.data(), count, version);
    bytes = shown.data();
    std::string hex, chars;
    char cell[8];
    // Each line holds 16 bytes: up to 48 characters of "xx " cells, then the printable characters,
    // with any byte outside 0x20 to 0x7F shown as '.'. For example, 20 bytes give a full line and
    // a line of 4.
    for (int i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, "%02x ", bytes[i]);
        hex += cell;
        chars += bytes[i] >= 0x20 && bytes[i] <= 0x7F ? static_cast<char>(bytes[i]) : '.';
        if ((i + 1) % 16 == 0 || i + 1 == count) {
            char line[80];
            std::snprintf(line, sizeof line, "%-48.48s| %-16.16s", hex.c_str(), chars.c_str());
            EMSEvent1I1S(0x212E000E, 0, 0, static_cast<int32_t>(m_SessionID), line);
            hex.clear();
            chars.clear();
        }
    }
}
