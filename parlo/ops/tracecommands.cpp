/*
 * Implements the console's trace and client selection commands, each registered with
 * PARLO_REGISTER_COMMAND. trace and list_trace get a registry browser from TraceRegistry, either
 * the session's own or a temporary one on the EMS key, and they get the keyword names and bit
 * numbers from the application. trace turns on or off the bits of the keywords its wildcard
 * selects in EMSUserData. list_trace prints each keyword's state and the EMS trace mask.
 * client_trace and client_capture share SelectionCommand, which turns their switches into one
 * Server selection action and passes it to a Server member under the monitor lock.
 */
#include "parlo/ops/tracecommands.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "nuvlib/command.h"
#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "nuvlib/tracemeter.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/common/svrtrace.h"
#include "parlo/ops/monitorprint.h"
#include "parlo/ops/monitorsession.h"
#include "parlo/ops/registryaccess.h"
#include "parlo/server/server.h"

namespace {

// The registry browser a trace command works with: its session's, or, for a command that
// runs without a session, one of its own on the process's EMS key.
class TraceRegistry {
public:
    // Without a session, the browser is built from the registry base after its first backslash
    // ("ZUR\parlo" gives "parlo"), and a base without a backslash is used whole. With neither a
    // session nor a server, Get stays null and the commands print the not-found error.
    explicit TraceRegistry(MonitorSession* session) {
        if (session != nullptr) {
            m_Browser = &session->Registry();
            return;
        }
        Server* server = Server::sm_Server;
        if (server == nullptr) return;
        const std::string& base = server->GetRegistryBase();
        const size_t slash = base.find('\\');
        m_Own = std::make_unique<RegistryAccess>(
            slash == std::string::npos ? base : base.substr(slash + 1), server->GetProcessName());
        (void)m_Own->ChangeDirectory("%ems%");
        m_Browser = m_Own.get();
    }
    RegistryAccess* Get() const { return m_Browser; }

private:
    // Set only when there is no session; the browser and its open key end with the TraceRegistry
    // when Execute returns.
    std::unique_ptr<RegistryAccess> m_Own;
    RegistryAccess* m_Browser = nullptr;
};

void PrintNoRegistry(MonitorSession* session) {
    MonitorPrint(session, "Error:  RegistryAccess object not found.", false);
}

// The trace keywords and their bits; none before the application exists.
void TraceKeywords(std::vector<std::string>& names, std::vector<int>& bits) {
    // names[i] and bits[i] describe the same keyword; both stay empty until the server has an
    // application.
    Server* server = Server::sm_Server;
    if (server != nullptr && server->GetApplication() != nullptr)
        CTIApplication::GetTraceKeywords(names, bits);
}

class TracedCommand : public Command {
protected:
    // True only when /trace was given with a true value; an unset switch counts as off.
    bool Trace() const { return m_Trace.IsSet() && m_Trace.GetValue(); }
    void Print(const std::string& text) const { MonitorPrint(GetMonitorSession(), text, Trace()); }
    ArgBOOL m_Trace;
};

// ------------------------------------------------------------------ trace

class SetTrace : public TracedCommand {
    PARLO_COMMAND_CLASS()
    SetTrace() { m_Wildcard.SetRequired(); }
    void DefineArgs() override {
        AddArg("TraceWildcard", &m_Wildcard);
        AddSwitch(nullptr, "on", &m_On);
        AddSwitch(nullptr, "off", &m_Off);
        AddSwitch(nullptr, "trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        TraceRegistry registry(GetMonitorSession());
        RegistryAccess* browser = registry.Get();
        if (browser == nullptr) {
            PrintNoRegistry(GetMonitorSession());
            return;
        }
        // The default is on. When /on is given, it decides alone even if /off is also given;
        // otherwise /off inverts its value, so a plain "/off" turns the bits off.
        bool on = true;
        if (m_On.IsSet())
            on = m_On.GetValue();
        else if (m_Off.IsSet())
            on = !m_Off.GetValue();

        std::vector<std::string> names;
        std::vector<int> bits;
        TraceKeywords(names, bits);
        std::vector<int> selected;
        // An empty wildcard selects every keyword. When nothing matches, selected is empty and
        // UpdateEMSUserData still rewrites the value, trimming its trailing zero bytes.
        for (size_t i = 0; i < names.size(); ++i)
            if (MatchTraceKeyword(names[i], m_Wildcard.GetValue())) selected.push_back(bits[i]);

        // Back to the browser's own key afterwards, whatever the operator left it on.
        const std::string previous = "\\" + browser->CurrentPath();
        if (!browser->ChangeDirectory("%ems%")) {
            Print("Error: Unable to change to EMS registry directory.\n");
            return;
        }
        // Any nonzero result prints the same single error line: a store error, no open key or a
        // value that is not binary.
        if (browser->UpdateEMSUserData("EMSUserData", selected.data(),
                                       static_cast<int>(selected.size()), on) != 0)
            Print("Error: Unable to update EMSUserData.\n");
        (void)browser->ChangeDirectory(previous);
    }
    ArgString m_Wildcard;
    ArgBOOL m_On;
    ArgBOOL m_Off;
};
PARLO_REGISTER_COMMAND(SetTrace, "trace", "trace", "Set or reset server trace bits.");

// ------------------------------------------------------------------ list_trace

class ListTrace : public TracedCommand {
    PARLO_COMMAND_CLASS()
    void DefineArgs() override {
        AddSwitch(nullptr, "trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        TraceRegistry registry(GetMonitorSession());
        if (registry.Get() == nullptr) {
            PrintNoRegistry(GetMonitorSession());
            return;
        }
        std::vector<std::string> names;
        std::vector<int> bits;
        TraceKeywords(names, bits);
        // Keywords are listed in the order the application returns them, with On or Off as
        // SVRTraceON reports the bit right now.
        std::string text =
            "    Trace Bit Name                    Bit#    Status\n"
            "------------------------------------------------------\n";
        for (size_t i = 0; i < names.size(); ++i) {
            char line[256];
            (void)std::snprintf(line, sizeof line, "%-36s  %-6d  %-6s\n", names[i].c_str(),
                                bits[i], SVRTraceON(static_cast<uint32_t>(bits[i])) ? "On" : "Off");
            text += line;
        }
        Print(text);

        // Only the low eight bits of the mask get names: 0x0005 prints "TraceMask=0x0005
        // (TR_PROC_1+TR_PROC_3)", and a mask with none of them set prints the hex value alone.
        const uint32_t mask = EMSGetTraceMask();
        char piece[64];
        (void)std::snprintf(piece, sizeof piece, "\nTraceMask=0x%04X", static_cast<unsigned>(mask));
        std::string second = piece;
        bool named = false;
        for (int n = 1; n <= 8; ++n) {
            if ((mask & (1u << (n - 1))) == 0) continue;
            second += named ? "+" : " (";
            named = true;
            (void)std::snprintf(piece, sizeof piece, "TR_PROC_%d", n);
            second += piece;
        }
        second += named ? ")\n" : "\n";
        Print(second);
    }
};
PARLO_REGISTER_COMMAND(ListTrace, "list_trace", "ltrace", "List current server trace bit settings.");

// ------------------------------------------------------------------ client_trace, client_capture

// The switches and action of both selection commands; they differ in the list.
class SelectionCommand : public TracedCommand {
protected:
    // -1 is the peripheral id passed to the server when /periph is not given.
    SelectionCommand() { m_PeripheralID.SetDefault(-1); }
    void DefineArgs() override {
        AddSwitch(nullptr, "all", &m_All);
        AddSwitch(nullptr, "next", &m_Next);
        AddSwitch(nullptr, "clear", &m_Clear);
        AddSwitch("Extension", "ext", &m_Extension);
        AddSwitch("PeripheralID", "periph", &m_PeripheralID);
        AddSwitch(nullptr, "trace", &m_Trace);
        Command::DefineArgs();
    }
    // operation is a Server member taking the action, the peripheral id, the extension and an
    // output text. The first switch set in the order /all, /next, /clear, /ext picks the action,
    // so "/next /clear" gives SelectNext; with none of them set, the list is shown.
    void Run(void (Server::*operation)(int, int32_t, const char*, std::string&)) {
        Server* server = Server::sm_Server;
        if (server == nullptr) return;
        // Each switch counts in either form.
        const int action = m_All.IsSet()         ? Server::SelectAll
                           : m_Next.IsSet()      ? Server::SelectNext
                           : m_Clear.IsSet()     ? Server::SelectRemove
                           : m_Extension.IsSet() ? Server::SelectExtension
                                                 : Server::SelectShow;
        // The pointer reads from m_Extension, which outlives the call, and is null unless /ext was
        // given.
        const char* extension = m_Extension.IsSet() ? m_Extension.GetValue().c_str() : nullptr;
        std::string text;
        {
            // The monitor lock, tagged with the command's name, covers only the server call; the
            // text is printed after the lock is released.
            LockGuard<CTILockObject> hold(server->MonitorLock(), GetName());
            (server->*operation)(action, m_PeripheralID.GetValue(), extension, text);
        }
        // An empty print would end the command's output early.
        if (!text.empty()) Print(text);
    }
    ArgBOOL m_All;
    ArgBOOL m_Next;
    ArgBOOL m_Clear;
    ArgString m_Extension;
    ArgNumber m_PeripheralID;
};

class ClientTrace : public SelectionCommand {
    PARLO_COMMAND_CLASS()
    void Execute() override { Run(&Server::SetClientTrace); }
};
PARLO_REGISTER_COMMAND(ClientTrace, "client_trace", "ctrace", "Server tracing of client activity.");

class ClientCapture : public SelectionCommand {
    PARLO_COMMAND_CLASS()
    void Execute() override { Run(&Server::SetClientCapture); }
};
PARLO_REGISTER_COMMAND(ClientCapture, "client_capture", "capture", "Server capture of client messages.");

}  // namespace

bool MatchTraceKeyword(const std::string& keyword, const std::string& pattern) {
    // The pattern must match the whole keyword, and only a kMatchTrue result from WildMatch
    // counts.
    if (pattern.empty()) return true;
    return WildMatch(keyword.c_str(), pattern.c_str()) == kMatchTrue;
}

void TraceCommandsAnchor() {}
