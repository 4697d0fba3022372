#include "peers/opc/opc_corpus.h"

#include <cstring>
#include <fstream>

#include "peers/opc/arm_wire.h"
#include "peers/opc/call_side.h"
#include "peers/opc/opc_standin.h"
#include "peers/opc/opc_wire.h"

namespace opcpeer {

std::vector<std::pair<std::string, std::vector<uint8_t>>> CorpusMessages() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    // A kind whose event WriteEvent rejects simply gets no entry, so the corpus can hold fewer
    // names than kinds without any error.
    auto addEvent = [&](const std::string& name, const CstaEvent& e) {
        std::vector<uint8_t> b;
        std::string error;
        if (WriteEvent(e, &b, &error)) out.emplace_back(name, std::move(b));
    };
    // One counter serves every confirmation below; it goes to BuildConfirmation by pointer.
    uint32_t callID = 1000;
    for (const RequestType& t : RequestTypes()) {
        CstaRequest r;
        r.peripheralID = r.headerPeripheralID = 5000;
        r.eventType = t.type;
        r.invokeID = 0x100 + t.type;
        r.clientInvokeID = 7;
        r.uniqueInstanceID = "desk1";
        r.connection = {42, "1001", 0};
        // The body carries two connections, at offsets 0 and 72, and is then padded with zeros to
        // kRequestBodySize.
        PutConnection(r.body, 0, {42, "1001", 0});
        PutConnection(r.body, 72, {43, "1002", 0});
        r.body.resize(kRequestBodySize, 0);
        addEvent("csta-conf-" + std::to_string(t.confirmation), BuildConfirmation(r, &callID));
        // Type 23 also gives the universal failure body, stored as "csta-conf-53".
        if (t.type == 23) {
            addEvent("csta-conf-53", BuildUniversalFailure(r, 12, 99));
        }
    }
    // This event is reused for each kind below, and every step changes only the fields it needs.
    // Each kind therefore keeps the call 42 connection at offset 4 and whatever the earlier steps
    // left behind.
    CstaEvent e;
    e.peripheralID = e.headerPeripheralID = 5000;
    e.callID = 42;
    e.strings[1] = "1001";
    e.eventClass = kClassUnsolicited;
    e.body.assign(4 + 72, 0);
    PutConnection(e.body, 4, {42, "1001", 0});
    for (uint16_t type : {57, 59, 54}) {
        e.eventType = type;
        addEvent("csta-event-4-" + std::to_string(type), e);
    }
    ServiceInitiatedPD si;
    si.coc = {41, "2001", 0};
    si.corrData = "corr";
    e.eventType = 66;
    e.opc = WriteServiceInitiatedPD(si);
    addEvent("csta-event-4-66", e);
    RecordingTargetInfoPD rti;
    for (size_t i = 0; i < rti.strings.size(); ++i) rti.strings[i] = "s" + std::to_string(i + 1);
    e.eventType = 208;
    e.opc = WriteRecordingTargetInfoPD(rti);
    addEvent("csta-event-4-208", e);
    e.eventClass = kClassEventReport;
    e.eventType = kPrivateEvent;
    // Without this clear, the private event would still carry the recording-target-info bytes
    // written for type 208.
    e.opc.clear();
    PutLE32(e.opc, 0, 8);
    PutLE32(e.opc, 4, 0);
    addEvent("csta-event-6-93", e);

    // Every call event form and OPC call message, from the call side's own commands.
    CallSide calls;
    // Only lines[0] among the "call" lines gives corpus entries ("opc-call-TYPE-new"). The others
    // just set up calls c1 and c2.
    const std::vector<std::string> lines = {
        "call c1 id=2001 src=4001 dst=4002 ani=5551000 dnis=8000 cv1=v1 ecc.1=case history=desk1/100",
        "call c2 id=2002 src=4002 dst=4003",
        "call-created c1 ani=5551001",
        "call-data c1 ani=5551002 srcext=4001 dstext=4002 srclcs=3 dstlcs=2 hint=5",
        "call-deactivated c1",
        "call-reactivated c1",
        "call-type-changed c1 calltypeid=7",
        "call-reclassified c2 id=2003 dst=4005",
        "call-terminated c2",
        "call c2 id=2002 src=4002 dst=4003",
    };
    std::vector<std::string> all = lines;
    for (const CallEventForm& f : CallEventForms()) {
        const std::string name = f.name;
        std::string line = "csta " + name + " c1";
        if (name == "conferenced" || name == "transferred")
            line += " primary=c1@4002 secondary=c2@4002 parties=2001/4003/0,2001/4002/0,2001/5551000/0/-";
        if (name == "queued") line += " queues=5001,5002 groups=17/9101,18/9102";
        if (name == "dequeued") line += " groups=17/9101,-1/0";
        if (name == "party-update") line += " connected=2001/5551000/0";
        if (name == "recording-target-info") line += " rti.addr=10.0.0.50 rti.uri=sip:rec";
        if (name == "service-initiated") line += " si.coccall=2000 si.cocdev=4009";
        if (name == "rtp-started" || name == "rtp-stopped") line += " address=10.0.0.12 port=16384";
        if (name == "agent-greeting") line += " greetingtype=welcome";
        all.push_back(line);
        // The task variants: a domain other than voice, with the ECC of position 17.
        if (name == "established" || name == "queued" || name == "call-cleared")
            all.push_back(line + " mrd=5 stid=9002 taskid=1/2/3 taskbegun=0 ecc=010000006361736500");
        // A conference or transfer takes c2 into c1: the next form gets them back.
        all.push_back("call c1 id=2001 src=4001 dst=4002");
        all.push_back("call c2 id=2002 src=4002 dst=4003");
    }
    for (const std::string& text : all) {
        std::vector<std::string> args;
        std::vector<Outgoing> sent;
        OutgoingStream stream;
        std::string error;
        // Lines that do not split, or that CallSide rejects, are skipped. The form they stand for
        // is then absent from the corpus.
        if (!SplitWords(text, &args) || !calls.RunCommand(args, &sent, &stream, &error)) continue;
        // The calls made again between forms are not new kinds.
        if (args[0] == "call" && text != lines[0]) continue;
        for (Outgoing& o : sent) {
            // The kind is the command with its first five characters cut off, so "call-created"
            // gives "created" and "call-data" gives "data". "call" itself becomes "new".
            const std::string kind = args[0] == "call" ? "new" : args[0].size() > 5 ? args[0].substr(5) : "";
            // Only the task variants, made with " mrd=5", get the "-task" suffix.
            const std::string task = text.find(" mrd=5") != std::string::npos ? "-task" : "";
            out.emplace_back(args[0] == "csta" ? "call-event-" + args[1] + task
                                               : "opc-call-" + std::to_string(o.type) + "-" + kind,
                             std::move(o.body));
        }
    }
    // The layouts taken are those sent from OPC, and type 110 whatever its role.
    for (const ArmLayout& l : ArmLayouts()) {
        if (l.role != ArmRole::kFromOpc && l.type != 110) continue;
        ArmMessage m = NewArmMessage(l);
        m.SetWord(l.invokeAt, 0x31);
        m.SetWord(l.clientAt, 7);
        m.SetWord(l.sessionAt, 12);
        if (l.uii) m.uniqueInstanceID = "desk1";
        // Texts are "t1", "t2" and so on, and the ECC is eight 0x5A bytes, so each field is easy
        // to find when reading the bytes.
        for (size_t i = 0; i < m.texts.size(); ++i) m.texts[i] = "t" + std::to_string(i + 1);
        if (l.ecc) m.ecc.assign(8, 0x5A);
        if (l.list == ArmList::kTasks) m.list = {1, 2, 3};
        if (l.list == ArmList::kMembers) m.list = {5000, 5001, 1, 1};
        std::vector<uint8_t> b;
        std::string error;
        if (WriteArm(l, m, &b, &error)) out.emplace_back("arm-" + std::to_string(l.type), b);
    }
    return out;
}

// Files written before a failure stay on disk. trunc makes a rerun replace files of the same name.
bool WriteCorpus(const std::string& dir, std::string* error) {
    for (const auto& [name, bytes] : CorpusMessages()) {
        const std::string path = dir + "/" + name;
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        // Checking the stream once, after the write, catches both a file that would not open and a
        // write that failed.
        if (!f) {
            *error = "cannot write " + path;
            return false;
        }
    }
    return true;
}

}  // namespace opcpeer
