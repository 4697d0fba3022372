// Each dump builds its text under the lock that keeps the object alive and prints it after
// the release; dump_call collects every matching call's text under one hold of "CallLock".
#include "parlo/ops/dumpcommands.h"

#include <string>
#include <vector>

#include "nuvlib/command.h"
#include "nuvlib/lock.h"
#include "parlo/app/clientcb.h"
#include "parlo/model/agent.h"
#include "parlo/model/agentdeskconfig.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/mrdomain.h"
#include "parlo/ops/commandoutput.h"
#include "parlo/ops/serverlocks.h"
#include "parlo/server/server.h"
#include "parlo/server/threadmgr.h"

void DumpCommandsAnchor() {}

// The command classes keep the names of their registrations; the namespace keeps them
// apart from the server's own types of the same names.
namespace monitorcmd {

class DumpAgent : public Command {
    PARLO_COMMAND_CLASS()
public:
    DumpAgent() {
        m_AgentID.SetRequired();
        m_PeripheralID.SetDefault(-1);
    }
    void DefineArgs() override {
        AddArg("AgentID", &m_AgentID);
        AddSwitch("PeripheralID", "/periph", &m_PeripheralID);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        std::string text;
        {
            model::ServerLockGuard hold(model::ServerLock());
            Agent* agent = Agent::FindAgentByAgentID(m_PeripheralID.GetValue(), m_AgentID.GetValue().c_str(), false);
            text = agent != nullptr ? agent->GetDumpString()
                                    : CommandText("Unknown AgentID %s specified.\n", m_AgentID.GetValue().c_str());
        }
        out.Print(text, m_Trace.GetValue());
    }

private:
    ArgString m_AgentID;
    ArgNumber m_PeripheralID;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(DumpAgent, "dump_agent", "dagent", "Dump contents of a specified agent.");

class DumpCall : public Command {
    PARLO_COMMAND_CLASS()
public:
    DumpCall() {
        m_CallID.SetRequired();
        m_PeripheralID.SetDefault(-1);
    }
    void DefineArgs() override {
        AddArg("CallID", &m_CallID);
        AddSwitch("PeripheralID", "/periph", &m_PeripheralID);
        AddSwitch("ConnectionDeviceID", "/device", &m_DeviceID);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    // Every call with the identity: the static device ID first, the dynamic one when the
    // static finds none; without "/device" any device (-2). The texts are taken under one
    // hold of "CallLock" and printed after it, separated by an empty line: a call is never
    // used outside the lock.
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        const bool trace = m_Trace.GetValue();
        const uint32_t peripheralID = static_cast<uint32_t>(m_PeripheralID.GetValue());
        const uint32_t callID = static_cast<uint32_t>(m_CallID.GetValue());
        const char* device = m_DeviceID.GetValue().c_str();
        if (m_DeviceID.IsSet()) m_ConnectionDeviceIDType = 0;
        std::vector<std::string> dumps;
        {
            LockGuard<LockObject> hold(Call::GetCallLock());
            Call* call = Call::FindCall(peripheralID, callID, m_ConnectionDeviceIDType, device, 0);
            if (call == nullptr && m_DeviceID.IsSet()) {
                m_ConnectionDeviceIDType = 1;
                call = Call::FindCall(peripheralID, callID, m_ConnectionDeviceIDType, device, 0);
            }
            for (; call != nullptr; call = call->FindNextCall(peripheralID, callID, m_ConnectionDeviceIDType, device, 0))
                dumps.push_back(call->GetDumpString());
        }
        if (dumps.empty()) {
            out.Print(CommandText("Unknown CallID %d specified.\n", static_cast<int>(m_CallID.GetValue())), trace);
            return;
        }
        for (size_t i = 0; i < dumps.size(); ++i) {
            if (i != 0) out.Print("\n", trace);
            out.Print(dumps[i], trace);
        }
    }

private:
    ArgNumber m_CallID;
    ArgNumber m_PeripheralID;
    ArgString m_DeviceID;
    ArgBOOL m_Trace;
    int32_t m_ConnectionDeviceIDType = -2;
};
PARLO_REGISTER_COMMAND(DumpCall, "dump_call", "dcall", "Dump contents of a specified call.");

class DumpClient : public Command {
    PARLO_COMMAND_CLASS()
public:
    DumpClient() { m_SessionID.SetRequired(); }
    void DefineArgs() override {
        AddArg("SessionID", &m_SessionID);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        std::string text;
        {
            // The record lives while the server lock is held (the lock rule of ClientCB).
            model::ServerLockGuard hold(model::ServerLock());
            ClientCB* client = ClientCB::Find(m_SessionID.GetValue());
            text = client != nullptr
                       ? ClientCB::GetDumpString(client)
                       : CommandText("Unknown SessionID %d specified.\n", static_cast<int>(m_SessionID.GetValue()));
        }
        out.Print(text, m_Trace.GetValue());
    }

private:
    ArgNumber m_SessionID;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(DumpClient, "dump_client", "dclient", "Dump contents of a specified client.");

class DumpDevice : public Command {
    PARLO_COMMAND_CLASS()
public:
    DumpDevice() {
        m_DeviceID.SetRequired();
        m_PeripheralID.SetDefault(-1);
    }
    void DefineArgs() override {
        AddArg("DeviceID", &m_DeviceID);
        AddSwitch("PeripheralID", "/periph", &m_PeripheralID);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    // The look-up's lenient flag does not change what it finds, so the peripheral's type
    // (the application thread's own list) is not read here.
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        const uint32_t peripheralID = static_cast<uint32_t>(m_PeripheralID.GetValue());
        const char* id = m_DeviceID.GetValue().c_str();
        std::string text;
        {
            model::ServerLockGuard hold(model::ServerLock());
            CTICSTADevice* device = FindCTICSTADevice(peripheralID, -1, id, false);
            if (device == nullptr) {
                text = CommandText("Unknown DeviceID \"%s\" specified.\n", id);
            } else {
                text = "\n";
                for (; device != nullptr; device = device->FindNextDevice(peripheralID, -1, id, false))
                    text += device->GetDumpString() + "\n";
            }
        }
        out.Print(text, m_Trace.GetValue());
    }

private:
    ArgString m_DeviceID;
    ArgNumber m_PeripheralID;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(DumpDevice, "dump_device", "dd", "Dump contents of a specified device object.");

class DumpMRDomain : public Command {
    PARLO_COMMAND_CLASS()
public:
    DumpMRDomain() {
        m_MRDomainID.SetDefault(-1);
        m_MRDomainID.SetRequired();
    }
    void DefineArgs() override {
        AddArg("MRDomainID", &m_MRDomainID);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        std::string text;
        {
            model::ServerLockGuard hold(model::ServerLock());
            MRDomain* domain = MRDomain::FindMRDomain(m_MRDomainID.GetValue());
            text = domain != nullptr
                       ? "\n" + domain->GetDumpString() + "\n"
                       : CommandText("Unknown MRDomainID %d specified.\n", static_cast<int>(m_MRDomainID.GetValue()));
        }
        out.Print(text, m_Trace.GetValue());
    }

private:
    ArgNumber m_MRDomainID;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(DumpMRDomain, "dump_MRDomain", "dmrd", "Dump contents of a specified MRDomain object.");

class DumpThread : public Command {
    PARLO_COMMAND_CLASS()
public:
    DumpThread() { m_ThreadName.SetRequired(); }
    void DefineArgs() override {
        AddArg("ThreadName", &m_ThreadName);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        // Taken under "Thread Lock", printed after it.
        std::string text = ThreadManager::DumpThread(m_ThreadName.GetValue().c_str());
        if (text.empty()) text = CommandText("Unknown Thread %s specified.\n", m_ThreadName.GetValue().c_str());
        out.Print(text, m_Trace.GetValue());
    }

private:
    ArgString m_ThreadName;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(DumpThread, "dump_thread", "dt", "Dump a specified thread.");

class DumpADS : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch("ADSID", "/id", &m_ADSID);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        if (!m_ADSID.IsSet() || m_ADSID.GetValue() == -1) return;
        CommandOutput out(GetMonitorSession());
        std::string text;
        {
            model::ServerLockGuard hold(model::ServerLock());
            AgentDeskSettingsConfig* record =
                AgentDeskSettingsConfig::FindAgentDeskSettings(static_cast<uint32_t>(m_ADSID.GetValue()));
            if (record != nullptr)
                record->GetDumpString(text);
            else
                text = CommandText("Agent desk settings %d not found", static_cast<int>(m_ADSID.GetValue()));
        }
        out.Print(text, m_Trace.GetValue());
    }

private:
    ArgNumber m_ADSID;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(DumpADS, "dump_agent_desk_settings", "dADS",
                       "Dump information of a particular Agent desk settings.");

class DumpServer : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        Server* server = Server::sm_Server;
        if (server == nullptr) return;
        std::string text;
        {
            ServerReadLocks hold(*server);
            text = server->DumpServer();
        }
        if (text.empty()) return;
        CommandOutput out(GetMonitorSession());
        out.Print(text, m_Trace.GetValue());
    }

private:
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(DumpServer, "server_dump", "dserver", "Dump contents of server object.");

class ServerStatus : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        Server* server = Server::sm_Server;
        if (server == nullptr) return;
        CommandOutput out(GetMonitorSession());
        std::string text;
        {
            ServerReadLocks hold(*server);
            server->GetStatusText(text);
        }
        out.Print(text, m_Trace.GetValue());
    }

private:
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ServerStatus, "status", "stat", "Display status information regarding CTILink.");

class ServerMeters : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/msg", &m_Msg);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        Server* server = Server::sm_Server;
        if (server == nullptr) return;
        CommandOutput out(GetMonitorSession());
        std::string text;
        {
            ServerReadLocks hold(*server);
            server->DumpMeters(m_Msg.GetValue(), text);
        }
        out.Print(text, m_Trace.GetValue());
    }

private:
    ArgBOOL m_Msg;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ServerMeters, "server_meters", "meters", "Display Parlo meters.");

}  // namespace monitorcmd
