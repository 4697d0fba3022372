// The server's console services: the server dump, the debug switches, the default tracing
// and the two selection lists of client sessions (client trace and client capture).
#include <cstdio>
#include <string>

#include "ctimsg/servicemask.h"
#include "nuvlib/datetime.h"
#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "nuvlib/regvalue.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/svrtrace.h"
#include "parlo/opclink/mdsio.h"
#include "parlo/server/server.h"
#include "parlo/session/session.h"
#include "platform/registry.h"

namespace {

// Formats into a 256-byte buffer, so snprintf cuts a longer line at 255 characters instead of
// writing past the buffer; the result is always appended.
void AppendLine(std::string& text, const char* format, auto... args) {
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    text += line;
}

// The key under which EMS keeps this process's settings (it watches the key for changes).
std::string EMSProcessKeyPath(const std::string& registryBase, const std::string& processName) {
    // Built from the server's registry base and process name, so SetDefaultTrace writes only this
    // process's EMS settings.
    return "SOFTWARE\\Quenlo Systems, Inc.\\" + registryBase + "\\EMS\\CurrentVersion\\Library\\Processes\\" +
           processName;
}

// The rules a selection entry uses to match a session: ALL matches every session, and a plain NEXT
// matches any session. Any other entry needs the exact extension text and either its peripheral -1
// or an equal PeripheralID. For example, an entry for extension "100" with peripheral -1 matches
// "100" on any peripheral, but not "1000".
bool Matches(const Server::ClientSelection& entry, int32_t peripheralID, const char* extension) {
    if (entry.type == Server::SelectAll) return true;
    // A plain NEXT takes the next session whatever its extension; a NEXT for an extension
    // waits for a session of that extension (selecting another would capture or trace a
    // client nobody asked for).
    if (entry.type == Server::SelectNext && entry.peripheralID == -1 && entry.extension.empty()) return true;
    return entry.extension == extension && (entry.peripheralID == -1 || entry.peripheralID == peripheralID);
}

}  // namespace

// Reads the command-line values without a lock; they are only written before Init.
std::string Server::DumpServer() {
    std::string text;
    text.reserve(1024);
    text += "Server:\n";
    AppendLine(text, "    ProcessName=%s ShutdownType=%d Duplex=%d Side=%d\n", m_ProcessName.c_str(), m_ShutdownType,
               m_Duplex.load(), m_Side);
    AppendLine(text, "    DorvatBaseDir=%s RegistryBase=%s DMPSystemID=%d\n", m_RootDirectory.c_str(),
               m_RegistryBase.c_str(), m_DMPSystemID);
    AppendLine(text, "    MDSConnections=%d MDSCTIHandle=%d MDSOPCHandle=%d OPCHeartBeatTime=%d\n", m_MDSConnections,
               static_cast<int>(MDSIO::GetClientHandle()), static_cast<int>(MDSIO::GetOPCHandle()), m_OPCHeartBeatTime);
    char when[kDateTimeTextSize];
    AppendLine(text, "    State=%s StateInitTime=%s CTILinkRestarts=%d\n", GetStateName(GetState()),
               FormatFileTimeText(GetStateChangeTime(), when, sizeof when, true), m_CTILinkRestarts);
    // The counter is masked to its low 24 bits, the part that GetUniqueID ORs with the prefix.
    AppendLine(text, "    UniqueIDPrefix=0x%x UniqueIDCounter=%d\n", GetUniqueIDPrefix(),
               static_cast<int>(m_UniqueIDCounter.load() & 0xFFFFFF));
    // The application's dump comes last and is skipped when there is no application.
    if (CTIApplication* application = GetApplication()) application->Dump(text);
    return text;
}

std::string Server::DebugControl(int accept, int simSendError, int heartbeats, int callState, int verbose,
                                 int defaultTrace) {
    std::string text;
    text.reserve(1024);
    // Any value other than -1 toggles the setting, so 0 and 1 act the same. For example, when
    // heartbeats are on and `heartbeats` is 0, they are turned off.
    if (heartbeats != -1) m_OPCHeartBeatsEnabled = m_OPCHeartBeatsEnabled.load() ? 0 : 1;
    AppendLine(text, "\nDebugControl: OPCHeartbeats=%s ", m_OPCHeartBeatsEnabled.load() ? "on" : "off");
    if (verbose != -1) {
        // Only -1 means "leave alone"; other negative values are clamped, so verbose -3 sets level
        // 0.
        m_VerboseLevel = verbose < 0 ? 0 : verbose;
        AppendLine(text, "Verbose=%d ", m_VerboseLevel.load());
    }
    if (CTIApplication* application = GetApplication()) application->DebugControl(text, accept, simSendError, callState);
    if (defaultTrace == -1) {
        // Reports ON only when the current mask equals the default bits exactly; otherwise it adds
        // nothing.
        if (EMSGetTraceMask() == tracebit::kDefault) text += " Default_Tracing=ON";
    } else {
        (void)SetDefaultTrace(defaultTrace == 1);
        AppendLine(text, " Default tracing turned %s", defaultTrace == 1 ? "ON" : "OFF");
    }
    text += "\n";
    return text;
}

// Returns 1 only when the key cannot be opened; the results of the two writes and of the close are
// ignored, so an opened key always gives 0.
int Server::SetDefaultTrace(bool on) {
    plat::RegKey key = nullptr;
    const std::string path = EMSProcessKeyPath(m_RegistryBase, m_ProcessName);
    const uint32_t rc = plat::RegOpenKey(plat::RegRoot(), path.c_str(), &key);
    if (rc != 0) {
        EMSTraceMessage("%s - Error %d on RegOpenKeyEx", "Server::SetDefaultTrace", static_cast<int>(rc));
        return 1;
    }
    (void)RegSetDWORD(key, "EMSTraceMask", on ? uint32_t{tracebit::kDefault} : 0u);
    const uint8_t noTraceBits = 0;
    (void)RegSetBinary(key, "EMSUserData", &noTraceBits, 1);
    (void)plat::RegCloseKey(key);
    return 0;
}

// ---- the selection lists ----

void Server::SetClientTrace(int op, int32_t peripheralID, const char* extension, std::string& text) {
    SetClientSelection(SelectionKind::Trace, op, peripheralID, extension, text);
}

void Server::SetClientCapture(int op, int32_t peripheralID, const char* extension, std::string& text) {
    SetClientSelection(SelectionKind::Capture, op, peripheralID, extension, text);
}

bool Server::IsTraceClient(int32_t peripheralID, const char* extension) {
    return IsSelectedClient(SelectionKind::Trace, peripheralID, extension);
}

bool Server::IsCaptureClient(int32_t peripheralID, const char* extension) {
    return IsSelectedClient(SelectionKind::Capture, peripheralID, extension);
}

bool Server::IsSelectedClient(SelectionKind kind, int32_t peripheralID, const char* extension) {
    // A null extension is treated as the empty text, so it only matches entries without an
    // extension, or ALL and a plain NEXT.
    const char* ext = extension != nullptr ? extension : "";
    LockGuard<CTILockObject> monitor(*m_MonitorLock, "Server::IsSelectedClient");
    std::vector<ClientSelection>& list = kind == SelectionKind::Trace ? m_TraceList : m_CaptureList;
    // The list order decides: the first matching entry wins. An ALL kept at the front therefore
    // answers before any NEXT can be used up.
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!Matches(*it, peripheralID, ext)) continue;
        // Only a NEXT entry is consumed. The loop returns right after the erase, so the
        // invalidated iterator is never used again.
        if (it->type == SelectNext) list.erase(it);
        return true;
    }
    return false;
}

void Server::SetClientSelection(SelectionKind kind, int op, int32_t peripheralID, const char* extension,
                                std::string& text) {
    const bool trace = kind == SelectionKind::Trace;
    const std::string ext = extension != nullptr ? extension : "";
    // A session opened with the DEBUG bit is captured from its open on: the lists leave its
    // capture alone. Tracing has no such exception.
    const uint32_t excluded = trace ? 0 : servicemask::DEBUG;
    // Takes the server lock while "Monitor" is already held, keeping the lock order "Monitor",
    // then the server lock. Sessions are chosen by extension alone, not by peripheral.
    auto switchSessions = [&](const char* sessionsOf, bool on) {
        LockGuard<CTILockObject> server(*m_ServerLock, "Server::SetClientSelection");
        for (int32_t id : SessionProtocol::SessionIDsWithExtension(sessionsOf, excluded)) {
            if (trace)
                SessionProtocol::TraceClient(id, on);
            else
                SessionProtocol::CaptureClient(id, on);
        }
    };
    LockGuard<CTILockObject> monitor(*m_MonitorLock, "Server::SetClientSelection");
    std::vector<ClientSelection>& list = trace ? m_TraceList : m_CaptureList;
    switch (op) {
        case SelectShow:
            // An empty list leaves `text` unchanged.
            if (list.empty()) return;
            text += "Extension  Peripheral\n";
            for (const ClientSelection& e : list) {
                if (e.type == SelectAll) {
                    text += "  ALL\n";
                } else if (e.type == SelectNext && e.extension.empty()) {
                    text += "  NEXT\n";
                } else {
                    // The '+' marks a NEXT that is tied to an extension. The trace and capture
                    // formats differ only in the column spacing.
                    AppendLine(text, trace ? "%c %7s     %d\n" : "%c %7s    %d\n", e.type == SelectNext ? '+' : ' ',
                               e.extension.c_str(), static_cast<int>(e.peripheralID));
                }
            }
            return;
        case SelectAll:
            // ALL is inserted only when the front is not ALL already, so a repeated ALL adds
            // nothing. For example, ["100"] becomes [ALL, "100"]. No sessions are switched here.
            if (list.empty() || list.front().type != SelectAll) list.insert(list.begin(), {SelectAll, -1, ""});
            return;
        case SelectNext:
        case SelectExtension: {
            // A plain NEXT goes right after a leading ALL, or at the front, and is not doubled
            // when a plain NEXT already sits there.
            if (op == SelectNext && ext.empty()) {
                const bool leadingAll = !list.empty() && list.front().type == SelectAll;
                const size_t at = leadingAll ? 1 : 0;
                if (list.size() > at && list[at].type == SelectNext) return;
                list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), {SelectNext, -1, ""});
                return;
            }
            // An existing entry that covers this extension and peripheral is retyped to `op`
            // instead of being duplicated, and no sessions are switched. For example, an entry for
            // extension "200" followed by a NEXT for "200" turns that entry into a NEXT.
            for (ClientSelection& e : list) {
                if (e.extension == ext && (e.peripheralID == -1 || e.peripheralID == peripheralID) &&
                    e.type != SelectAll) {
                    e.type = op;
                    return;
                }
            }
            // A new entry keeps the given peripheral, but every open session with the extension is
            // switched on.
            list.push_back({op, peripheralID, ext});
            switchSessions(ext.c_str(), true);
            return;
        }
        case SelectRemove:
            // An empty extension clears the whole list, ALL included, and switches every session
            // off.
            if (ext.empty()) {
                list.clear();
                switchSessions(nullptr, false);
                return;
            }
            // Walks backward so that erasing an entry does not skip the one after it. Each
            // matching entry switches the extension's sessions off again.
            for (size_t i = list.size(); i-- > 0;) {
                const ClientSelection& e = list[i];
                if (e.type == SelectAll || e.extension != ext ||
                    (e.peripheralID != -1 && e.peripheralID != peripheralID))
                    continue;
                switchSessions(ext.c_str(), false);
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            }
            return;
        default: return;
    }
}
