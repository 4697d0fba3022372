/*
 * Lays out OPC's call reports as little-endian byte buffers. A static table of named forms gives
 * each CSTA call event or private message its body fields, event-specific area words, usual local
 * connection state and subject device field. FieldOffset and FormSize place and size a body by
 * summing FieldSize in table order. The call data writers fill a zeroed fixed part at set offsets,
 * then append padded texts, the ECC block and the history in wire order.
 */
#include "peers/opc/call_wire.h"

namespace opcpeer {

// Fills the 72-byte ExtendedDeviceID at `at`: the id as text of kDeviceIDSize bytes, then the type
// word at 64 and the status word at 68.
void PutExtDevice(std::vector<uint8_t>& b, size_t at, const ExtDevice& d) {
    PutText(b, at, kDeviceIDSize, d.id);
    PutLE32(b, at + 64, d.type);
    PutLE32(b, at + 68, d.status);
}

namespace {

using K = CallFieldKind;
// All bits set; the usual value of the service, skill group and trunk words in the area tables
// below.
constexpr uint32_t kNone = 0xFFFFFFFF;

// Short builders for the form table; only Text carries a width, the other kinds take their size
// from FieldSize.
CallField Conn(const char* n) { return {n, K::kConnection}; }
CallField Dev(const char* n) { return {n, K::kDevice}; }
CallField Word(const char* n) { return {n, K::kWord}; }
CallField Text(const char* n, size_t w) { return {n, K::kText, w}; }

// The state and cause that close most bodies.
std::vector<CallField> With(std::vector<CallField> f, bool cause = true) {
    f.push_back(Word("lcs"));
    if (cause) f.push_back(Word("cause"));
    return f;
}

// Line, line type, service and skill group words, as the events that carry them order them.
const std::vector<AreaWord> kOriginatedArea = {{"line", 32, 0},      {"linetype", 36, 2}, {"service", 40, kNone},
                                               {"serviceid", 44, kNone}, {"sg", 48, kNone},  {"sgid", 52, kNone}};
// Shared by the queued and dequeued forms.
const std::vector<AreaWord> kQueueArea = {{"service", 32, kNone}, {"serviceid", 36, kNone}, {"numqueued", 40, 1},
                                          {"numgroups", 44, 0}};

}  // namespace

// Built once, on the first call, by a function-local static, so the returned reference and
// pointers into it stay valid for the program's life.
const std::vector<CallEventForm>& CallEventForms() {
    static const std::vector<CallEventForm> forms = [] {
        // The originated words plus remq, trunk and trunkgroup.
        std::vector<AreaWord> established = {{"line", 32, 0},        {"linetype", 36, 2}, {"service", 40, kNone},
                                             {"serviceid", 44, kNone}, {"sg", 48, kNone},  {"sgid", 52, kNone},
                                             {"remq", 56, 0},         {"trunk", 60, kNone}, {"trunkgroup", 64, kNone}};
        // A copy, so appending agentext leaves kOriginatedArea, which the originated form uses as
        // is, unchanged.
        std::vector<AreaWord> initiated = kOriginatedArea;
        initiated.push_back({"agentext", 56, 0});  // a text: the form writes it
        // Each entry gives name, event type, private type, body fields, area words, usual lcs and
        // subject field. Forms built without With carry only the lcs or cause words they list
        // themselves, and dequeued passes false so it ends with lcs alone.
        return std::vector<CallEventForm>{
            {"call-cleared", 54, 0, With({Conn("connection")}), {}, 0, ""},
            {"conferenced", 55, 0,
             With({Conn("primary"), Conn("secondary"), Dev("controller"), Dev("added"), Word("count"),
                   Word("offset")}),
             {{"line", 32, 0}, {"linetype", 36, 2}, {"sg", 40, kNone}, {"sgid", 44, kNone}, {"numparties", 48, 0}},
             3, "added"},
            {"connection-cleared", 56, 0, With({Conn("connection"), Dev("releasing")}), {{"callaction", 32, 2}}, 0,
             "releasing"},
            {"delivered", 57, 0,
             With({Conn("connection"), Dev("alerting"), Dev("calling"), Dev("called"), Dev("redirect")}),
             {{"service", 32, kNone},
              {"serviceid", 36, kNone},
              {"incoming", 40, 1},
              {"line", 44, 0},
              {"linetype", 48, 2},
              {"multialert", 52, 0},
              {"sg", 56, kNone},
              {"sgid", 60, kNone},
              {"trunk", 64, kNone},
              {"trunkgroup", 68, kNone}},
             2, "alerting"},
            {"diverted", 58, 0, With({Conn("connection"), Dev("diverting"), Dev("newdest")}),
             {{"service", 32, kNone}, {"serviceid", 36, kNone}}, 2, "newdest"},
            {"established", 59, 0,
             With({Conn("connection"), Dev("answering"), Dev("calling"), Dev("called"), Dev("redirect")}),
             established, 3, "answering"},
            {"failed", 60, 0, With({Conn("connection"), Dev("failing"), Dev("called")}), {}, 6, "failing"},
            {"held", 61, 0, With({Conn("connection"), Dev("holding")}), {}, 4, "holding"},
            {"network-reached", 62, 0, With({Conn("connection"), Dev("trunkused"), Dev("called")}),
             {{"line", 32, 0}, {"linetype", 36, 2}, {"trunk", 40, kNone}, {"trunkgroup", 44, kNone}}, 3,
             "trunkused"},
            {"originated", 63, 0, With({Conn("connection"), Dev("calling"), Dev("called")}), kOriginatedArea, 3,
             "calling"},
            {"queued", 64, 0,
             With({Conn("connection"), Dev("queue"), Dev("calling"), Dev("called"), Dev("redirect"),
                   {"numberqueued", K::kHalfWord}}),
             kQueueArea, 5, "queue"},
            {"retrieved", 65, 0, With({Conn("connection"), Dev("retrieving")}), {}, 3, "retrieving"},
            {"service-initiated", 66, 0, With({Conn("connection")}), initiated, 1, "agentext"},
            {"transferred", 67, 0,
             With({Conn("primary"), Conn("secondary"), Dev("transferring"), Dev("transferred"), Word("count"),
                   Word("offset")}),
             {{"line", 32, 0}, {"linetype", 36, 2}, {"sg", 40, kNone}, {"sgid", 44, kNone}}, 3, "transferred"},
            {"agent-greeting", 158, 0,
             {Conn("connection"), Text("greetingtype", 36), Word("eventcode"), Word("pec")}, {}, 3, ""},
            {"recording-started", 205, 0, {Conn("connection"), Dev("recording")}, {}, 3, ""},
            {"recording-ended", 206, 0, {Conn("connection"), Dev("recording")}, {}, 3, ""},
            {"recording-failed", 207, 0, {Conn("connection"), Dev("recording"), Word("cause")}, {}, 3, ""},
            {"recording-target-info", 208, 0, {Conn("connection"), Dev("recording")}, {}, 3, ""},
            {"dequeued", kPrivateEvent, 8, With({Conn("connection")}, false), kQueueArea, 0, ""},
            {"party-update", kPrivateEvent, 13,
             {Conn("connection"), Word("src"), Word("lcs"), Text("agentext", 64), Word("sg"), Word("line"),
              Word("linetype"), Text("reserved", 136), Conn("connected")},
             {{"calltype", 32, 1}, {"sgid", 36, kNone}}, 3, "agentext"},
            {"rtp-started", kPrivateEvent, 22,
             {Dev("device"), Word("port"), Text("address", 64), Word("direction"), Word("rtptype"), Word("bitrate"),
              Word("echo"), Word("packetsize"), Word("payload"), Word("callid")},
             {}, 3, "device"},
            {"rtp-stopped", kPrivateEvent, 23,
             {Dev("device"), Word("port"), Text("address", 64), Word("direction"), Word("callid")}, {}, 3,
             "device"},
        };
    }();
    return forms;
}

// Linear search for the first form whose name matches; the pointer refers into the static table.
const CallEventForm* FindCallEventForm(const std::string& name) {
    for (const CallEventForm& f : CallEventForms())
        if (name == f.name) return &f;
    return nullptr;
}

// Connection and device fields both take kConnectionIDSize; a half word still takes a full 4-byte
// slot.
size_t FieldSize(const CallField& f) {
    switch (f.kind) {
        case K::kConnection:
        case K::kDevice: return kConnectionIDSize;
        case K::kWord:
        case K::kHalfWord: return 4;
        case K::kText: return f.width;
    }
    // Reached only for a kind outside the enum.
    return 0;
}

// Sums the sizes of the fields before the named one. For "held" (connection, holding, lcs, cause):
// connection at 4, holding at 4 + kConnectionIDSize, lcs at 4 + 2 * kConnectionIDSize, cause 4
// bytes after it.
size_t FieldOffset(const CallEventForm& form, const std::string& field) {
    size_t at = 4;  // the monitor id, or the private type word
    for (const CallField& f : form.fields) {
        if (field == f.name) return at;
        at += FieldSize(f);
    }
    return std::string::npos;
}

// The same sum over every field; for "held" that is 12 + 2 * kConnectionIDSize.
size_t FormSize(const CallEventForm& form) {
    size_t at = 4;
    for (const CallField& f : form.fields) at += FieldSize(f);
    return at;
}

// Appends each entry at the current end: its connection, then its device right after
// kConnectionIDSize bytes. An empty list gives an empty buffer.
std::vector<uint8_t> WritePartyList(const std::vector<PartyEntry>& parties) {
    std::vector<uint8_t> b;
    for (const PartyEntry& p : parties) {
        const size_t at = b.size();
        PutConnection(b, at, p.connection);
        PutExtDevice(b, at + kConnectionIDSize, p.device);
    }
    return b;
}

// Same order as CallDataMsg::texts, which AppendCallTexts writes after src and dst.
const char* const kCallDataTextNames[8] = {"ani",    "uui",    "dnis",      "ced",
                                           "dialed", "wrapup", "custphone", "custacct"};

// Appends a 4-byte id, the value's bytes and a NUL; id 3 with "ab" adds 7 bytes.
void AppendEccScalar(std::vector<uint8_t>& bindata, int32_t id, const std::string& value) {
    const size_t at = bindata.size();
    PutLE32(bindata, at, static_cast<uint32_t>(id));
    bindata.insert(bindata.end(), value.begin(), value.end());
    bindata.push_back(0);
}

namespace {

// The ECC block (length word, BINDATA, NUL fill to a multiple of 4), then the history: each
// entry a padded signature and a 32-bit time stamp.
void AppendEccAndHistory(std::vector<uint8_t>& b, const CallDataMsg& m) {
    const size_t at = b.size();
    // The stated length is eccLength when it is zero or more, otherwise the real size.
    PutLE32(b, at, m.eccLength >= 0 ? static_cast<uint32_t>(m.eccLength) : static_cast<uint32_t>(m.ecc.size()));
    b.insert(b.end(), m.ecc.begin(), m.ecc.end());
    // Padding always follows the real ecc size, whatever length word was stated: 5 BINDATA bytes
    // take 8, so the block is 12 bytes, and an empty ecc leaves only the length word.
    b.resize(at + 4 + ((m.ecc.size() + 3) & ~size_t{3}), 0);
    for (const HistoryEntry& h : m.history) {
        AppendPadded(b, h.signature);
        // Writing at b.size() appends the stamp after the signature.
        PutLE32(b, b.size(), h.timestamp);
    }
}

// The words both call data messages begin with, and the router call key at 40.
void PutCallDataHead(std::vector<uint8_t>& b, const CallDataMsg& m) {
    // Writes only at fixed offsets, so `b` must already hold the caller's zeroed fixed part (at
    // least 52 bytes).
    PutLE32(b, 0, m.peripheralID);
    PutLE16(b, 4, m.peripheralType);
    // An explicit historyCount overrides the real entry count; either one goes out as its 16-bit
    // pattern.
    PutLE16(b, 6, static_cast<uint16_t>(m.historyCount ? *m.historyCount : static_cast<int16_t>(m.history.size())));
    PutLE16(b, 8, m.callType);
    PutLE16(b, 10, m.disposition);
    PutLE32(b, 12, m.campaignID);
    PutLE32(b, 16, m.queryRuleID);
    // The three router call key words fill offsets 40 to 51.
    for (size_t i = 0; i < 3; ++i) PutLE32(b, 40 + 4 * i, m.routerKey[i]);
}

// Twenty padded strings: src, dst, the eight texts, then the ten call variables.
void AppendCallTexts(std::vector<uint8_t>& b, const CallDataMsg& m) {
    AppendPadded(b, m.src);
    AppendPadded(b, m.dst);
    for (const std::string& t : m.texts) AppendPadded(b, t);
    for (const std::string& v : m.variables) AppendPadded(b, v);
}

}  // namespace

std::vector<uint8_t> WriteCallCreated(const CallDataMsg& m) {
    // A 56-byte fixed part; the word at 20 is never written and stays zero.
    std::vector<uint8_t> b(56, 0);
    PutCallDataHead(b, m);
    PutLE32(b, 24, m.callID);
    PutLE32(b, 28, m.srcType);
    PutLE32(b, 32, m.dstType);
    PutLE32(b, 36, m.trunkGroup);
    PutLE32(b, 52, m.hint);
    AppendCallTexts(b, m);
    AppendEccAndHistory(b, m);
    return b;
}

std::vector<uint8_t> WriteCallDataUpdate(const CallDataMsg& m) {
    // A 60-byte fixed part; bytes 30-31 and 58-59 stay zero, and the strings come after it.
    std::vector<uint8_t> b(60, 0);
    PutCallDataHead(b, m);
    PutLE32(b, 20, m.callID);
    PutLE32(b, 24, m.trunkGroup);
    PutLE16(b, 28, m.active);
    PutLE32(b, 32, m.srcType);
    PutLE32(b, 36, m.dstType);
    // Only the low 16 bits of hint fit here.
    PutLE16(b, 52, static_cast<uint16_t>(m.hint));
    PutLE16(b, 54, m.srcLcs);
    PutLE16(b, 56, m.dstLcs);
    AppendCallTexts(b, m);
    // The agent extensions follow the call variables and come before the ECC block.
    AppendPadded(b, m.srcAgentExt);
    AppendPadded(b, m.dstAgentExt);
    AppendEccAndHistory(b, m);
    return b;
}

std::vector<uint8_t> WriteCallStateMsg(const CallStateMsg& m) {
    // The word at 4 is never written and stays zero.
    std::vector<uint8_t> b(20, 0);
    PutLE32(b, 0, m.peripheralID);
    PutLE32(b, 8, m.callID);
    PutLE32(b, 12, m.devType);
    PutLE32(b, 16, m.hint);
    AppendPadded(b, m.device);
    return b;
}

std::vector<uint8_t> WriteCallReclassified(const CallReclassifiedMsg& m) {
    // The word at 4 stays zero; the three devices follow the 32 bytes as old, new source, new
    // destination.
    std::vector<uint8_t> b(32, 0);
    PutLE32(b, 0, m.peripheralID);
    PutLE32(b, 8, m.oldCallID);
    PutLE32(b, 12, m.newCallID);
    PutLE32(b, 16, m.oldType);
    PutLE32(b, 20, m.newSrcType);
    PutLE32(b, 24, m.newDstType);
    PutLE32(b, 28, m.hint);
    AppendPadded(b, m.oldDevice);
    AppendPadded(b, m.newSrc);
    AppendPadded(b, m.newDst);
    return b;
}

std::vector<uint8_t> WriteCallTypeChanged(const CallTypeChangedMsg& m) {
    // Four words with no gap, then the device.
    std::vector<uint8_t> b(16, 0);
    PutLE32(b, 0, m.peripheralID);
    PutLE32(b, 4, m.callID);
    PutLE32(b, 8, m.devType);
    PutLE32(b, 12, m.callTypeID);
    AppendPadded(b, m.device);
    return b;
}

}  // namespace opcpeer
