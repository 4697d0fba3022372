// Each listing collects its lines under the table's lock and prints them after the release;
// the two route listings print under their database's lock, which guards the texts they
// read.
#include "parlo/ops/objectlists.h"

#include <string>

#include "nuvlib/command.h"
#include "nuvlib/lock.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/routedb.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/modelutil.h"
#include "parlo/model/mrdomain.h"
#include "parlo/model/terminalconfig.h"
#include "parlo/ops/commandoutput.h"
#include "parlo/ops/listwalk.h"
#include "parlo/server/threadmgr.h"

void ObjectListCommandsAnchor() {}

namespace monitorcmd {

namespace {

// A PeripheralID switch as the model's look-ups take it (-1: any).
uint32_t Peripheral(const ArgNumber& arg) { return static_cast<uint32_t>(arg.GetValue()); }

// Prints the message when there is one, else the collected lines.
void PrintResult(CommandOutput& out, const std::string& message, TextLines& lines, bool trace) {
    if (!message.empty())
        out.Print(message, trace);
    else
        PrintTextLines(lines, out, trace);
}

}  // namespace

class ListAgents : public Command {
    PARLO_COMMAND_CLASS()
public:
    ListAgents() { m_PeripheralID.SetDefault(-1); }
    void DefineArgs() override {
        AddSwitch("PeripheralID", "/periph", &m_PeripheralID);
        AddSwitch("AgentID", "/id", &m_AgentID);
        AddSwitch("Extension", "/ext", &m_Extension);
        AddSwitch("Instrument", "/instrument", &m_Instrument);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        const int32_t peripheralID = m_PeripheralID.GetValue();
        TextLines lines;
        std::string message;
        if (m_Extension.IsSet() || m_AgentID.IsSet() || m_Instrument.IsSet()) {
            // The agent is used after the look-up: the server lock keeps it alive.
            model::ServerLockGuard hold(model::ServerLock());
            if (m_Extension.IsSet()) {
                Agent* agent = Agent::FindAgentByExtension(peripheralID, m_Extension.GetValue().c_str());
                if (agent == nullptr)
                    message = CommandText("No agent found with extension %s.\n", m_Extension.GetValue().c_str());
                AppendListLine(agent, lines);
            } else if (m_AgentID.IsSet()) {
                Agent* agent = Agent::FindAgentByAgentID(peripheralID, m_AgentID.GetValue().c_str(), false);
                if (agent == nullptr)
                    message = CommandText("Unknown AgentID %s specified.\n", m_AgentID.GetValue().c_str());
                AppendListLine(agent, lines);
            } else {
                Agent* agent = Agent::FindAgentByInstrument(peripheralID, m_Instrument.GetValue().c_str());
                if (agent == nullptr)
                    message = CommandText("Unknown Agent Instrument %s specified.\n", m_Instrument.GetValue().c_str());
                AppendListLine(agent, lines);
            }
        } else {
            // The PeripheralID does not filter the walk.
            WalkLockedBuckets(model::ServerLock(), Agent::kHashBuckets, [&](int bucket) {
                for (Agent* a = Agent::FirstInBucket(bucket); a != nullptr; a = a->NextInBucket())
                    AppendListLine(a, lines);
            });
        }
        PrintResult(out, message, lines, m_Trace.GetValue());
    }

private:
    ArgNumber m_PeripheralID;
    ArgString m_AgentID;
    ArgString m_Extension;
    ArgString m_Instrument;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ListAgents, "list_agents", "la", "List agents currently tracked by Parlo.");

class ListCalls : public Command {
    PARLO_COMMAND_CLASS()
public:
    ListCalls() { m_CallID.SetDefault(-1); }
    void DefineArgs() override {
        AddArg("CallID", &m_CallID);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        const bool byID = m_CallID.IsSet();
        const uint32_t callID = static_cast<uint32_t>(m_CallID.GetValue());
        TextLines lines;
        WalkLockedBuckets(Call::GetCallLock(), Call::kHashBuckets, [&](int bucket) {
            for (Call* c = Call::FirstInBucket(bucket); c != nullptr; c = c->NextInBucket())
                if (!byID || c->m_CallID == callID) AppendListLine(c, lines);
        });
        PrintTextLines(lines, out, m_Trace.GetValue());
    }

private:
    ArgNumber m_CallID;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ListCalls, "list_calls", "lc", "List calls currently tracked by the Parlo.");

class ListClients : public Command {
    PARLO_COMMAND_CLASS()
public:
    ListClients() { m_SessionID.SetDefault(-1); }
    void DefineArgs() override {
        AddSwitch("SessionID", "/session", &m_SessionID);
        AddSwitch("ClientID", "/id", &m_ClientID);
        AddSwitch("AgentExtension", "/ext", &m_Extension);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        TextLines lines;
        std::string message;
        const int32_t sessionID = m_SessionID.GetValue();
        if (sessionID != -1) {
            // The record lives while the server lock is held (the lock rule of ClientCB).
            model::ServerLockGuard hold(model::ServerLock());
            ClientCB* client = ClientCB::Find(sessionID);
            if (client == nullptr) message = CommandText("No client found with sessionID %d.\n", static_cast<int>(sessionID));
            AppendListLine(client, lines);
        } else {
            const bool byID = m_ClientID.IsSet(), byExtension = m_Extension.IsSet();
            WalkLockedBuckets(model::ServerLock(), ClientCB::kHashBuckets, [&](int bucket) {
                for (ClientCB* c = ClientCB::FirstInBucket(bucket); c != nullptr; c = c->NextInBucket()) {
                    const bool listed = (!byID && !byExtension) ||
                                        (byID && c->GetClientID() == m_ClientID.GetValue()) ||
                                        (byExtension && c->GetAgentExtension() == m_Extension.GetValue());
                    if (listed) AppendListLine(c, lines);
                }
            });
        }
        PrintResult(out, message, lines, m_Trace.GetValue());
    }

private:
    ArgNumber m_SessionID;
    ArgString m_ClientID;
    ArgString m_Extension;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ListClients, "list_clients", "clients", "List currently connected CTI clients.");

class ListDevices : public Command {
    PARLO_COMMAND_CLASS()
public:
    ListDevices() { m_PeripheralID.SetDefault(-1); }
    void DefineArgs() override {
        AddSwitch("PeripheralID", "/periph", &m_PeripheralID);
        AddSwitch("DeviceID", "/id", &m_DeviceID);
        AddSwitch(nullptr, "/hashsize", &m_HashSize);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        TextLines lines;
        std::string message;
        if (m_DeviceID.IsSet()) {
            // The device look-up's lenient flag does not change what it finds, so the
            // peripheral's type (the application thread's own list) is not read here.
            const uint32_t peripheralID = Peripheral(m_PeripheralID);
            const char* id = m_DeviceID.GetValue().c_str();
            model::ServerLockGuard hold(model::ServerLock());
            CTICSTADevice* device = FindCTICSTADevice(peripheralID, -1, id, false);
            if (device == nullptr) message = CommandText("Unknown DeviceID \"%s\" specified.\n", id);
            for (; device != nullptr; device = device->FindNextDevice(peripheralID, -1, id, false))
                AppendListLine(device, lines);
        } else if (m_HashSize.GetValue()) {
            // Counts only: one hold, no pause.
            model::ServerLockGuard hold(model::ServerLock());
            for (int bucket = 0; bucket < CTICSTADevice::kHashBuckets; ++bucket) {
                int count = 0;
                for (CTICSTADevice* d = FirstDeviceInBucket(bucket); d != nullptr; d = NextDeviceInBucket(d)) ++count;
                if (count > 0) lines.push_back(CommandText("CTICSTADeviceHashTable[%d].Count = %d\n", bucket, count));
            }
        } else {
            WalkLockedBuckets(model::ServerLock(), CTICSTADevice::kHashBuckets, [&](int bucket) {
                for (CTICSTADevice* d = FirstDeviceInBucket(bucket); d != nullptr; d = NextDeviceInBucket(d))
                    AppendListLine(d, lines);
            });
        }
        PrintResult(out, message, lines, m_Trace.GetValue());
    }

private:
    ArgNumber m_PeripheralID;
    ArgString m_DeviceID;
    ArgBOOL m_HashSize;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ListDevices, "list_devices", "ld", "List devices currently tracked by Parlo.");

class ListMonitors : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        TextLines lines;
        WalkLockedBuckets(model::ServerLock(), CTICSTAMonitor::kHashBuckets, [&](int bucket) {
            for (CTICSTAMonitor* m = CTICSTAMonitor::FirstInBucket(bucket); m != nullptr; m = m->NextInBucket())
                AppendListLine(m, lines);
        });
        PrintTextLines(lines, out, m_Trace.GetValue());
    }

private:
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ListMonitors, "list_monitors", "lm", "List currently active event monitors.");

class ListMRDomains : public Command {
    PARLO_COMMAND_CLASS()
public:
    ListMRDomains() { m_MRDomainID.SetDefault(-1); }
    void DefineArgs() override {
        AddSwitch("DeviceID", "/id", &m_MRDomainID);
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        TextLines lines;
        std::string message;
        if (m_MRDomainID.IsSet()) {
            model::ServerLockGuard hold(model::ServerLock());
            MRDomain* domain = MRDomain::FindMRDomain(m_MRDomainID.GetValue());
            if (domain == nullptr)
                message = CommandText("Unknown MRDomainID %d specified.\n", static_cast<int>(m_MRDomainID.GetValue()));
            AppendListLine(domain, lines);
        } else {
            WalkLockedBuckets(model::ServerLock(), MRDomain::kHashBuckets, [&](int bucket) {
                for (MRDomain* d = MRDomain::FirstInBucket(bucket); d != nullptr; d = d->NextInBucket())
                    AppendListLine(d, lines);
            });
        }
        PrintResult(out, message, lines, m_Trace.GetValue());
    }

private:
    ArgNumber m_MRDomainID;
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ListMRDomains, "list_MRDomains", "lmrd", "List media routing domains currently known to Parlo.");

class ListInstruments : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/trace", &m_Trace);
        AddSwitch(nullptr, "/detail", &m_Detail);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        const bool detail = m_Detail.GetValue();
        model::ConfigList<TerminalConfig> records;
        TerminalConfig::GetTerminalList(records);
        TextLines lines;
        {
            LockGuard<model::ServerLockRef> hold(model::ServerLock());
            for (size_t i = 0; i < records.size(); ++i) {
                AppendListLine(records[i].get(), lines, detail);
                if (!listwalk::PausesAfter(static_cast<int>(i))) continue;
                hold.Release();
                listwalk::PauseBetweenBuckets();
                hold.Acquire();
            }
        }
        TerminalConfig::ClearList(records);
        PrintTextLines(lines, out, m_Trace.GetValue());
    }

private:
    ArgBOOL m_Trace;
    ArgBOOL m_Detail;
};
PARLO_REGISTER_COMMAND(ListInstruments, "list_instruments", "li", "List instruments currently tracked by Parlo.");

class ListThreads : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        TextLines lines;
        ThreadManager::VisitThreads([&](const ThreadEntry& thread) { AppendListLine(&thread, lines); });
        PrintTextLines(lines, out, m_Trace.GetValue());
    }

private:
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ListThreads, "list_threads", "lthread", "List threads registered with the thread manager.");

class ListRouteDevice : public Command {
    PARLO_COMMAND_CLASS()
public:
    ListRouteDevice() {
        m_Session.SetDefault(-1);
        m_PeripheralID.SetDefault(-1);
    }
    void DefineArgs() override {
        AddSwitch("Session", "/Session", &m_Session);
        AddSwitch("PeripheralID", "/PeripheralID", &m_PeripheralID);
        AddSwitch("DialedNumber", "/Dn", &m_DialedNumber);
        AddSwitch(nullptr, "/trace", &m_Trace);
        AddSwitch(nullptr, "/registered", &m_Registered);
        AddSwitch(nullptr, "/notregistered", &m_NotRegistered);
        Command::DefineArgs();
    }
    // "/Session", "/registered" and "/notregistered" are accepted and select nothing.
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        const bool trace = m_Trace.GetValue();
        RouteDeviceDB& db = RouteDevices();
        if (!m_DialedNumber.IsSet()) {
            int count = 0;
            {
                RouteDeviceDB::Guard hold(db);
                out.Print(RouteDeviceInfo::ListHeader(), trace);
                for (RouteDeviceInfo* d = db.First(); d != nullptr; d = d->GetNextInDB(), ++count)
                    out.Print(d->ListLine(), trace);
            }
            out.Print(count > 0 ? CommandText("%d total routing devices\n", count) : "No Routing Devices\n", trace);
            return;
        }
        if (!m_PeripheralID.IsSet()) {
            out.Print("PeripheralID must be given with Dialed Number\n", trace);
            return;
        }
        RouteDeviceDB::Guard hold(db);
        RouteDeviceInfo* device = db.Find(m_PeripheralID.GetValue(), m_DialedNumber.GetValue());
        if (device != nullptr) {
            device->Dump(&out, trace);
            return;
        }
        hold.Release();
        out.Print("Routing Device Not found\n", trace);
    }

private:
    ArgNumber m_Session;
    ArgNumber m_PeripheralID;
    ArgString m_DialedNumber;
    ArgBOOL m_Trace;
    ArgBOOL m_Registered;
    ArgBOOL m_NotRegistered;
};
PARLO_REGISTER_COMMAND(ListRouteDevice, "list_route_device", "lrd", "List routing device or devices.");

class ListRouteDialog : public Command {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddSwitch(nullptr, "/trace", &m_Trace);
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        RouteDialogDB& db = RouteDialogs();
        RouteDialogDB::Guard hold(db);
        db.List(&out, m_Trace.GetValue());
    }

private:
    ArgBOOL m_Trace;
};
PARLO_REGISTER_COMMAND(ListRouteDialog, "list_route_dialog", "lrdi", "List open route dialogs.");

}  // namespace monitorcmd
