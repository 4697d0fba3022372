// The console's views into the session layer: session and master dumps, the transport's
// debug switches, the per-session client trace and the capture of a session's traffic.
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "ctimsg/names.h"
#include "ctimsg/servicemask.h"
#include "nuvlib/ems.h"
#include "parlo/common/ctiregistry.h"
#include "parlo/session/capture.h"
#include "parlo/session/outfilter.h"
#include "parlo/session/session.h"
#include "platform/clock.h"

namespace {

// Input and output trace bits together; TraceClient sets exactly these when switching on and
// writes zero when switching off, so turning a trace off also clears any other trace bits the
// session had.
constexpr uint32_t kTraceOnFlags = sessiontrace::kInput | sessiontrace::kOutput;

const char* TrueFalse(bool value) { return value ? "True" : "False"; }

// Each call formats into a 256-byte buffer, and snprintf truncates anything longer, so very long
// client IDs or agent strings are cut short in the dump.
void AppendLine(std::string& text, const char* format, auto... args) {
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    text += line;
}

// The wall-clock time of a monotonic second, as "%X" local time.
std::string LocalTimeText(int64_t monotonicSeconds) {
    // The age of the stamp is measured on the monotonic clock and subtracted from the current
    // realtime second; for example, with monotonic now 5000, a stamp of 4940 and realtime
    // 1,000,000, the result is 999,940, sixty seconds ago.
    const int64_t now = plat::MonotonicNs() / 1000000000;
    const time_t wall = static_cast<time_t>(plat::RealtimeNs() / 1000000000 - (now - monotonicSeconds));
    struct tm local {};
    char text[64] = "";
    // If localtime_r fails the text stays empty, so the dump shows a blank time rather than
    // garbage.
    if (::localtime_r(&wall, &local) != nullptr) std::strftime(text, sizeof text, "%X", &local);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- dumps

void SessionProtocol::Dump(std::string& text) {
    // A non-master session dumps only itself while holding its own lock.
    if (!IsMaster()) {
        LockGuard<CTILockObject> hold(*m_SessionLock, "SessionProtocol::Dump");
        DumpSession(text);
        return;
    }
    // The master gathers its figures under the master lock, taking each session's lock inside it,
    // which is the same master-then-session order every other method here uses; the text is built
    // only after all locks are released.
    int outputQueued = 0;
    uint32_t nextSessionID = 0;
    {
        LockGuard<CTILockObject> master(*m_SessionLock, "SessionProtocol::Dump");
        nextSessionID = sm_NextSessionID;
        for (SessionProtocol* s : AllSessions()) {
            LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::Dump");
            // Queued, posted and ring entries of every session are summed into one output backlog
            // figure.
            outputQueued += static_cast<int>(s->QueueLength() + s->PostedLength() + s->RingCount());
        }
    }
    text += "\nSessionProtocol (MASTER):\n";
    AppendLine(text, "    m_State=%s   sm_SessionsNow=%d\n", SessionStateName(m_State), static_cast<int>(SessionsNow()));
    AppendLine(text, "    sm_SessionsNow=%d   sm_NextSessionID=%d\n", static_cast<int>(SessionsNow()),
               static_cast<int>(nextSessionID));
    AppendLine(text, "    sm_OutputQueuedNow=%d\n", outputQueued);
    AppendLine(text, "    m_GarbageCollectionList=%d\n", static_cast<int>(GarbageCount()));
    TransportProtocol::Dump(text);
}

// Callers hold this session's lock: Dump takes it directly and GetDumpData takes it after the
// master lock.
void SessionProtocol::DumpSession(std::string& text) {
    text += "\nSessionProtocol:\n";
    AppendLine(text, "    m_State=%s   sm_SessionsNow=%d\n", SessionStateName(m_State), static_cast<int>(SessionsNow()));
    AppendLine(text, "    m_ClientVersion=%d   m_IdleTimeout=%d   m_InvokeID=0x%x(%d)\n", static_cast<int>(m_ClientVersion),
               static_cast<int>(m_IdleTimeout), m_InvokeID, static_cast<int>(m_InvokeID));
    AppendLine(text, "    m_ServiceMask=0x%x   m_CallMSGMask=0x%x   m_AgentStateMask=0x%x\n", m_ServiceMask,
               m_CallMSGMask, m_AgentStateMask);
    AppendLine(text, "    m_PeripheralID=%d   m_ClientID=\"%s\"   m_ClientSignature=\"%s\"\n",
               static_cast<int>(m_PeripheralID), m_ClientID.c_str(), m_ClientSignature.c_str());
    AppendLine(text, "    m_AgentID=\"%s\"   m_AgentExtension=\"%s\"   m_AgentInstrumentID=\"%s\"\n", m_AgentID.c_str(),
               m_AgentExtension.c_str(), m_AgentInstrumentID.c_str());
    AppendLine(text, "    m_RegisteredCallVars=0x%x\n", static_cast<unsigned>(m_RegisteredCallVars));
    // A null list means the client registered for all ECC variables, whereas an empty list means
    // it registered for none.
    if (!m_RegisteredVariables) {
        text += "    m_RegisteredVariables: NULL (all ECC variables)\n";
    } else if (m_RegisteredVariables->empty()) {
        text += "    m_RegisteredVariables: NONE\n";
    } else {
        for (const RegisteredVariable& v : *m_RegisteredVariables)
            AppendLine(text, "    m_RegisteredVariable \"%s\" (ID:%d)\n", v.name.c_str(), static_cast<int>(v.id));
    }
    AppendLine(text, "    m_DeviceID=%s   m_WasOpened=%s   m_ApplicationCloseSent=%s\n", m_DeviceID.c_str(),
               TrueFalse(m_WasOpened), TrueFalse(m_ApplicationCloseSent));
    // m_LastHeardFrom holds a monotonic second, which LocalTimeText turns into local wall-clock
    // time.
    AppendLine(text, "    m_CloseStatus=%d(%s)   m_LastHeardFrom=%s\t\tm_SentSessionFailedMSG=%s\n",
               static_cast<int>(m_CloseStatus), StatusCodeName(static_cast<int32_t>(m_CloseStatus)),
               LocalTimeText(m_LastHeardFrom).c_str(), TrueFalse(m_SentSessionFailedMSG));
    TransportProtocol::Dump(text);
}

// Leaves text unchanged when there is no master or no session with this ID.
void SessionProtocol::GetDumpData(int32_t sessionID, std::string& text) {
    SessionProtocol* m = Master();
    if (m == nullptr) return;
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::GetDumpData");
    SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) return;
    LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::GetDumpData");
    s->DumpSession(text);
}

void SessionProtocol::DebugControl(std::string& text, int acceptToggle, int simSendError) {
    TransportProtocol::DebugControl(text, acceptToggle, simSendError);
}

// ---------------------------------------------------------------- client trace and capture

std::vector<int32_t> SessionProtocol::SessionIDsWithExtension(const char* extension, uint32_t excludedServices) {
    std::vector<int32_t> ids;
    SessionProtocol* m = Master();
    if (m == nullptr) return ids;
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::SessionIDsWithExtension");
    for (SessionProtocol* s : AllSessions()) {
        LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::SessionIDsWithExtension");
        // A session is skipped if its service mask shares any bit with excludedServices.
        if ((s->m_ServiceMask & excludedServices) != 0) continue;
        // A null extension matches every session; otherwise the agent extension must be equal as a
        // whole string.
        if (extension != nullptr && s->m_AgentExtension != extension) continue;
        ids.push_back(static_cast<int32_t>(s->m_SessionID));
    }
    return ids;
}

void SessionProtocol::TraceClient(int32_t sessionID, bool on) {
    SessionProtocol* m = Master();
    if (m == nullptr) return;
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::TraceClient");
    SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) return;
    LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::TraceClient");
    // Uses the same lock order as GetDumpData, so the flags change under both the master lock and
    // the session lock.
    s->SetTraceFlags(on ? kTraceOnFlags : 0);
}

void SessionProtocol::CaptureClient(int32_t sessionID, bool on) {
    SessionProtocol* m = Master();
    if (m == nullptr) return;
    LockGuard<CTILockObject> master(*m->m_SessionLock, "SessionProtocol::CaptureClient");
    SessionProtocol* s = FindSession(static_cast<uint32_t>(sessionID));
    if (s == nullptr) return;
    LockGuard<CTILockObject> hold(*s->m_SessionLock, "SessionProtocol::CaptureClient");
    // SwitchCapture therefore always runs with both the master lock and the session lock held.
    s->SwitchCapture(on);
}

std::string SessionProtocol::CapturePath(const std::string& clientID) {
    std::string name;
    // Turns the client ID into a single file name: a "..", a slash, a backslash, a control
    // character, DEL or a leading dot each become one underscore. For example, "../a/b" becomes
    // "__a_b".
    for (size_t i = 0; i < clientID.size(); ++i) {
        const auto c = static_cast<unsigned char>(clientID[i]);
        if (c == '.' && i + 1 < clientID.size() && clientID[i + 1] == '.') {
            name += '_';
            ++i;
        } else if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F || (c == '.' && i == 0)) {
            name += '_';
        } else {
            name += static_cast<char>(c);
        }
    }
    std::string path = std::string(kCaptureDirectory) + "/";
    // Four characters are kept free for ".cap". kMaxPath must be larger than the directory prefix
    // plus four, because otherwise this size_t subtraction would wrap.
    const size_t room = Capture::kMaxPath - path.size() - 4;
    if (name.size() > room) name.resize(room);
    // An empty client ID yields a file named just ".cap" inside the capture directory.
    return path + name + ".cap";
}

void SessionProtocol::SwitchCapture(bool on) {
    // The file name depends only on the client ID, so two sessions with the same ID would map to
    // the same file.
    const std::string path = CapturePath(m_ClientID);
    // A request to turn capture on while it is already running is only traced, and the file
    // already open is kept.
    if (m_Capture != nullptr) {
        if (on) {
            EMSTraceMessage("CTILink capture already active for session %d (%s), file %s", static_cast<int>(m_SessionID),
                            m_ClientID.c_str(), m_Capture->Path().c_str());
            return;
        }
        // The end stamps go out before the event says the file is complete.
        const std::string closed = m_Capture->Path();
        m_Capture.reset();
        // Recipients are recomputed after the capture object is gone, so nothing more is routed
        // into the closed file.
        RecipientsChanged();
        EMSEvent1I2S(0x212E0011, 0, 0, static_cast<int32_t>(m_SessionID), m_ClientID.c_str(), closed.c_str());
        return;
    }
    // A request to turn capture off when none is running does nothing.
    if (!on) return;
    std::error_code ignored;
    // Any older file at this path is deleted first, with errors ignored, so each capture starts
    // with a fresh file.
    std::filesystem::remove(path, ignored);
    // Without a registry the size limit passed to Capture is zero.
    const uint32_t maxBytes = sm_Registry != nullptr ? sm_Registry->Config().CaptureFileMaxBytes : 0;
    m_Capture.reset(new (std::nothrow) Capture(".", path.c_str(), maxBytes));
    if (m_Capture == nullptr) NUV_ALLOC_FAILED(sizeof(Capture));
    // Recipients are recomputed once the new capture exists, so traffic can start reaching
    // CaptureFrame.
    RecipientsChanged();
    EMSEvent1I2S(0x212E0010, 0, 0, static_cast<int32_t>(m_SessionID), m_ClientID.c_str(), path.c_str());
}

void SessionProtocol::CaptureFrame(const uint8_t* bytes, uint32_t length) {
    // Frames are dropped silently when this session has no capture running.
    if (m_Capture != nullptr) m_Capture->WriteMessage(bytes, length);
}
