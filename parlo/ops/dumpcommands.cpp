// Each dump builds its text under the lock that keeps the object alive and prints it after
// the release; dump_call collects every matching call's text under one hold of "CallLock".
#include "parlo/ops/dumpcommands.h"

#include <functional>
#include <string>
#include <vector>

#include "nuvlib/lock.h"
#include "parlo/app/clientcb.h"
#include "parlo/model/agent.h"
#include "parlo/model/agentdeskconfig.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/mrdomain.h"
#include "parlo/ops/consolecommand.h"
#include "parlo/ops/serverlocks.h"
#include "parlo/server/serveraccess.h"
#include "parlo/server/threadmgr.h"

void DumpCommandsAnchor() {}

// The command classes keep the names of their registrations; the namespace keeps them apart
// from the server's own types of the same names.
namespace monitorcmd {

// Prints one agent, looked up by agent ID and, with /periph, by peripheral; without /periph the
// look-up gets the default -1.
class DumpAgent : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    DumpAgent() {
        m_AgentID.SetRequired();
        m_PeripheralID.SetDefault(-1);
    }
    // The arguments are bound here, after the constructor has set which are required and which
    // defaults apply; Command::DefineArgs is called last.
    void DefineArgs() override {
        AddArg("AgentID", &m_AgentID);
        AddSwitch("PeripheralID", "/periph", &m_PeripheralID);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        const char* id = m_AgentID.GetValue().c_str();
        // The agent pointer never leaves the lambda: the look-up and GetDumpString run inside
        // UnderServerLock, and Print only sees the returned string.
        Print(UnderServerLock([&] {
            Agent* agent = Agent::FindAgentByAgentID(m_PeripheralID.GetValue(), id, false);
            return agent != nullptr ? agent->GetDumpString() : CommandText("Unknown AgentID %s specified.\n", id);
        }));
    }

private:
    ArgString m_AgentID;
    ArgNumber m_PeripheralID;
};
// The registration gives the command name, its short alias and its help text.
PARLO_REGISTER_COMMAND(DumpAgent, "dump_agent", "dagent", "Dump contents of a specified agent.");

// Lists every call that matches a call ID, optionally narrowed by peripheral and by connection
// device ID.
class DumpCall : public ConsoleCommand {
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
        AddTraceSwitch();
        Command::DefineArgs();
    }
    // Every call with the identity: the static device ID first, the dynamic one when the
    // static finds none; without "/device" any device (-2). The texts are taken under one
    // hold of "CallLock" and printed after it, apart by an empty line: a call is never used
    // outside the lock.
    void Execute() override {
        // Both IDs are cast to unsigned for the look-up, so the default peripheral -1 reaches
        // FindCall as 4294967295.
        const uint32_t peripheralID = static_cast<uint32_t>(m_PeripheralID.GetValue());
        const uint32_t callID = static_cast<uint32_t>(m_CallID.GetValue());
        const char* device = m_DeviceID.GetValue().c_str();
        if (m_DeviceID.IsSet()) m_ConnectionDeviceIDType = 0;
        std::vector<std::string> dumps;
        {
            // The first FindCall, the optional retry and every FindNextCall happen under a single
            // hold, so the chain of calls cannot change between steps.
            LockGuard<LockObject> hold(Call::GetCallLock());
            Call* call = Call::FindCall(peripheralID, callID, m_ConnectionDeviceIDType, device, 0);
            if (call == nullptr && m_DeviceID.IsSet()) {
                m_ConnectionDeviceIDType = 1;
                call = Call::FindCall(peripheralID, callID, m_ConnectionDeviceIDType, device, 0);
            }
            // FindNextCall gets the same device type as the search that found the first call, so
            // one listing never mixes static and dynamic matches.
            for (; call != nullptr; call = call->FindNextCall(peripheralID, callID, m_ConnectionDeviceIDType, device, 0))
                dumps.push_back(call->GetDumpString());
        }
        // Empty means neither device type found a call; this is the only case that prints the
        // unknown-ID text.
        if (dumps.empty()) {
            Print(CommandText("Unknown CallID %d specified.\n", static_cast<int>(m_CallID.GetValue())));
            return;
        }
        for (size_t i = 0; i < dumps.size(); ++i) {
            // A separator goes only between dumps: three calls print dump, newline, dump, newline,
            // dump.
            if (i != 0) Print("\n");
            Print(dumps[i]);
        }
    }

private:
    ArgNumber m_CallID;
    ArgNumber m_PeripheralID;
    ArgString m_DeviceID;
    // -2 matches any device; Execute overwrites it with 0 or 1 only when /device is given.
    int32_t m_ConnectionDeviceIDType = -2;
};
PARLO_REGISTER_COMMAND(DumpCall, "dump_call", "dcall", "Dump contents of a specified call.");

// Prints the client record of one session ID.
class DumpClient : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    DumpClient() { m_SessionID.SetRequired(); }
    void DefineArgs() override {
        AddArg("SessionID", &m_SessionID);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    // The record lives while the server lock is held (the lock rule of ClientCB).
    void Execute() override {
        // The session ID is read before the lock is taken; only the look-up and the dump run under
        // it.
        const int32_t sessionID = m_SessionID.GetValue();
        Print(UnderServerLock([&] {
            ClientCB* client = ClientCB::Find(sessionID);
            return client != nullptr ? ClientCB::GetDumpString(client)
                                     : CommandText("Unknown SessionID %d specified.\n", static_cast<int>(sessionID));
        }));
    }

private:
    ArgNumber m_SessionID;
};
PARLO_REGISTER_COMMAND(DumpClient, "dump_client", "dclient", "Dump contents of a specified client.");

// Lists every device object with a device ID, optionally narrowed by peripheral.
class DumpDevice : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    DumpDevice() {
        m_DeviceID.SetRequired();
        m_PeripheralID.SetDefault(-1);
    }
    void DefineArgs() override {
        AddArg("DeviceID", &m_DeviceID);
        AddSwitch("PeripheralID", "/periph", &m_PeripheralID);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    // Every device of the ID, after an empty line. The look-up's lenient flag does not change
    // what it finds, so the peripheral's type (the application thread's own list) is not read.
    void Execute() override {
        const uint32_t peripheralID = static_cast<uint32_t>(m_PeripheralID.GetValue());
        const char* id = m_DeviceID.GetValue().c_str();
        Print(UnderServerLock([&] {
            // The null test comes before the loop because the loop alone cannot tell an unknown ID
            // from a listing; both look-ups pass -1 as the second argument.
            CTICSTADevice* device = FindCTICSTADevice(peripheralID, -1, id, false);
            if (device == nullptr) return CommandText("Unknown DeviceID \"%s\" specified.\n", id);
            // The text opens with an empty line and each dump ends in a newline: two devices give
            // newline, dump one, newline, dump two, newline.
            std::string text = "\n";
            for (; device != nullptr; device = device->FindNextDevice(peripheralID, -1, id, false))
                text += device->GetDumpString() + "\n";
            return text;
        }));
    }

private:
    ArgString m_DeviceID;
    ArgNumber m_PeripheralID;
};
PARLO_REGISTER_COMMAND(DumpDevice, "dump_device", "dd", "Dump contents of a specified device object.");

// Prints one MRDomain object chosen by its ID.
class DumpMRDomain : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    DumpMRDomain() {
        m_MRDomainID.SetDefault(-1);
        m_MRDomainID.SetRequired();
    }
    void DefineArgs() override {
        AddArg("MRDomainID", &m_MRDomainID);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        const int32_t id = m_MRDomainID.GetValue();
        Print(UnderServerLock([&] {
            MRDomain* domain = MRDomain::FindMRDomain(id);
            // A found domain's dump gets an empty line before it and a newline after it; the
            // unknown-ID text gets neither.
            return domain != nullptr ? "\n" + domain->GetDumpString() + "\n"
                                     : CommandText("Unknown MRDomainID %d specified.\n", static_cast<int>(id));
        }));
    }

private:
    ArgNumber m_MRDomainID;
};
PARLO_REGISTER_COMMAND(DumpMRDomain, "dump_MRDomain", "dmrd", "Dump contents of a specified MRDomain object.");

class DumpThread : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    DumpThread() { m_ThreadName.SetRequired(); }
    void DefineArgs() override {
        AddArg("ThreadName", &m_ThreadName);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        // Taken under "Thread Lock", printed after it.
        std::string text = ThreadManager::DumpThread(m_ThreadName.GetValue().c_str());
        // An empty result from ThreadManager::DumpThread is taken to mean there is no thread of
        // that name.
        if (text.empty()) text = CommandText("Unknown Thread %s specified.\n", m_ThreadName.GetValue().c_str());
        Print(text);
    }

private:
    ArgString m_ThreadName;
};
PARLO_REGISTER_COMMAND(DumpThread, "dump_thread", "dt", "Dump a specified thread.");

// Prints one agent desk settings record chosen by /id.
class DumpADS : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch("ADSID", "/id", &m_ADSID);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    // Nothing without "/id" or with -1.
    void Execute() override {
        // The value is read before IsSet is tested, but it is used only after the test passes.
        const int32_t id = m_ADSID.GetValue();
        if (!m_ADSID.IsSet() || id == -1) return;
        Print(UnderServerLock([&] {
            std::string text;
            // The ID cannot be -1 here; it is cast to unsigned for the look-up.
            AgentDeskSettingsConfig* record = AgentDeskSettingsConfig::FindAgentDeskSettings(static_cast<uint32_t>(id));
            if (record != nullptr)
                record->GetDumpString(text);
            else
                text = CommandText("Agent desk settings %d not found", static_cast<int>(id));
            return text;
        }));
    }

private:
    ArgNumber m_ADSID;
};
PARLO_REGISTER_COMMAND(DumpADS, "dump_agent_desk_settings", "dADS",
                       "Dump information of a particular Agent desk settings.");

// server_dump, status and server_meters: a text of the server's, read under ServerReadLocks.
class ServerTextCommand : public ConsoleCommand {
protected:
    // Prints nothing at all when there is no current server. The callback fills the text while
    // ServerReadLocks holds the server; the hold ends with the inner scope, so Print runs with
    // those locks released.
    void PrintServerText(const std::function<void(Server&, std::string&)>& read) {
        Server* server = CurrentServer();
        if (server == nullptr) return;
        std::string text;
        {
            ServerReadLocks hold(*server);
            read(*server, text);
        }
        Print(text);
    }
};

class DumpServer : public ServerTextCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        // DumpServer's result is assigned inside the read locks, and only the string leaves them.
        PrintServerText([](Server& server, std::string& text) { text = server.DumpServer(); });
    }
};
PARLO_REGISTER_COMMAND(DumpServer, "server_dump", "dserver", "Dump contents of server object.");

class ServerStatus : public ServerTextCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        PrintServerText([](Server& server, std::string& text) { server.GetStatusText(text); });
    }
};
PARLO_REGISTER_COMMAND(ServerStatus, "status", "stat", "Display status information regarding CTILink.");

// Prints the server's meters through the same read-locked path as server_dump and status.
class ServerMeters : public ServerTextCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/msg", &m_Msg);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    // The general meters, or with "/msg" those of each message type.
    void Execute() override {
        const bool perType = m_Msg.GetValue();
        // The switch value is captured by value, so the callback needs nothing from the command
        // object.
        PrintServerText([perType](Server& server, std::string& text) { server.DumpMeters(perType, text); });
    }

private:
    ArgBOOL m_Msg;
};
PARLO_REGISTER_COMMAND(ServerMeters, "server_meters", "meters", "Display Parlo meters.");

}  // namespace monitorcmd
