/*
 * Registers six console commands that act on the running server: setting it idle, exiting the
 * process, ending one client session, broadcasting text to clients, dropping a tracked call and
 * changing debug settings. Each gets the server from CurrentServer and returns at once without
 * one, except server_exit, which exits either way. Client records, the broadcast and the debug
 * settings are handled while the server lock is held through LockGuard; terminate_call holds the
 * call table's lock instead. Replies are formatted after the lock's scope closes and go out
 * through ConsoleCommand::Print.
 */
#include "parlo/ops/controlcommands.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "ctimsg/statuscodes.h"
#include "nuvlib/command.h"
#include "nuvlib/ems.h"
#include "nuvlib/lockguard.h"
#include "parlo/app/clientcb.h"
#include "parlo/common/importmetrics.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/ops/consolecommand.h"
#include "parlo/server/serveraccess.h"

namespace {

// 1 / 0 for a flag switch given in its plain / negated form, -1 when not given.
int SwitchValue(const ArgBOOL& arg) {
    // Example: "/accept" gives 1, "/noaccept" 0 and no accept switch -1; debug_control passes
    // these three states on unchanged.
    if (!arg.IsSet()) return -1;
    return arg.GetValue() ? 1 : 0;
}

// ------------------------------------------------------------------ set_idle

class SetIdle : public Command {
    PARLO_COMMAND_CLASS()
    void DefineArgs() override {
        // Derived from Command, not ConsoleCommand: set_idle has no /trace switch and prints
        // nothing.
        AddSwitch(nullptr, "sideA", &m_SideA);
        Command::DefineArgs();
    }
    void Execute() override {
        Server* server = CurrentServer();
        if (server == nullptr) return;
        // Side 1 when the switch is absent or given plain, 0 only for its negated form.
        const uint32_t side = m_SideA.IsSet() ? (m_SideA.GetValue() ? 1u : 0u) : 1u;
        // The PG time is cut to 32 bits; the built body goes to ProcessCTISetIdleReq as bytes and
        // length, tagged with this server's number.
        const auto request = Server::IdleRequestBody(side, 1, 0, static_cast<uint32_t>(server->GetPGTime()));
        server->ProcessCTISetIdleReq(request.data(), request.size(),
                                     static_cast<uint32_t>(server->GetServerNumber()));
    }
    ArgBOOL m_SideA;
};
PARLO_REGISTER_COMMAND(SetIdle, "set_idle", "idle", "Set the Parlo to Idle.");

// ------------------------------------------------------------------ server_exit

class ExitServer : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
    void DefineArgs() override {
        AddTraceSwitch();
        AddSwitch(nullptr, "shutdown", &m_Shutdown);
        Command::DefineArgs();
    }
    void Execute() override {
        EMSTraceMessage("Monitor request to exit process.");
        // Import metrics are reset before anything can end the process.
        ImportMetrics::Instance().reset();
        // IsSet counts the switch in either form; without a server no shutdown is asked for, yet
        // the exit below still happens.
        if (m_Shutdown.IsSet() && CurrentServer() != nullptr) {
            EMSTraceMessage("Service requested to shutdown");
            CurrentServer()->Shutdown();
        }
        EMSExitProcess(EMS_EXIT_CONSOLE);
    }
    ArgBOOL m_Shutdown;
};
PARLO_REGISTER_COMMAND(ExitServer, "server_exit", "exit_server", "Cause server process to exit.");

// ------------------------------------------------------------------ kill_client

class KillClient : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
    KillClient() { m_SessionID.SetRequired(); }
    void DefineArgs() override {
        AddArg("SessionID", &m_SessionID);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        Server* server = CurrentServer();
        if (server == nullptr) return;
        const int32_t sessionID = m_SessionID.GetValue();
        bool found = false;
        {
            // The client record lives under the server lock.
            LockGuard<CTILockObject> hold(server->ServerLock(), "KillClient::Execute");
            // found records only that the record existed; the result of KillClientSession is not
            // used for the reply.
            if (ClientCB* record = ClientCB::Find(sessionID)) {
                found = true;
                (void)KillClientSession(record, E_CTI_CLIENT_DISCONNECTED);
            }
        }
        // The reply is formatted after the server lock is released.
        char text[256];
        (void)std::snprintf(text, sizeof text,
                            found ? "Client SessionID %d terminated.\n"
                                  : "Unknown Client SessionID %d specified.\n",
                            static_cast<int>(sessionID));
        Print(text);
    }
    ArgNumber m_SessionID;
};
PARLO_REGISTER_COMMAND(KillClient, "kill_client", "kill",
                       "Terminate the specified client session connection.");

// ------------------------------------------------------------------ send_message

class SendText : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
    SendText() { m_Text.SetRequired(); }
    void DefineArgs() override {
        AddArg("\"\"Message Text\"\"", &m_Text);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        Server* server = CurrentServer();
        if (server == nullptr) return;
        LockGuard<CTILockObject> hold(server->ServerLock(), "SendText::Execute");
        server->SendTextToClients(m_Text.GetValue().c_str());
    }
    ArgString m_Text;
};
PARLO_REGISTER_COMMAND(SendText, "send_message", "send", "Broadcast text message to all CTI clients.");

// ------------------------------------------------------------------ terminate_call

class TerminateCall : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
    TerminateCall() {
        m_CallID.SetRequired();
        // Without /periph the peripheral is -1, which the cast below turns into 0xFFFFFFFF.
        m_PeripheralID.SetDefault(-1);
    }
    void DefineArgs() override {
        AddArg("CallID", &m_CallID);
        AddSwitch("PeripheralID", "periph", &m_PeripheralID);
        AddSwitch("ConnectionDeviceID", "device", &m_DeviceID);
        AddSwitch("ConnectionIDType", "type", &m_Type);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        char text[256];
        // The type is matched ignoring case: "d" or "D" gives 1, "s" or "S" gives 0; anything else
        // prints the error and returns before any lock is taken.
        if (m_Type.IsSet()) {
            const std::string& type = m_Type.GetValue();
            if (strcasecmp(type.c_str(), "d") == 0) {
                m_DeviceIDType = 1;
            } else if (strcasecmp(type.c_str(), "s") == 0) {
                m_DeviceIDType = 0;
            } else {
                (void)std::snprintf(text, sizeof text,
                                    "Invalid ConnectionIDType \"%s\" specified (must be \"s\" or "
                                    "\"d\").\n",
                                    type.c_str());
                Print(text);
                return;
            }
        } else {
            // No /type: the search starts with type 0 and may retry with 1 below.
            m_DeviceIDType = 0;
        }

        const uint32_t peripheralID = static_cast<uint32_t>(m_PeripheralID.GetValue());
        const uint32_t callID = static_cast<uint32_t>(m_CallID.GetValue());
        const char* deviceID = m_DeviceID.GetValue().c_str();
        char description[128];
        bool found = false;
        {
            // The call table's own lock, not the server lock, covers the search, the description
            // and the removal.
            LockGuard<LockObject> hold(Call::GetCallLock(), "TerminateCall::Execute");
            Call* call = Call::FindCall(peripheralID, callID, m_DeviceIDType, deviceID, 0);
            // Only when /type was not given: a miss as 's' retries as 'd', so "terminate_call 42"
            // finds call 42 under either type, the 's' one first.
            if (call == nullptr && !m_Type.IsSet()) {
                m_DeviceIDType = 1;
                call = Call::FindCall(peripheralID, callID, m_DeviceIDType, deviceID, 0);
            }
            if (call != nullptr) {
                found = true;
                // The description is written while the call still exists, because the removal
                // below may free it; the reply uses this copy after the lock is gone. Example:
                // "active call 42.1001(s) on peripheral 5000"; a type other than 0 or 1 shows as
                // '?'.
                const uint16_t type = call->GetCallConnectionDeviceIDType();
                (void)std::snprintf(description, sizeof description,
                                    "%s call %d.%s(%c) on peripheral %d",
                                    call->IsActive() ? "active" : "inactive",
                                    static_cast<int>(call->m_CallID),
                                    call->GetCallConnectionDeviceID().c_str(),
                                    type == 0 ? 's' : type == 1 ? 'd' : '?',
                                    static_cast<int>(call->m_PeripheralID));
                EMSTraceMessage("*** TERMINATING %s by procmon command ***", description);
                // The state is traced before the call is dropped, so the trace shows what was
                // removed.
                call->TraceCallState();
                // Non-private calls go back through Call::Free; a private call is removed by the
                // agent that holds it.
                if (!call->IsPrivate()) {
                    Call::Free(call, true);
                } else if (Agent* agent = call->PrivateCallAgent()) {
                    agent->RemovePrivateCall(call, true);
                }
                // A private call without its agent stays where it is.
            }
        }
        if (found) {
            (void)std::snprintf(text, sizeof text, "Terminated %s.\n", description);
        } else {
            (void)std::snprintf(text, sizeof text, "Unknown CallID %d specified.\n",
                                static_cast<int>(m_CallID.GetValue()));
        }
        Print(text);
    }
    ArgNumber m_CallID;
    ArgNumber m_PeripheralID;
    ArgString m_DeviceID;
    ArgString m_Type;
    // -2 only until Execute sets it; every path that reaches the search first sets it to 0 or 1.
    int32_t m_DeviceIDType = -2;
};
PARLO_REGISTER_COMMAND(TerminateCall, "terminate_call", "terminate",
                       "Terminate tracking of a specified call.");

// ------------------------------------------------------------------ debug_control

class DebugControl : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
    DebugControl() {
        // Numeric switches left out reach Server::DebugControl as -1, the same as the flag
        // switches through SwitchValue.
        m_SimSendError.SetDefault(-1);
        m_Verbose.SetDefault(-1);
    }
    void DefineArgs() override {
        AddSwitch(nullptr, "on", &m_On);
        AddSwitch(nullptr, "off", &m_Off);
        AddSwitch(nullptr, "accept", &m_Accept);
        AddSwitch("SendCounter", "simSendError", &m_SimSendError);
        AddSwitch(nullptr, "heartbeat", &m_Heartbeat);
        AddSwitch(nullptr, "callstate", &m_CallState);
        AddTraceSwitch();
        AddSwitch("Level", "verbose", &m_Verbose);
        Command::DefineArgs();
    }
    void Execute() override {
        Server* server = CurrentServer();
        if (server == nullptr) return;
        // "/on" in either form switches default tracing on: only its presence counts.
        const int defaultTrace = m_On.IsSet() ? 1 : m_Off.IsSet() ? 0 : -1;
        std::string text;
        {
            LockGuard<CTILockObject> hold(server->ServerLock(), "DebugControl::Execute");
            // All settings change and the reply text is built within one hold of the server lock;
            // the text is printed after the lock is released.
            text = server->DebugControl(SwitchValue(m_Accept), m_SimSendError.GetValue(),
                                        SwitchValue(m_Heartbeat), SwitchValue(m_CallState),
                                        m_Verbose.GetValue(), defaultTrace);
        }
        Print(text);
    }
    ArgBOOL m_On;
    ArgBOOL m_Off;
    ArgBOOL m_Accept;
    ArgNumber m_SimSendError;
    ArgBOOL m_Heartbeat;
    ArgBOOL m_CallState;
    ArgNumber m_Verbose;
};
PARLO_REGISTER_COMMAND(DebugControl, "debug_control", "debug", "Control internal server debug settings.");

}  // namespace

// Does nothing; referring to it keeps this file's command registrations in a link, as
// ConfigListCommandsAnchor does for the listings.
void ControlCommandsAnchor() {}
