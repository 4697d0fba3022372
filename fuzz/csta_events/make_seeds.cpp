// Writes the seed corpus of the csta_events fuzz target into the folder given (run by hand:
// `csta_events_seeds fuzz/csta_events/corpus`): one message of every unsolicited CSTA event
// type, every private message type and every OPC call message, built with the tests' message
// builders on the fuzz target's model (calls 7001 and 7002, devices 5001, 6001 and 6002, agent
// 1001 at 6001). Each file is the control byte, then the OPC payload.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "opcmsg/opctypes.h"
#include "parlo/app/cstaeventnumbers.h"
#include "tests/opcmsg/opc_message_builder.h"

namespace {

using opctest::Add32;
using opctest::Bytes;
using opctest::CSTAMessageBuilder;

// The control byte's type index of each message type, as the target's kTypes orders them.
enum : uint8_t { kCSTA, kCreated, kTerminated, kDataUpdate, kReclassified, kDeactivated, kReactivated, kTypeChanged };

std::filesystem::path g_folder;
int g_written = 0;

void Write(const std::string& name, uint8_t control, const Bytes& payload) {
    std::ofstream out(g_folder / name, std::ios::binary);
    out.put(static_cast<char>(control));
    out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    ++g_written;
}

Bytes WithServerNumber(const Bytes& body) {
    Bytes p;
    Add32(p, 0);
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

void AddDevice(Bytes& b, const std::string& id, uint32_t type = 0, uint32_t status = 0) {
    opctest::AddText(b, id, 64);
    Add32(b, type);
    Add32(b, status);
}

// An unsolicited event on call 7001 at `main`: the monitor word, then `fields`.
CSTAMessageBuilder Event(uint16_t type, const std::string& main, const Bytes& fields) {
    CSTAMessageBuilder m;
    m.eventType = type;
    m.callID = 7001;
    m.strings[1] = main;
    Add32(m.body, 0);
    m.body.insert(m.body.end(), fields.begin(), fields.end());
    return m;
}

// Connection 7001.`main`, the devices, then LCS and cause.
Bytes Fields(const std::string& main, const std::vector<std::string>& devices, uint32_t lcs, uint32_t cause) {
    Bytes b;
    opctest::AddConn(b, 7001, main, 0);
    for (const std::string& d : devices) AddDevice(b, d);
    Add32(b, lcs);
    Add32(b, cause);
    return b;
}

void CSTAEvents() {
    const auto write = [](const char* name, const CSTAMessageBuilder& m) { Write(name, kCSTA, m.Payload()); };
    write("call_cleared", Event(CSTAEventNumber("CSTA_CALL_CLEARED"), "5001", Fields("5001", {}, 0, 16)));
    write("service_initiated", Event(CSTAEventNumber("CSTA_SERVICE_INITIATED"), "6001", Fields("6001", {}, 1, 22)));
    write("connection_cleared", Event(CSTAEventNumber("CSTA_CONNECTION_CLEARED"), "6001", Fields("6001", {"6001"}, 0, 16)));
    write("held", Event(CSTAEventNumber("CSTA_HELD"), "6001", Fields("6001", {"6001"}, 4, 22)));
    write("retrieved", Event(CSTAEventNumber("CSTA_RETRIEVED"), "6002", Fields("6002", {"6002"}, 3, 22)));
    write("diverted", Event(CSTAEventNumber("CSTA_DIVERTED"), "6002", Fields("6002", {"6001", "6002"}, 2, 22)));
    write("failed", Event(CSTAEventNumber("CSTA_FAILED"), "6002", Fields("6002", {"6002", "6002"}, 6, 22)));
    write("network_reached", Event(CSTAEventNumber("CSTA_NETWORK_REACHED"), "5001", Fields("5001", {"T100", "8005551234"}, 3, 22)));
    write("originated", Event(CSTAEventNumber("CSTA_ORIGINATED"), "5001", Fields("5001", {"5001", "6001"}, 3, 22)));
    CSTAMessageBuilder delivered =
        Event(CSTAEventNumber("CSTA_DELIVERED"), "6001", Fields("6001", {"6001", "5001", "6001", "@@0000000000000001"}, 2, 22));
    delivered.area[5] = 1;  // MultiAlert
    write("delivered", delivered);
    write("established", Event(CSTAEventNumber("CSTA_ESTABLISHED"), "6001", Fields("6001", {"6001", "5001", "6001", ""}, 3, 22)));

    // Queued: four devices, a 16-bit count of the queued, LCS, cause.
    Bytes queued;
    opctest::AddConn(queued, 7001, "5001", 0);
    for (const char* d : {"Q5001", "5001", "6001", ""}) AddDevice(queued, d);
    opctest::Add16(queued, 2);
    opctest::Add16(queued, 0);
    Add32(queued, 5);
    Add32(queued, 22);
    CSTAMessageBuilder q = Event(CSTAEventNumber("CSTA_QUEUED"), "5001", queued);
    q.area[0] = 2;  // NumSkillGroups
    write("queued", q);

    // Conferenced and transferred: two connections, two devices, the party count and its
    // offset in the raw private data (entries of a connection and a static device), LCS, cause.
    for (const auto& [name, type] : {std::pair{"conferenced", CSTAEventNumber("CSTA_CONFERENCED")},
                                     std::pair{"transferred", CSTAEventNumber("CSTA_TRANSFERRED")}}) {
        Bytes f;
        opctest::AddConn(f, 7001, "5001", 0);
        opctest::AddConn(f, 7002, "5001", 0);
        AddDevice(f, "5001");
        AddDevice(f, "6002");
        Add32(f, 3);  // parties
        Add32(f, 0);  // their offset
        Add32(f, 3);
        Add32(f, 22);
        CSTAMessageBuilder m = Event(type, "5001", f);
        for (const char* party : {"5001", "6001", "6002"}) {
            opctest::AddConn(m.raw, 7001, party, 0);
            AddDevice(m.raw, party);
        }
        write(name, m);
    }

    // Agent greeting: connection, 36-byte greeting type, event code, peripheral error code.
    Bytes greeting;
    opctest::AddConn(greeting, 7001, "6001", 0);
    opctest::AddText(greeting, "welcome", 36);
    Add32(greeting, 1);
    Add32(greeting, 0);
    write("agent_greeting", Event(CSTAEventNumber("CSTA_CALL_AGENT_GREETING"), "6001", greeting));

    // Recording events: connection, recording device, and for failed a cause; target info
    // with its private data (six words, then nine strings).
    Bytes recording;
    opctest::AddConn(recording, 7001, "5001", 0);
    AddDevice(recording, "REC1");
    write("recording_started", Event(CSTAEventNumber("CSTA_RECORDING_STARTED_EVENT"), "5001", recording));
    write("recording_ended", Event(CSTAEventNumber("CSTA_RECORDING_ENDED_EVENT"), "5001", recording));
    Bytes failed = recording;
    Add32(failed, 3);
    write("recording_failed", Event(CSTAEventNumber("CSTA_RECORDING_FAILED_EVENT"), "5001", failed));
    CSTAMessageBuilder target = Event(CSTAEventNumber("CSTA_RECORDING_TARGET_INFO_EVENT"), "5001", recording);
    for (uint32_t w : {7u, 1u, 2u, 1u, 1u, 2u}) Add32(target.opc, w);
    for (const char* s : {"corr", "x", "10.1.1.1", "term1", "fork1", "guid-1", "cluster-1", "sip:rec@x", "no disk"})
        opctest::AddString(target.opc, s);
    write("recording_target_info", target);

    // A task event of a non-voice domain, its ECC block at position 17.
    CSTAMessageBuilder task = Event(CSTAEventNumber("CSTA_ESTABLISHED"), "6001", Fields("6001", {"6001", "5001", "6001", ""}, 3, 22));
    task.mrDomainID = 5;
    task.skillTargetID = 1001;
    task.ecc = {1, 0, 4, 'a', 'b', 'c', 0};
    write("task_established", task);
}

// The private event carrying `type`: its type word, then `data`.
void Private(const char* name, uint32_t type, const Bytes& data) {
    CSTAMessageBuilder m;
    m.eventClass = 6;
    m.eventType = CSTAEventNumber("CSTA_PRIVATE");
    Add32(m.body, 0);
    Add32(m.opc, type);
    m.opc.insert(m.opc.end(), data.begin(), data.end());
    Write(name, kCSTA, m.Payload());
}

void PrivateMessages() {
    // RTP: device, port, address, direction, then for started the media words and the CallID,
    // for stopped the CallID.
    for (const uint32_t type : {22u, 23u}) {
        Bytes b;
        AddDevice(b, "6001");
        Add32(b, 40000);
        opctest::AddText(b, "10.0.0.7", 64);
        Add32(b, 1);
        if (type == 22)
            for (uint32_t w : {2u, 64000u, 1u, 20u, 18u}) Add32(b, w);
        Add32(b, 7001);
        Private(type == 22 ? "private_rtp_started" : "private_rtp_stopped", type, b);
    }
    // Dequeued and the call party updates: a connection, a device and words enough for their
    // fixed fields.
    for (const auto& [name, type] : {std::pair{"private_dequeued", 8u}, std::pair{"private_party_update", 13u},
                                     std::pair{"private_party_update_done", 14u}}) {
        Bytes b;
        opctest::AddConn(b, 7001, "6001", 0);
        AddDevice(b, "6001");
        for (int i = 0; i < 64; ++i) Add32(b, i % 3 == 0 ? 0xFFFFFFFF : static_cast<uint32_t>(i));
        Private(name, type, b);
    }
}

void CallMessages() {
    opctest::CallDataBuilder created;
    created.callID = 7003;
    created.texts = {"5001", "6001", "8005551234", "", "1800", "", "6001", "", "", ""};
    created.callVariables[0] = "var1";
    created.ecc = {1, 0, 4, 'a', 'b', 'c', 0};
    created.history = {{"desk1", 100}, {"desk2", 200}};
    Write("opc_call_created", kCreated, WithServerNumber(created.Encode()));
    opctest::CallDataBuilder update = created;
    update.update = true;
    update.callID = 7001;
    update.active = 1;
    update.hint = 1;
    update.texts[2] = "8005550000";
    Write("opc_call_data_update", kDataUpdate, WithServerNumber(update.Encode()));
    Write("opc_call_terminated", kTerminated, WithServerNumber(opctest::CallStateBody(5000, 7002, 0, 0, "6002")));
    Write("opc_call_deactivated", kDeactivated, WithServerNumber(opctest::CallStateBody(5000, 7001, 0, 0, "5001")));
    Write("opc_call_reactivated", kReactivated, WithServerNumber(opctest::CallStateBody(5000, 7001, 0, 0, "5001")));
    Write("opc_call_reclassified", kReclassified,
          WithServerNumber(opctest::CallReclassifiedBody(5000, 7001, 7002, 0, 0, 0, 0, "5001", "6002", "5001")));
    Write("opc_call_type_changed", kTypeChanged, WithServerNumber(opctest::CallTypeChangedBody(5000, 7001, 0, 4, "5001")));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    g_folder = argv[1];
    std::filesystem::create_directories(g_folder);
    CSTAEvents();
    PrivateMessages();
    CallMessages();
    std::printf("wrote %d seeds to %s\n", g_written, argv[1]);
    return 0;
}
