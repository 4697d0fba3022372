// Each listing collects its lines under the table's lock and prints them after the release;
// the two route listings print under their database's lock, which guards the texts they
// read.
#include "parlo/ops/objectlists.h"

#include <string>

#include "nuvlib/lock.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/routedb.h"
#include "parlo/model/agent.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/model/mrdomain.h"
#include "parlo/model/terminalconfig.h"
#include "parlo/ops/consolecommand.h"
#include "parlo/server/threadmgr.h"

// Has no body; calling it only makes a reference to this file, which holds the command
// registrations below.
void ObjectListCommandsAnchor() {}

namespace monitorcmd {

// list_agents (la): lists one agent found by extension, agent ID or instrument, or every agent in
// the hash table.
class ListAgents : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    // When "/periph" is not given, every look-up in Find gets -1 as the peripheral.
    ListAgents() { m_PeripheralID.SetDefault(-1); }
    void DefineArgs() override {
        AddSwitch("PeripheralID", "/periph", &m_PeripheralID);
        AddSwitch("AgentID", "/id", &m_AgentID);
        AddSwitch("Extension", "/ext", &m_Extension);
        AddSwitch("Instrument", "/instrument", &m_Instrument);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    // One look-up, "/ext" before "/id" before "/instrument", else the walk, which the
    // PeripheralID does not filter.
    void Execute() override {
        TextLines lines;
        std::string message;
        // Any one of the three look-up switches chooses the single look-up, even when "/periph" is
        // also given.
        if (m_Extension.IsSet() || m_AgentID.IsSet() || m_Instrument.IsSet()) {
            // The agent is used after the look-up: the server lock keeps it alive.
            model::ServerLockGuard hold(model::ServerLock());
            Agent* agent = Find(message);
            AppendListLine(agent, lines);
        } else {
            // Walks each bucket from FirstInBucket along NextInBucket and collects one line per
            // agent.
            CollectServerTable(
                Agent::kHashBuckets, [](int bucket) { return Agent::FirstInBucket(bucket); },
                [](Agent* a) { return a->NextInBucket(); }, lines);
        }
        // The message is empty after the walk and after a look-up that found its agent.
        PrintResult(message, lines);
    }

private:
    // The agent the switches name, or null with the message for it. The server lock held.
    Agent* Find(std::string& message) {
        const int32_t peripheralID = m_PeripheralID.GetValue();
        if (m_Extension.IsSet()) {
            const char* extension = m_Extension.GetValue().c_str();
            Agent* agent = Agent::FindAgentByExtension(peripheralID, extension);
            if (agent == nullptr) message = CommandText("No agent found with extension %s.\n", extension);
            return agent;
        }
        if (m_AgentID.IsSet()) {
            const char* id = m_AgentID.GetValue().c_str();
            Agent* agent = Agent::FindAgentByAgentID(peripheralID, id, false);
            if (agent == nullptr) message = CommandText("Unknown AgentID %s specified.\n", id);
            return agent;
        }
        // Reached only with "/instrument" set, because Execute calls Find only when at least one
        // switch is set and the other two branches return first.
        const char* instrument = m_Instrument.GetValue().c_str();
        Agent* agent = Agent::FindAgentByInstrument(peripheralID, instrument);
        if (agent == nullptr) message = CommandText("Unknown Agent Instrument %s specified.\n", instrument);
        return agent;
    }

    ArgNumber m_PeripheralID;
    ArgString m_AgentID;
    ArgString m_Extension;
    ArgString m_Instrument;
};
PARLO_REGISTER_COMMAND(ListAgents, "list_agents", "la", "List agents currently tracked by Parlo.");

// list_calls (lc): lists every tracked call, or only the calls with the given CallID.
class ListCalls : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    ListCalls() { m_CallID.SetDefault(-1); }
    void DefineArgs() override {
        AddArg("CallID", &m_CallID);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    // Every call, or every call of the CallID whatever its peripheral.
    void Execute() override {
        const bool byID = m_CallID.IsSet();
        // When CallID is unset, the default -1 becomes 4294967295 here, but the filter ignores it
        // because byID is false.
        const uint32_t callID = static_cast<uint32_t>(m_CallID.GetValue());
        TextLines lines;
        // Collects under the call lock. For example, "list_calls 42" lists every call whose
        // m_CallID is 42, on any peripheral.
        CollectTable(
            Call::GetCallLock(), Call::kHashBuckets, [](int bucket) { return Call::FirstInBucket(bucket); },
            [](Call* c) { return c->NextInBucket(); }, [&](Call* c) { return !byID || c->m_CallID == callID; }, lines);
        PrintResult("", lines);
    }

private:
    ArgNumber m_CallID;
};
PARLO_REGISTER_COMMAND(ListCalls, "list_calls", "lc", "List calls currently tracked by the Parlo.");

// list_clients (clients): lists CTI client sessions by session ID, client ID or agent extension,
// or all of them.
class ListClients : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    ListClients() { m_SessionID.SetDefault(-1); }
    void DefineArgs() override {
        AddSwitch("SessionID", "/session", &m_SessionID);
        AddSwitch("ClientID", "/id", &m_ClientID);
        AddSwitch("AgentExtension", "/ext", &m_Extension);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    // A SessionID outranks the other two; with both of those, a session that matches either
    // is listed once.
    void Execute() override {
        TextLines lines;
        std::string message;
        const int32_t sessionID = m_SessionID.GetValue();
        // A SessionID given explicitly as -1 is the same as no switch and takes the table walk.
        if (sessionID != -1) {
            // The record lives while the server lock is held (the lock rule of ClientCB).
            model::ServerLockGuard hold(model::ServerLock());
            ClientCB* client = ClientCB::Find(sessionID);
            if (client == nullptr) message = CommandText("No client found with sessionID %d.\n", static_cast<int>(sessionID));
            AppendListLine(client, lines);
        } else {
            const bool byID = m_ClientID.IsSet(), byExtension = m_Extension.IsSet();
            // Walks the client table under the server lock and tests each record once with the
            // filter below.
            CollectTable(
                model::ServerLock(), ClientCB::kHashBuckets, [](int bucket) { return ClientCB::FirstInBucket(bucket); },
                [](ClientCB* c) { return c->NextInBucket(); },
                [&](ClientCB* c) {
                    // With "/id A /ext 100", a client whose ID is A or whose extension is 100
                    // matches. Each record is tested only once, so it is listed once even when it
                    // matches both.
                    return (!byID && !byExtension) || (byID && c->GetClientID() == m_ClientID.GetValue()) ||
                           (byExtension && c->GetAgentExtension() == m_Extension.GetValue());
                },
                lines);
        }
        PrintResult(message, lines);
    }

private:
    ArgNumber m_SessionID;
    ArgString m_ClientID;
    ArgString m_Extension;
};
PARLO_REGISTER_COMMAND(ListClients, "list_clients", "clients", "List currently connected CTI clients.");

// list_devices (ld): lists the CTI CSTA devices with a device ID, the per-bucket counts, or every
// device.
class ListDevices : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    ListDevices() { m_PeripheralID.SetDefault(-1); }
    void DefineArgs() override {
        AddSwitch("PeripheralID", "/periph", &m_PeripheralID);
        AddSwitch("DeviceID", "/id", &m_DeviceID);
        AddSwitch(nullptr, "/hashsize", &m_HashSize);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        TextLines lines;
        std::string message;
        // "/id" takes precedence over "/hashsize", which takes precedence over the full walk.
        if (m_DeviceID.IsSet()) {
            // The look-up's lenient flag does not change what it finds, so the peripheral's
            // type (the application thread's own list) is not read here.
            const uint32_t peripheralID = static_cast<uint32_t>(m_PeripheralID.GetValue());
            const char* id = m_DeviceID.GetValue().c_str();
            model::ServerLockGuard hold(model::ServerLock());
            CTICSTADevice* device = FindCTICSTADevice(peripheralID, -1, id, false);
            if (device == nullptr) message = CommandText("Unknown DeviceID \"%s\" specified.\n", id);
            // Lists the first match and every later match that FindNextDevice returns for the same
            // peripheral and ID. The message is set only when there is no first match.
            for (; device != nullptr; device = device->FindNextDevice(peripheralID, -1, id, false))
                AppendListLine(device, lines);
        } else if (m_HashSize.GetValue()) {
            // Counts only: one hold, no pause.
            model::ServerLockGuard hold(model::ServerLock());
            // Only non-empty buckets are printed. For example, bucket 5 with three devices gives
            // "CTICSTADeviceHashTable[5].Count = 3".
            for (int bucket = 0; bucket < CTICSTADevice::kHashBuckets; ++bucket) {
                int count = 0;
                for (CTICSTADevice* d = FirstDeviceInBucket(bucket); d != nullptr; d = NextDeviceInBucket(d)) ++count;
                if (count > 0) lines.push_back(CommandText("CTICSTADeviceHashTable[%d].Count = %d\n", bucket, count));
            }
        } else {
            CollectServerTable(CTICSTADevice::kHashBuckets, FirstDeviceInBucket, NextDeviceInBucket, lines);
        }
        PrintResult(message, lines);
    }

private:
    ArgNumber m_PeripheralID;
    ArgString m_DeviceID;
    ArgBOOL m_HashSize;
};
PARLO_REGISTER_COMMAND(ListDevices, "list_devices", "ld", "List devices currently tracked by Parlo.");

// list_monitors (lm): lists every active event monitor from the monitor hash table.
class ListMonitors : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        TextLines lines;
        CollectServerTable(
            CTICSTAMonitor::kHashBuckets, [](int bucket) { return CTICSTAMonitor::FirstInBucket(bucket); },
            [](CTICSTAMonitor* m) { return m->NextInBucket(); }, lines);
        PrintResult("", lines);
    }
};
PARLO_REGISTER_COMMAND(ListMonitors, "list_monitors", "lm", "List currently active event monitors.");

// list_MRDomains (lmrd): lists the media routing domain given by "/id", or all domains.
class ListMRDomains : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    ListMRDomains() { m_MRDomainID.SetDefault(-1); }
    void DefineArgs() override {
        AddSwitch("DeviceID", "/id", &m_MRDomainID);
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        TextLines lines;
        std::string message;
        if (m_MRDomainID.IsSet()) {
            model::ServerLockGuard hold(model::ServerLock());
            // Looks up the number given with "/id" as the MRDomain ID under the server lock.
            MRDomain* domain = MRDomain::FindMRDomain(m_MRDomainID.GetValue());
            if (domain == nullptr)
                message = CommandText("Unknown MRDomainID %d specified.\n", static_cast<int>(m_MRDomainID.GetValue()));
            AppendListLine(domain, lines);
        } else {
            CollectServerTable(
                MRDomain::kHashBuckets, [](int bucket) { return MRDomain::FirstInBucket(bucket); },
                [](MRDomain* d) { return d->NextInBucket(); }, lines);
        }
        PrintResult(message, lines);
    }

private:
    ArgNumber m_MRDomainID;
};
PARLO_REGISTER_COMMAND(ListMRDomains, "list_MRDomains", "lmrd", "List media routing domains currently known to Parlo.");

// list_instruments (li): lists the terminal records, with more detail when "/detail" is given.
class ListInstruments : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddTraceSwitch();
        AddSwitch(nullptr, "/detail", &m_Detail);
        Command::DefineArgs();
    }
    // Over copies of the terminal records, the server lock let go after record 0, 32, ...
    void Execute() override {
        const bool detail = m_Detail.GetValue();
        model::ConfigList<TerminalConfig> records;
        // The record list is filled before the server lock is taken.
        TerminalConfig::GetTerminalList(records);
        TextLines lines;
        {
            model::ServerLockGuard hold(model::ServerLock());
            for (size_t i = 0; i < records.size(); ++i) {
                AppendListLine(records[i].get(), lines, detail);
                // listwalk::PausesAfter decides after which records the lock is let go.
                if (!listwalk::PausesAfter(static_cast<int>(i))) continue;
                // Releasing the lock and pausing before taking it again lets other threads take
                // the server lock during a long listing.
                hold.Release();
                listwalk::PauseBetweenBuckets();
                hold.Acquire();
            }
        }
        // The records are cleared after the lock scope has ended, before the lines are printed.
        TerminalConfig::ClearList(records);
        PrintResult("", lines);
    }

private:
    ArgBOOL m_Detail;
};
PARLO_REGISTER_COMMAND(ListInstruments, "list_instruments", "li", "List instruments currently tracked by Parlo.");

// list_threads (lthread): lists each thread that ThreadManager::VisitThreads visits; this code
// takes no lock of its own.
class ListThreads : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        TextLines lines;
        ThreadManager::VisitThreads([&](const ThreadEntry& thread) { AppendListLine(&thread, lines); });
        PrintResult("", lines);
    }
};
PARLO_REGISTER_COMMAND(ListThreads, "list_threads", "lthread", "List threads registered with the thread manager.");

// list_route_device (lrd): lists every routing device, or dumps the one found by peripheral and
// dialed number.
class ListRouteDevice : public ConsoleCommand {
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
        AddTraceSwitch();
        AddSwitch(nullptr, "/registered", &m_Registered);
        AddSwitch(nullptr, "/notregistered", &m_NotRegistered);
        Command::DefineArgs();
    }
    // "/Session", "/registered" and "/notregistered" are accepted and select nothing.
    void Execute() override {
        // Lines go through this output object to the calling session, each with the trace flag.
        CommandOutput out(GetMonitorSession());
        RouteDeviceDB& db = RouteDevices();
        if (!m_DialedNumber.IsSet()) {
            int count = 0;
            {
                RouteDeviceDB::Guard hold(db);
                out.Print(RouteDeviceInfo::ListHeader(), Trace());
                // The count grows with each device printed; the total is printed only after the
                // database lock has been released.
                for (RouteDeviceInfo* d = db.First(); d != nullptr; d = d->GetNextInDB(), ++count)
                    out.Print(d->ListLine(), Trace());
            }
            Print(count > 0 ? CommandText("%d total routing devices\n", count) : "No Routing Devices\n");
            return;
        }
        // A dialed number needs a peripheral ID; nothing is looked up without one.
        if (!m_PeripheralID.IsSet()) {
            Print("PeripheralID must be given with Dialed Number\n");
            return;
        }
        RouteDeviceDB::Guard hold(db);
        RouteDeviceInfo* device = db.Find(m_PeripheralID.GetValue(), m_DialedNumber.GetValue());
        if (device != nullptr) {
            // The dump runs while the database lock is still held, because the lock guards the
            // texts it reads.
            device->Dump(&out, Trace());
            return;
        }
        // The not-found text reads nothing from the database, so it is printed without the lock.
        hold.Release();
        Print("Routing Device Not found\n");
    }

private:
    ArgNumber m_Session;
    ArgNumber m_PeripheralID;
    ArgString m_DialedNumber;
    ArgBOOL m_Registered;
    ArgBOOL m_NotRegistered;
};
PARLO_REGISTER_COMMAND(ListRouteDevice, "list_route_device", "lrd", "List routing device or devices.");

// list_route_dialog (lrdi): the database prints its open dialogs while its lock is held for the
// whole listing.
class ListRouteDialog : public ConsoleCommand {
    PARLO_COMMAND_CLASS()
public:
    void DefineArgs() override {
        AddTraceSwitch();
        Command::DefineArgs();
    }
    void Execute() override {
        CommandOutput out(GetMonitorSession());
        RouteDialogDB& db = RouteDialogs();
        RouteDialogDB::Guard hold(db);
        db.List(&out, Trace());
    }
};
PARLO_REGISTER_COMMAND(ListRouteDialog, "list_route_dialog", "lrdi", "List open route dialogs.");

}  // namespace monitorcmd
