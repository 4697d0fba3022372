/*
 * Builds the call messages a scripted OPC peer sends from text commands, and keeps a table of
 * named calls (calls_, guarded by mu_) that gives later commands their default values. Each call
 * command starts from the named call's stored identity, applies key=value words, writes the body,
 * patches it with FIELD overrides, then commits the new state and queues one Outgoing with its log
 * line. CSTA events take their values in a fixed order: table defaults, then named words, then
 * byte overrides, after which Follow moves the call's party list as the event implies. The
 * call-events load mode ignores the table and returns a stream closure that hands out paced,
 * time-stamped messages one at a time.
 */
#include "peers/opc/call_side.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <initializer_list>
#include <memory>

#include "peers/opc/opc_standin.h"
#include "platform/clock.h"

namespace opcpeer {

// Linear search by device name. The pointer aims into `parties`, so any later SetParty push or
// RemoveParty erase can invalidate it.
CallParty* CallEntry::Party(const std::string& device) {
    for (CallParty& p : parties)
        if (p.device == device) return &p;
    return nullptr;
}

// An empty device is ignored, so callers can pass the empty string of an unknown device field
// without adding a party. A device is never listed twice: an existing entry only gets its state
// replaced.
void CallEntry::SetParty(const std::string& device, int32_t state) {
    if (device.empty()) return;
    if (CallParty* p = Party(device)) p->state = state;
    else parties.push_back({device, state});
}

// Erase-remove of every entry with this device; a device that is not listed leaves the vector
// unchanged.
void CallEntry::RemoveParty(const std::string& device) {
    parties.erase(std::remove_if(parties.begin(), parties.end(),
                                 [&](const CallParty& p) { return p.device == device; }),
                  parties.end());
}

// Returns false only when the key has neither the "si." nor the "rti." prefix, so the caller can
// try its own keys. For a recognised prefix it returns true and reports problems through *error,
// so the caller must clear *error first and test it afterwards. *which records the first kind
// seen; for example "si.sg=4" followed by "rti.line=1" sets the error.
bool TakePrivateDataWord(const std::string& k, const std::string& v, ServiceInitiatedPD* si,
                         RecordingTargetInfoPD* rti, char* which, std::string* error) {
    const bool isSi = k.rfind("si.", 0) == 0, isRti = k.rfind("rti.", 0) == 0;
    if (!isSi && !isRti) return false;
    const char mine = isSi ? 's' : 'r';
    // Comma expression: the error is stored and true is returned, meaning the word was consumed.
    if (*which && *which != mine) return *error = "si.* and rti.* in one event", true;
    *which = mine;
    if (k == "si.agext") return si->agentExtension = v, true;
    if (k == "si.corr") return si->corrData = v, true;
    if (k == "si.cocdev") return si->coc.deviceID = v, true;
    // Position in this array is the index into rti->strings, so "rti.uri" fills strings[7]; the
    // loop bound of 9 equals the array's length.
    static const char* const rtiStrings[] = {"rti.corr", "rti.s2",      "rti.addr", "rti.term", "rti.mfdname",
                                             "rti.guid", "rti.cluster", "rti.uri",  "rti.err"};
    for (size_t s = 0; s < 9; ++s)
        if (k == rtiStrings[s]) return rti->strings[s] = v, true;
    const struct {
        const char* key;
        uint32_t* at;
    } numbers[] = {
        {"si.sg", &si->skillGroup},
        {"si.line", &si->line},
        {"si.linetype", &si->lineType},
        {"si.dev", &si->device},
        {"si.coccall", &si->coc.callID},
        {"si.cocdevtype", &si->coc.deviceIDType},
        {"si.agstid", &si->agentSkillTargetID},
        {"si.key1", &si->routerCallKey[0]},
        {"si.key2", &si->routerCallKey[1]},
        {"rti.line", &rti->line},
        {"rti.linetype", &rti->lineType},
        {"rti.rectype", &rti->recordingType},
        {"rti.mfdtype", &rti->mediaForkingDeviceType},
        {"rti.rtype", &rti->recorderType},
        {"rti.rstatus", &rti->recorderStatus},
    };
    // A recognised numeric key still returns true when its value fails to parse; only *error tells
    // the caller.
    for (const auto& n : numbers)
        if (k == n.key) {
            if (!ScriptNumber(v, n.at)) *error = "bad number in " + k + "=" + v;
            return true;
        }
    *error = "unknown key " + k;
    return true;
}

namespace {

// All ones: the call ID of "no call" and the default cause word; the signed log formats print it
// as -1.
constexpr uint32_t kNone = 0xFFFFFFFF;
// Upper bounds for the call-events count and its calls= slot count, and the default first call ID
// of the load calls.
constexpr uint32_t kMaxLoadEvents = 100000000;
constexpr uint32_t kMaxLoadCalls = 100000;
constexpr uint32_t kFirstLoadCallID = 3000001;

// Stores the reason and returns false, so a check can end with a single `return Fail(...)`.
bool Fail(std::string* error, const std::string& why) {
    *error = why;
    return false;
}

// Wraps a text in double quotes for log lines, with no escaping of quotes inside.
std::string Q(const std::string& s) { return "\"" + s + "\""; }

// Renders a connection as (callID,"device",type), with the call ID signed so kNone shows as -1.
std::string ConnText(const ConnectionID& c) {
    return Format("(%d,%s,%u)", static_cast<int32_t>(c.callID), Q(c.deviceID).c_str(), c.deviceIDType);
}

// True only for exactly one group of three numbers; on a failed number, `out` may already be
// partly written.
bool Triple(const std::string& v, uint32_t (&out)[3]) {
    std::vector<std::vector<std::string>> g;
    return ScriptGroups(v, 3, &g) && g.size() == 1 && ScriptNumber(g[0][0], &out[0]) &&
           ScriptNumber(g[0][1], &out[1]) && ScriptNumber(g[0][2], &out[2]);
}

// Generic overrides of a written body: FIELD words.
bool TakeField(const std::string& word, FieldSet* set) {
    // A word that ParseField accepts becomes a byte override of the written body; any other word
    // is left for the key=value parsers.
    FieldSet::Field f;
    if (!ParseField(word, &f)) return false;
    set->fields.push_back(f);
    return true;
}

// The words of a call message command: FIELD overrides, then key=value words into the
// named numbers and texts. False with *error for a word that is none of them.
struct WordTarget {
    const char* key;
    uint32_t* number;
    std::string* text;
};
// Each word is first tried as a FIELD override, then as key=value. If two targets share a key the
// later one wins. A target with a text pointer takes the value as it stands; otherwise the value
// must parse as a number. The first bad word ends the scan with an error, and values already
// stored stay stored.
bool TakeWords(const std::vector<std::string>& args, size_t from, std::initializer_list<WordTarget> targets,
               FieldSet* fields, std::string* error) {
    for (size_t i = from; i < args.size(); ++i) {
        std::string k, v;
        if (TakeField(args[i], fields)) continue;
        if (!ScriptKeyValue(args[i], &k, &v)) return Fail(error, "bad word " + args[i]);
        const WordTarget* t = nullptr;
        for (const WordTarget& w : targets)
            if (k == w.key) t = &w;
        if (!t) return Fail(error, "unknown key " + k);
        if (t->text) *t->text = v;
        else if (!ScriptNumber(v, t->number)) return Fail(error, "bad number in " + args[i]);
    }
    return true;
}

// The call data words of created and data update; false when `k` is none of them.
bool TakeCallData(const std::string& k, const std::string& v, CallDataMsg* m, std::string* error) {
    // Same convention as TakePrivateDataWord: true when the key is one of the call data keys, with
    // *error set for a bad value; false lets the caller try its own keys. The eight text names are
    // checked first.
    for (size_t i = 0; i < 8; ++i)
        if (k == kCallDataTextNames[i]) return m->texts[i] = v, true;
    // "cvN" with N from 1 to 10 fills variables[N-1], so cv3 goes to variables[2]; cv0 and cv11
    // are errors. A bare "cv" is too short to match here.
    if (k.size() >= 3 && k.rfind("cv", 0) == 0 && k.find_first_not_of("0123456789", 2) == std::string::npos) {
        const int n = std::atoi(k.c_str() + 2);
        if (n < 1 || n > 10) return *error = "no call variable " + k, true;
        return m->variables[n - 1] = v, true;
    }
    if (k == "ecc") {
        // The hex is decoded first and its length checked afterwards against kMaxEcc.
        if (!ParseHex(v, &m->ecc) || m->ecc.size() > kMaxEcc) *error = "bad ecc " + v;
        return true;
    }
    if (k.rfind("ecc.", 0) == 0) {
        uint32_t id = 0;
        // ecc.ID appends one scalar item to whatever ECC is already present. The ID is read
        // unsigned and then taken as signed, so zero and values of 0x80000000 and above are
        // rejected.
        if (!ScriptNumber(k.substr(4), &id) || static_cast<int32_t>(id) <= 0) return *error = "bad " + k, true;
        AppendEccScalar(m->ecc, static_cast<int32_t>(id), v);
        return true;
    }
    if (k == "history") {
        std::vector<std::vector<std::string>> g;
        // The list is cleared first, so a history word replaces earlier entries. A bad timestamp
        // stops the scan with the entries before it kept.
        m->history.clear();
        if (!ScriptGroups(v, 2, &g)) return *error = "bad history " + v, true;
        for (const auto& e : g) {
            HistoryEntry h;
            h.signature = e[0];
            if (!ScriptNumber(e[1], &h.timestamp)) return *error = "bad history " + v, true;
            m->history.push_back(h);
        }
        return true;
    }
    if (k == "key") {
        if (!Triple(v, m->routerKey)) *error = "bad key " + v;
        return true;
    }
    // Keys listed here take a number; any other key returns false. The 16-bit fields are truncated
    // by the cast (calltype=65537 stores 1), and nhistory is stored as a signed 16-bit value.
    static const char* const numbers[] = {"calltype", "disp",   "campaign", "queryrule", "trunkgroup", "hint",
                                          "ecclen",   "nhistory", "active", "srclcs",    "dstlcs"};
    if (std::find_if(std::begin(numbers), std::end(numbers), [&](const char* n) { return k == n; }) ==
        std::end(numbers))
        return false;
    uint32_t n = 0;
    if (!ScriptNumber(v, &n)) return *error = "bad number in " + k + "=" + v, true;
    if (k == "calltype") m->callType = static_cast<uint16_t>(n);
    else if (k == "disp") m->disposition = static_cast<uint16_t>(n);
    else if (k == "campaign") m->campaignID = n;
    else if (k == "queryrule") m->queryRuleID = n;
    else if (k == "trunkgroup") m->trunkGroup = n;
    else if (k == "hint") m->hint = n;
    else if (k == "ecclen") m->eccLength = n;
    else if (k == "nhistory") m->historyCount = static_cast<int16_t>(n);
    else if (k == "active") m->active = static_cast<uint16_t>(n);
    else if (k == "srclcs") m->srcLcs = static_cast<uint16_t>(n);
    else m->dstLcs = static_cast<uint16_t>(n);
    return true;
}

// The part of a call's identity that its call messages carry.
void FillIdentity(const CallEntry& c, CallDataMsg* m) {
    // Seeds a call message with the call's stored identity, so words only need to name what
    // differs.
    m->peripheralID = c.peripheralID;
    m->peripheralType = c.peripheralType;
    m->callID = c.callID;
    m->srcType = c.srcType;
    m->dstType = c.dstType;
    m->src = c.src;
    m->dst = c.dst;
}

// The usual value of a device field of an event on call `c`.
ExtDevice DefaultDevice(const std::string& name, const CallEntry& c) {
    // `known` marks an empty id with status 1 and a present id with status 0, the same convention
    // ParseDevice uses for "-". `last` falls back to the destination when no device has been
    // recorded yet.
    auto known = [](const std::string& id) { return id.empty() ? ExtDevice{"", 0, 1} : ExtDevice{id, 0, 0}; };
    const std::string last = !c.last.empty() ? c.last : c.dst;
    // Only the calling device takes the call's source type; the other defaults use type 0.
    if (name == "calling") return {c.src, c.srcType, c.src.empty() ? 1u : 0u};
    if (name == "called" || name == "alerting" || name == "failing") return known(c.dst);
    if (name == "answering" || name == "diverting") return known(!c.alerting.empty() ? c.alerting : c.dst);
    if (name == "retrieving") {
        // The first party in state 4, the state Follow gives a party on a held event.
        for (const CallParty& p : c.parties)
            if (p.state == 4) return known(p.device);
        return known(last);
    }
    if (name == "holding" || name == "releasing" || name == "controller" || name == "transferring" ||
        name == "device")
        return known(last);
    // A device name with no default here goes out with status 1.
    return {"", 0, 1};
}

// A connection word: ID/DEV/TYPE, NAME@DEV or DEV.
bool ParseConnection(const std::string& v, const std::map<std::string, CallEntry>& calls, const CallEntry& c,
                     ConnectionID* out) {
    // The NAME@DEV form is tested first, so everything after the '@' is the device even if it
    // holds a slash. For example, "b@1002" gives {callID of call b, "1002", 0}, and it fails if
    // call b is not in the table. ID/DEV/TYPE sets all three parts, and a plain DEV uses the
    // current call's ID with type 0. Every form rejects a device longer than kDeviceIDSize.
    const size_t at = v.find('@');
    if (at != std::string::npos) {
        auto it = calls.find(v.substr(0, at));
        if (it == calls.end()) return false;
        *out = {it->second.callID, v.substr(at + 1), 0};
        return out->deviceID.size() <= kDeviceIDSize;
    }
    std::vector<std::vector<std::string>> g;
    if (v.find('/') != std::string::npos) {
        if (!ScriptGroups(v, 3, &g) || g.size() != 1 || g[0][1].size() > kDeviceIDSize) return false;
        out->deviceID = g[0][1];
        // The device is stored before the numbers are parsed, so a failure can leave *out partly
        // changed.
        return ScriptNumber(g[0][0], &out->callID) && ScriptNumber(g[0][2], &out->deviceIDType);
    }
    if (v.size() > kDeviceIDSize) return false;
    *out = {c.callID, v, 0};
    return true;
}

// A device word: DEV, DEV/TYPE/STATUS or - (not known).
bool ParseDevice(const std::string& v, ExtDevice* out) {
    // "-" gives status 1, the same value DefaultDevice uses for a device it cannot name.
    if (v == "-") return *out = {"", 0, 1}, true;
    if (v.find('/') == std::string::npos) return *out = {v, 0, 0}, v.size() <= kDeviceIDSize;
    std::vector<std::vector<std::string>> g;
    if (!ScriptGroups(v, 3, &g) || g.size() != 1 || g[0][0].size() > kDeviceIDSize) return false;
    out->id = g[0][0];
    return ScriptNumber(g[0][1], &out->type) && ScriptNumber(g[0][2], &out->status);
}

// The queue device IDs ("Q" and the number) of a queue text, as the server names them.
std::vector<std::string> QueueParties(const std::string& text) {
    // Splits on single spaces and skips the empty pieces between doubled spaces, so "12  7" gives
    // "Q12" and "Q7". When no space remains, find's npos is clamped to the text's size, and from =
    // size + 1 ends the loop.
    std::vector<std::string> out;
    size_t from = 0;
    while (from < text.size()) {
        const size_t end = std::min(text.find(' ', from), text.size());
        if (end > from) out.push_back("Q" + text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

// One event being built: its message, and the values the form's fields take.
struct EventBuild {
    CstaEvent e;
    std::vector<uint8_t>* block = nullptr;  // the body, or the OPC private data
    size_t base = 0;                        // where the form's fields begin in it
};

}  // namespace

// Lists exactly the eleven command names that RunCommand dispatches.
bool CallSide::Takes(const std::string& command) {
    static const char* const commands[] = {"call",          "task",              "call-created",
                                           "call-data",     "call-terminated",   "call-deactivated",
                                           "call-reactivated", "call-reclassified", "call-type-changed",
                                           "csta",          "call-events"};
    return std::find_if(std::begin(commands), std::end(commands), [&](const char* c) { return command == c; }) !=
           std::end(commands);
}

// Copies the entry while holding the lock, so the caller gets a snapshot that later commands
// cannot change.
bool CallSide::Find(const std::string& name, CallEntry* out) const {
    std::lock_guard<std::mutex> g(mu_);
    auto it = calls_.find(name);
    if (it == calls_.end()) return false;
    *out = it->second;
    return true;
}

namespace {

// The call data message of a call command: its words over the call's identity, then FIELD
// overrides over the written body.
bool BuildCallData(const std::vector<std::string>& args, size_t from, CallEntry* c, bool update,
                   std::vector<uint8_t>* body, std::string* line, std::string* error) {
    // Runs in order: identity, words, write, FIELD overrides, then commit to *c. Because the
    // commit comes last, a failure at any step leaves *c as it was. Words that none of the call
    // data keys claim fall through to the identity keys. srcext and dstext are accepted only for a
    // data update. An unknown key whose value is not a number is reported as a bad word, not as an
    // unknown key.
    CallDataMsg m;
    FillIdentity(*c, &m);
    FieldSet fields;
    for (size_t i = from; i < args.size(); ++i) {
        std::string k, v;
        if (TakeField(args[i], &fields)) continue;
        if (!ScriptKeyValue(args[i], &k, &v)) return Fail(error, "bad word " + args[i]);
        // TakeCallData reports only through *error, so an old message must not be left in it.
        error->clear();
        if (TakeCallData(k, v, &m, error)) {
            if (!error->empty()) return false;
            continue;
        }
        uint32_t n = 0;
        if (k == "src" || k == "dst") (k == "src" ? m.src : m.dst) = v;
        else if (update && (k == "srcext" || k == "dstext")) (k == "srcext" ? m.srcAgentExt : m.dstAgentExt) = v;
        else if (!ScriptNumber(v, &n)) return Fail(error, "bad word " + args[i]);
        else if (k == "id") m.callID = n;
        else if (k == "periph") m.peripheralID = n;
        else if (k == "ptype") m.peripheralType = static_cast<uint16_t>(n);
        else if (k == "srctype") m.srcType = n;
        else if (k == "dsttype") m.dstType = n;
        else return Fail(error, "unknown key " + k);
    }
    *body = update ? WriteCallDataUpdate(m) : WriteCallCreated(m);
    // Overrides patch the written bytes; Apply is bounded by kMaxBody.
    if (!fields.Apply(*body, kMaxBody)) return Fail(error, "a field lies beyond the message");
    c->peripheralID = m.peripheralID;
    c->peripheralType = m.peripheralType;
    c->callID = m.callID;
    c->srcType = m.srcType;
    c->dstType = m.dstType;
    // When the source changes, the old source's party goes away, and the new source joins with
    // state 0 unless it is already a party.
    if (m.src != c->src) c->RemoveParty(c->src);
    c->src = m.src;
    c->dst = m.dst;
    if (!c->src.empty() && !c->Party(c->src)) c->SetParty(c->src, 0);
    *line = Format("periph %u call %d src %s dst %s ecc %zu history %zu hint %u", m.peripheralID,
                   static_cast<int32_t>(m.callID), Q(m.src).c_str(), Q(m.dst).c_str(), m.ecc.size(),
                   m.history.size(), m.hint);
    return true;
}

}  // namespace

// "call NAME" makes a fresh entry numbered from nextCallID_ and replaces any call of that name.
// "call-created NAME" resends an existing call with the words applied over its stored values. The
// name "-" is refused because csta uses it for "no call". All work is done on a local copy, so a
// failure leaves the table unchanged.
bool CallSide::CmdCall(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error) {
    if (args.size() < 2 || args[1].empty() || args[1] == "-") return Fail(error, "call needs a name");
    std::lock_guard<std::mutex> g(mu_);
    CallEntry c;
    c.callID = nextCallID_;
    std::vector<uint8_t> body;
    std::string line;
    const bool created = args[0] == "call-created";
    if (created) {
        auto it = calls_.find(args[1]);
        if (it == calls_.end()) return Fail(error, "no call " + args[1]);
        c = it->second;
    }
    if (!BuildCallData(args, 2, &c, false, &body, &line, error)) return false;
    if (!created) {
        // A fresh call starts with the source as its only party, in state 0.
        c.parties.clear();
        c.SetParty(c.src, 0);
        // Keeps automatic IDs above any explicit one: with nextCallID_ at 10 and id=42, the next
        // fresh call gets 43. A resent call-created does not move the counter.
        if (c.callID >= nextCallID_) nextCallID_ = c.callID + 1;
    }
    calls_[args[1]] = c;
    out->push_back({kCallCreatedEvent, std::move(body),
                    "parlo-opc: send CTI_CALL_CREATED_EVENT " + args[1] + " " + line});
    return true;
}

// Records a task in the table and sends nothing. The entry exists to give later csta events their
// header fields (MRD, skill target, task IDs). The MRD defaults to 5, and id= advances nextCallID_
// the same way a fresh call does.
bool CallSide::CmdTask(const std::vector<std::string>& args, std::string* error) {
    if (args.size() < 2 || args[1].empty() || args[1] == "-") return Fail(error, "task needs a name");
    std::lock_guard<std::mutex> g(mu_);
    CallEntry c;
    c.task = true;
    c.mrDomainID = 5;
    c.callID = nextCallID_;
    for (size_t i = 2; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!ScriptKeyValue(args[i], &k, &v)) return Fail(error, "bad word " + args[i]);
        if (k == "taskid" || k == "prevtask") {
            if (!Triple(v, k == "taskid" ? c.taskID : c.previousTaskID)) return Fail(error, "bad " + args[i]);
        } else if (!ScriptNumber(v, &n)) {
            return Fail(error, "bad number in " + args[i]);
        } else if (k == "mrd") c.mrDomainID = n;
        else if (k == "periph") c.peripheralID = n;
        else if (k == "ptype") c.peripheralType = static_cast<uint16_t>(n);
        else if (k == "stid") c.skillTargetID = n;
        else if (k == "id") c.callID = n;
        else return Fail(error, "unknown key " + k);
    }
    if (c.callID >= nextCallID_) nextCallID_ = c.callID + 1;
    calls_[args[1]] = c;
    return true;
}

// Works on a copy and writes it back only after the body is built, so a bad word leaves the stored
// call as it was.
bool CallSide::CmdCallData(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error) {
    if (args.size() < 2) return Fail(error, "call-data needs a call");
    std::lock_guard<std::mutex> g(mu_);
    auto it = calls_.find(args[1]);
    if (it == calls_.end()) return Fail(error, "no call " + args[1]);
    CallEntry c = it->second;
    std::vector<uint8_t> body;
    std::string line;
    if (!BuildCallData(args, 2, &c, true, &body, &line, error)) return false;
    it->second = c;
    out->push_back({kCallDataUpdateEvent, std::move(body),
                    "parlo-opc: send CTI_CALL_DATA_UPDATE_EVENT " + args[1] + " " + line});
    return true;
}

// The message starts from the call's stored peripheral, call ID, source type and source device.
// The command name chooses the event type, and any name other than the first two gives a
// reactivated event.
bool CallSide::CmdCallState(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error) {
    if (args.size() < 2) return Fail(error, args[0] + " needs a call");
    std::lock_guard<std::mutex> g(mu_);
    auto it = calls_.find(args[1]);
    if (it == calls_.end()) return Fail(error, "no call " + args[1]);
    CallStateMsg m{it->second.peripheralID, it->second.callID, it->second.srcType, 0, it->second.src};
    FieldSet fields;
    if (!TakeWords(args, 2,
                   {{"dev", nullptr, &m.device}, {"id", &m.callID, nullptr}, {"devtype", &m.devType, nullptr},
                    {"hint", &m.hint, nullptr}, {"periph", &m.peripheralID, nullptr}},
                   &fields, error))
        return false;
    const uint8_t type = args[0] == "call-terminated"    ? kCallTerminatedEvent
                         : args[0] == "call-deactivated" ? kCallDeactivatedEvent
                                                         : kCallReactivatedEvent;
    std::vector<uint8_t> body = WriteCallStateMsg(m);
    if (!fields.Apply(body, kMaxBody)) return Fail(error, "a field lies beyond the message");
    // A terminate of another call ID (-1: every private call) leaves this call in the table.
    if (type == kCallTerminatedEvent && m.callID == it->second.callID) calls_.erase(it);
    out->push_back({type, std::move(body),
                    Format("parlo-opc: send %s %s periph %u call %d dev %s hint %u", OpcTypeName(type).c_str(),
                           args[1].c_str(), m.peripheralID, static_cast<int32_t>(m.callID), Q(m.device).c_str(),
                           m.hint)});
    return true;
}

// Every "new" value defaults to the call's current one, so words change only what they name. The
// table is updated after the body passes its overrides; a failure before that leaves the call
// unchanged.
bool CallSide::CmdReclassified(const std::vector<std::string>& args, std::vector<Outgoing>* out,
                               std::string* error) {
    if (args.size() < 2) return Fail(error, "call-reclassified needs a call");
    std::lock_guard<std::mutex> g(mu_);
    auto it = calls_.find(args[1]);
    if (it == calls_.end()) return Fail(error, "no call " + args[1]);
    CallEntry& c = it->second;
    CallReclassifiedMsg m;
    m.peripheralID = c.peripheralID;
    m.oldCallID = m.newCallID = c.callID;
    m.oldType = m.newSrcType = c.srcType;
    m.newDstType = c.dstType;
    m.oldDevice = m.newSrc = c.src;
    m.newDst = c.dst;
    FieldSet fields;
    if (!TakeWords(args, 2,
                   {{"src", nullptr, &m.newSrc}, {"dst", nullptr, &m.newDst}, {"olddev", nullptr, &m.oldDevice},
                    {"id", &m.newCallID, nullptr}, {"oldid", &m.oldCallID, nullptr},
                    {"srctype", &m.newSrcType, nullptr}, {"dsttype", &m.newDstType, nullptr},
                    {"oldtype", &m.oldType, nullptr}, {"hint", &m.hint, nullptr}},
                   &fields, error))
        return false;
    std::vector<uint8_t> body = WriteCallReclassified(m);
    if (!fields.Apply(body, kMaxBody)) return Fail(error, "a field lies beyond the message");
    c.callID = m.newCallID;
    // Comma expression: only when the source changes is the old source's party removed and the new
    // source added, in state 3.
    if (m.newSrc != c.src) c.RemoveParty(c.src), c.SetParty(m.newSrc, 3);
    c.src = m.newSrc;
    c.srcType = m.newSrcType;
    c.dst = m.newDst;
    c.dstType = m.newDstType;
    out->push_back({kCallReclassifiedEvent, std::move(body),
                    Format("parlo-opc: send CTI_CALL_RECLASSIFIED_EVENT %s periph %u old %d %s new %d src %s dst %s",
                           args[1].c_str(), m.peripheralID, static_cast<int32_t>(m.oldCallID),
                           Q(m.oldDevice).c_str(), static_cast<int32_t>(m.newCallID), Q(m.newSrc).c_str(),
                           Q(m.newDst).c_str())});
    return true;
}

// Builds and queues the event only; the stored call is not changed.
bool CallSide::CmdTypeChanged(const std::vector<std::string>& args, std::vector<Outgoing>* out,
                              std::string* error) {
    if (args.size() < 2) return Fail(error, "call-type-changed needs a call");
    std::lock_guard<std::mutex> g(mu_);
    auto it = calls_.find(args[1]);
    if (it == calls_.end()) return Fail(error, "no call " + args[1]);
    CallTypeChangedMsg m{it->second.peripheralID, it->second.callID, it->second.srcType, 0, it->second.src};
    FieldSet fields;
    if (!TakeWords(args, 2,
                   {{"dev", nullptr, &m.device}, {"calltypeid", &m.callTypeID, nullptr}, {"id", &m.callID, nullptr},
                    {"devtype", &m.devType, nullptr}, {"periph", &m.peripheralID, nullptr}},
                   &fields, error))
        return false;
    std::vector<uint8_t> body = WriteCallTypeChanged(m);
    if (!fields.Apply(body, kMaxBody)) return Fail(error, "a field lies beyond the message");
    out->push_back({kCallTypeChangedEvent, std::move(body),
                    Format("parlo-opc: send CTI_CALL_TYPE_CHANGED_EVENT %s periph %u call %d dev %s calltypeid %u",
                           args[1].c_str(), m.peripheralID, static_cast<int32_t>(m.callID), Q(m.device).c_str(),
                           m.callTypeID)});
    return true;
}

namespace {

// The table after an event of `form` on call `c` (the fields as sent).
void Follow(const CallEventForm& form, CallEntry& c, std::map<std::string, CallEntry>& calls,
            const std::map<std::string, ExtDevice>& devices, const ConnectionID& conn,
            const std::vector<PartyEntry>& parties, const std::string& otherName, int32_t lcs,
            uint32_t callAction, const std::string& text) {
    // Gives a device's id only when the field went out as known (status 0), otherwise an empty
    // string, which SetParty and RemoveParty then treat as no change.
    auto dev = [&](const char* name) {
        auto it = devices.find(name);
        return it != devices.end() && it->second.status == 0 ? it->second.id : std::string();
    };
    const std::string name = form.name;
    if (name == "delivered") {
        c.SetParty(dev("alerting"), 2);
        // The calling party is set to state 3 only when the event's LCS value is 2.
        if (lcs == 2) c.SetParty(dev("calling"), 3);
        if (!dev("alerting").empty()) c.alerting = dev("alerting");
    } else if (name == "established") {
        const std::string a = dev("answering").empty() ? conn.deviceID : dev("answering");
        // Loops over a copy because RemoveParty edits `parties` during the loop; every other party
        // still in state 2 is dropped.
        for (const CallParty& p : std::vector<CallParty>(c.parties))
            if (p.state == 2 && p.device != a) c.RemoveParty(p.device);
        c.SetParty(a, 3);
        c.last = a;
    } else if (name == "originated") {
        c.SetParty(dev("calling"), 3);
    } else if (name == "service-initiated") {
        // Uses the agent extension text when one was sent, otherwise the connection's device.
        c.SetParty(text.empty() ? conn.deviceID : text, 3);
    } else if (name == "held" || name == "retrieved") {
        const std::string d = dev(form.subject).empty() ? conn.deviceID : dev(form.subject);
        c.SetParty(d, name == "held" ? 4 : 3);
        c.last = d;
    } else if (name == "diverted") {
        c.RemoveParty(dev("diverting"));
        // The new destination joins with the event's LCS value as its state.
        c.SetParty(dev("newdest"), lcs);
        if (!dev("newdest").empty()) c.alerting = dev("newdest");
    } else if (name == "failed") {
        c.SetParty(dev("failing"), 6);
    } else if (name == "network-reached") {
        c.SetParty(dev("trunkused"), lcs);
    } else if (name == "connection-cleared") {
        const std::string d = dev("releasing").empty() ? conn.deviceID : dev("releasing");
        c.RemoveParty(d);
        if (c.last == d) c.last.clear();
        if (c.alerting == d) c.alerting.clear();
        // A call action of 0 (the area word "callaction") marks the whole call cleared; CmdCsta's
        // default of 2 does not.
        if (callAction == 0) c.cleared = true;
    } else if (name == "call-cleared") {
        c.cleared = true;
        c.parties.clear();
    } else if (name == "queued") {
        auto it = devices.find("queue");
        if (it != devices.end() && it->second.status == 0)
            for (const std::string& q : QueueParties(it->second.id)) c.SetParty(q, 5);
    } else if (name == "dequeued") {
        for (const CallParty& p : std::vector<CallParty>(c.parties))
            if (p.device.rfind("Q", 0) == 0) c.RemoveParty(p.device);
    } else if (name == "party-update") {
        c.SetParty(text.empty() ? conn.deviceID : text, lcs);
    } else if (name == "conferenced" || name == "transferred") {
        auto other = calls.find(otherName);
        // Merges the other call's parties, skipping its source when that device is already a party
        // here, then drops the other call. The address check keeps a call from erasing itself.
        // Erasing another map element leaves the reference `c` valid.
        if (other != calls.end() && &other->second != &c) {
            for (const CallParty& p : other->second.parties)
                if (p.device != other->second.src || !c.Party(p.device)) c.SetParty(p.device, p.state);
            calls.erase(other);
        }
        if (name == "transferred") c.RemoveParty(dev("transferring"));
        if (!parties.empty()) {
            // A party list makes the call take the first entry's call ID, and adds every listed
            // device not yet present in state 3.
            c.callID = parties[0].connection.callID;
            for (const PartyEntry& p : parties)
                if (!c.Party(p.connection.deviceID)) c.SetParty(p.connection.deviceID, 3);
        }
        // After a conference or transfer no party stays in state 4.
        for (CallParty& p : c.parties)
            if (p.state == 4) p.state = 3;
    }
}

}  // namespace

bool CallSide::CmdCsta(const std::vector<std::string>& args, std::vector<Outgoing>* out, std::string* error) {
    // Arguments are the form name, the call name or "-", then words. With "-", a local entry
    // numbered kNone supplies the defaults, and the table is never touched.
    if (args.size() < 3) return Fail(error, "csta needs an event and a call");
    const CallEventForm* form = FindCallEventForm(args[1]);
    if (!form) return Fail(error, "no event form " + args[1]);
    std::lock_guard<std::mutex> g(mu_);
    CallEntry none;
    none.callID = kNone;
    CallEntry* c = &none;
    if (args[2] != "-") {
        auto it = calls_.find(args[2]);
        if (it == calls_.end()) return Fail(error, "no call " + args[2]);
        c = &it->second;
    }
    // A private form writes its fields into the OPC data block, whose first word holds the private
    // type; the body is then four zero bytes.
    const bool priv = form->privateType != 0;

    // First the named values, then the usual values for the rest, then the overrides.
    std::map<std::string, std::string> named;
    // Plain FIELD words patch the body, "raw." words the raw data and "opc." words the OPC data. A
    // length of -1 leaves that block at its built size.
    FieldSet body, raw, opc;
    long bodyLen = -1, rawLen = -1, opcLen = -1;
    ServiceInitiatedPD sipd;
    RecordingTargetInfoPD rtipd;
    char pdKind = 0;
    CstaEvent e;
    std::vector<std::pair<size_t, uint32_t>> areaOverrides;
    for (size_t i = 3; i < args.size(); ++i) {
        std::string w = args[i], k, v;
        FieldSet* set = &body;
        // The prefix is stripped only for FIELD parsing. A key=value word is parsed from the
        // original text, so "raw.x=1" keeps its prefix and ends as an unknown key.
        if (w.rfind("raw.", 0) == 0) set = &raw, w = w.substr(4);
        else if (w.rfind("opc.", 0) == 0) set = &opc, w = w.substr(4);
        if (TakeField(w, set)) continue;
        if (!ScriptKeyValue(args[i], &k, &v)) return Fail(error, "bad word " + args[i]);
        error->clear();
        if (TakePrivateDataWord(k, v, &sipd, &rtipd, &pdKind, error)) {
            if (!error->empty()) return false;
            continue;
        }
        uint32_t n = 0;
        // areaN must name an existing area word. Its value is applied after every other area
        // value, so it always wins.
        if (k.rfind("area", 0) == 0 && k.size() > 4 && k.find_first_not_of("0123456789", 4) == std::string::npos) {
            const size_t word = static_cast<size_t>(std::atoi(k.c_str() + 4));
            if (word >= e.area.size() || !ScriptNumber(v, &n)) return Fail(error, "bad " + args[i]);
            areaOverrides.emplace_back(word, n);
        } else if (k == "bodylen" || k == "rawlen" || k == "opclen") {
            const size_t limit = k == "bodylen" ? kMaxEventBody : k == "rawlen" ? kMaxRawData : kMaxOpcData;
            // An explicit length must not exceed its block's maximum.
            if (!ScriptNumber(v, &n) || n > limit) return Fail(error, "bad " + args[i]);
            (k == "bodylen" ? bodyLen : k == "rawlen" ? rawLen : opcLen) = n;
        } else {
            // Any other key is kept here until a later step takes it. A key still left when the
            // header keys are read is an error.
            named[k] = v;
        }
    }
    // Removes what it returns, so each named value is used once and leftovers can be detected.
    auto take = [&](const std::string& key, std::string* v) {
        auto it = named.find(key);
        if (it == named.end()) return false;
        *v = it->second;
        named.erase(it);
        return true;
    };

    // The header from the table.
    e.peripheralID = c->peripheralID;
    e.peripheralType = c->peripheralType;
    e.mrDomainID = c->mrDomainID;
    e.skillTargetID = c->skillTargetID;
    for (size_t i = 0; i < 3; ++i) e.taskID[i] = c->taskID[i], e.previousTaskID[i] = c->previousTaskID[i];
    // Private forms go out with the event report class, the others as unsolicited events.
    e.eventClass = priv ? kClassEventReport : kClassUnsolicited;
    e.eventType = form->eventType;

    // Device fields first: the main connection follows the event's subject.
    std::map<std::string, ExtDevice> devices;
    std::string v;
    for (const CallField& f : form->fields) {
        if (f.kind != CallFieldKind::kDevice) continue;
        // The default comes from the call's state. A named word replaces it, and a word that does
        // not parse fails the command.
        ExtDevice d = DefaultDevice(f.name, *c);
        if (take(f.name, &v) && !ParseDevice(v, &d)) return Fail(error, std::string("bad ") + f.name + "=" + v);
        devices[f.name] = d;
    }
    // Only for event type 64: the queues word's commas become spaces, and the whole text must fit
    // one device ID.
    if (form->eventType == 64 && take("queues", &v)) {
        std::string text;
        for (char ch : v) text += ch == ',' ? ' ' : ch;
        if (text.size() > kDeviceIDSize) return Fail(error, "queues too long");
        devices["queue"] = {text, 0, 0};
    }
    // The subject's text: an area text (service initiated) or a text field (party update).
    std::string subjectText;
    const bool subjectIsText = std::string(form->subject) == "agentext";
    if (subjectIsText) {
        // The default is the last recorded device, else the source. Event type 66 always defaults
        // to the source. The 63-character limit leaves room for the NUL inside the 64-byte area
        // text.
        subjectText = !c->last.empty() ? c->last : c->src;
        if (form->eventType == 66) subjectText = c->src;
        if (take("agentext", &v)) subjectText = v;
        if (subjectText.size() > 63) return Fail(error, "agentext too long");
    }
    std::string subject;
    const auto queue = devices.find("queue");
    // Subject precedence: the agent text; then the first queue of a known queue device; then the
    // form's subject device if it is known; then the source for call-cleared and dequeued; then
    // the last device, destination or source. The count check comes before devices[...] so that no
    // entry is inserted.
    if (subjectIsText) subject = subjectText;
    else if (queue != devices.end() && queue->second.status == 0 && !queue->second.id.empty())
        subject = queue->second.id.substr(0, queue->second.id.find(' '));  // the first queue
    else if (devices.count(form->subject) && devices[form->subject].status == 0) subject = devices[form->subject].id;
    else if (std::string(form->name) == "call-cleared" || std::string(form->name) == "dequeued")
        subject = c->src;
    else subject = !c->last.empty() ? c->last : !c->dst.empty() ? c->dst : c->src;

    // Connections.
    std::map<std::string, ConnectionID> conns;
    std::string otherName;  // the call a conference or transfer takes in
    for (const CallField& f : form->fields) {
        if (f.kind != CallFieldKind::kConnection) continue;
        // A connection defaults to this call and the subject. The connected and secondary
        // connections default to no connection.
        ConnectionID cn{c->callID, subject, 0};
        if (std::string(f.name) == "connected") cn = {kNone, "", 0};
        if (std::string(f.name) == "secondary") cn = {kNone, "", 0};
        if (take(f.name, &v)) {
            if (!ParseConnection(v, calls_, *c, &cn)) return Fail(error, std::string("bad ") + f.name + "=" + v);
            const size_t at = v.find('@');
            const std::string fname = f.name;
            // A primary or secondary given as NAME@DEV for another call names the call that a
            // conference or transfer takes in; a secondary replaces an earlier primary. With
            // primary=b@1002 and secondary=c@1003, otherName is "c" in either field order.
            if ((fname == "primary" || fname == "secondary") && at != std::string::npos &&
                v.substr(0, at) != args[2] && (otherName.empty() || fname == "secondary"))
                otherName = v.substr(0, at);
        }
        conns[f.name] = cn;
    }
    // Party lists.
    std::vector<PartyEntry> parties;
    bool hasParties = false;
    if (take("parties", &v)) {
        hasParties = true;
        size_t from = 0;
        // Entries are split on commas. An empty value gives no entries, and the loop ends once
        // `from` passes the end of the value.
        while (from <= v.size() && !v.empty()) {
            const size_t end = std::min(v.find(',', from), v.size());
            const std::string entry = v.substr(from, end - from);
            // CONN[/STATIC]: a connection of 1 or 3 words, then a static device of 1 or 3.
            PartyEntry p;
            std::vector<std::string> words;
            for (size_t w = 0;;) {
                const size_t slash = entry.find('/', w);
                words.push_back(entry.substr(w, slash == std::string::npos ? std::string::npos : slash - w));
                if (slash == std::string::npos) break;
                w = slash + 1;
            }
            // Three or more words make a three-word connection, otherwise one word. The rest must
            // be 0, 1 or 3 words of static device. "7/1002/0/1003" is connection 7/1002/0 with
            // static 1003, "1002/1003" is connection 1002 with static 1003, and five words fail.
            const size_t connWords = words.size() >= 3 ? 3 : 1;
            auto join = [&](size_t a, size_t b) {
                std::string t;
                for (size_t w = a; w < b; ++w) t += (w > a ? "/" : "") + words[w];
                return t;
            };
            const size_t staticWords = words.size() - connWords;
            if (staticWords != 0 && staticWords != 1 && staticWords != 3) return Fail(error, "bad party " + entry);
            if (!ParseConnection(join(0, connWords), calls_, *c, &p.connection)) return Fail(error, "bad party " + entry);
            // With no static words, the static device is the connection's device, marked known.
            p.device = {p.connection.deviceID, 0, 0};
            if (staticWords && !ParseDevice(join(connWords, words.size()), &p.device))
                return Fail(error, "bad party " + entry);
            parties.push_back(p);
            from = end + 1;
        }
        // The party list must fit the raw data block.
        if (parties.size() * kPartyEntrySize > kMaxRawData) return Fail(error, "more parties than the raw data holds");
    }

    // The block the fields go into.
    EventBuild b;
    b.e = std::move(e);
    std::vector<uint8_t> fieldsBlock(FormSize(*form), 0);
    // For a private form, the block's first word carries the private type ahead of the fields.
    if (priv) PutLE32(fieldsBlock, 0, form->privateType);
    uint32_t lcs = form->lcs;
    // Defaults to 2 and changes only through the callaction area word. Follow treats 0 as clearing
    // the whole call.
    uint32_t callAction = 2;
    for (const CallField& f : form->fields) {
        const size_t at = FieldOffset(*form, f.name);
        const std::string fname = f.name;
        switch (f.kind) {
            case CallFieldKind::kConnection: PutConnection(fieldsBlock, at, conns[fname]); break;
            case CallFieldKind::kDevice: PutExtDevice(fieldsBlock, at, devices[fname]); break;
            case CallFieldKind::kText: {
                // The agent text field defaults to the subject text, and other texts default to
                // empty. A value wider than the field fails instead of being cut.
                std::string t = fname == "agentext" ? subjectText : "";
                if (take(fname, &v)) t = v;
                if (t.size() > f.width) return Fail(error, fname + " too long");
                PutText(fieldsBlock, at, f.width, t);
                break;
            }
            case CallFieldKind::kWord:
            case CallFieldKind::kHalfWord: {
                // Defaults: lcs from the form, cause kNone, count the number of parties, callid
                // the call's ID, and 0 for the rest. A half word keeps only the low 16 bits of the
                // value.
                uint32_t n = fname == "lcs" ? form->lcs : fname == "cause" ? kNone : 0;
                if (fname == "count") n = static_cast<uint32_t>(parties.size());
                if (fname == "callid") n = c->callID;
                if (take(fname, &v) && !ScriptNumber(v, &n)) return Fail(error, "bad " + fname + "=" + v);
                if (fname == "lcs") lcs = n;
                if (f.kind == CallFieldKind::kHalfWord) PutLE16(fieldsBlock, at, static_cast<uint16_t>(n));
                else PutLE32(fieldsBlock, at, n);
                break;
            }
        }
    }
    // The area words.
    std::vector<std::pair<uint32_t, uint32_t>> groups;
    if (take("groups", &v)) {
        std::vector<std::vector<std::string>> g;
        // Number/ID pairs, at most kAreaGroups of them.
        if (!ScriptGroups(v, 2, &g) || g.size() > kAreaGroups) return Fail(error, "bad groups " + v);
        for (const auto& pair : g) {
            uint32_t num = 0, id = 0;
            if (!ScriptNumber(pair[0], &num) || !ScriptNumber(pair[1], &id)) return Fail(error, "bad groups " + v);
            groups.emplace_back(num, id);
        }
    }
    for (const AreaWord& a : form->area) {
        // Area word offsets count from byte 32, so offset 40 is area word 2.
        const size_t word = (a.offset - 32) / 4;
        if (std::string(a.name) == "agentext") {
            // A NUL-ended text over the rest of the area (63 characters are read).
            std::vector<uint8_t> text;
            // The subject text is written as a 64-byte NUL-padded block, then loaded as 16
            // little-endian words starting at this area word.
            PutText(text, 0, 64, subjectText);
            for (size_t i = 0; i < 16; ++i) b.e.area[word + i] = LoadLE32(text.data() + 4 * i);
            continue;
        }
        uint32_t n = a.value;
        // numgroups and numparties default to the counts parsed above, but a named word can still
        // override them.
        if (std::string(a.name) == "numgroups") n = static_cast<uint32_t>(groups.size());
        if (std::string(a.name) == "numparties") n = static_cast<uint32_t>(parties.size());
        if (take(a.name, &v) && !ScriptNumber(v, &n)) return Fail(error, std::string("bad ") + a.name + "=" + v);
        if (std::string(a.name) == "callaction") callAction = n;
        b.e.area[word] = n;
    }
    // Groups are written as pairs starting at kQueueGroupsAt, after the area defaults, so they
    // replace any area value stored there.
    for (size_t i = 0; i < groups.size(); ++i) {
        b.e.area[(kQueueGroupsAt - 32) / 4 + 2 * i] = groups[i].first;
        b.e.area[(kQueueGroupsAt - 32) / 4 + 2 * i + 1] = groups[i].second;
    }
    // The header's connection: the event's main connection.
    ConnectionID main = conns.count("connection") ? conns["connection"] : ConnectionID{c->callID, subject, 0};
    if (hasParties && !parties.empty()) main = parties[0].connection;
    else if (conns.count("primary")) main = conns["primary"];
    b.e.callID = main.callID;
    b.e.connectionDeviceIDType = main.deviceIDType;
    b.e.strings[1] = main.deviceID;
    // Private types 22 and 23 take the header call ID from the call itself and the device from the
    // device field.
    if (form->privateType == 22 || form->privateType == 23) {
        b.e.callID = c->callID;
        b.e.strings[1] = devices["device"].id;
    }
    // Header words and strings by name.
    for (auto it = named.begin(); it != named.end();) {
        const std::string& k = it->first;
        const std::string& val = it->second;
        uint32_t n = 0;
        bool done = true;
        if (k.size() >= 2 && k[0] == 's' && k.find_first_not_of("0123456789", 1) == std::string::npos) {
            const int s = std::atoi(k.c_str() + 1);
            if (s < 1 || s > 16) return Fail(error, "no string " + k + " (17 is the ECC block)");
            b.e.strings[s - 1] = val;
        } else if (k == "ecc") {
            if (!ParseHex(val, &b.e.ecc) || b.e.ecc.size() > kMaxEcc) return Fail(error, "bad ecc " + val);
        } else if (k == "taskid" || k == "prevtask") {
            uint32_t t[3];
            if (!Triple(val, t)) return Fail(error, "bad " + k + "=" + val);
            for (size_t i = 0; i < 3; ++i) (k == "taskid" ? b.e.taskID : b.e.previousTaskID)[i] = t[i];
        } else if (!ScriptNumber(val, &n)) {
            done = false;
        } else if (k == "periph") b.e.peripheralID = n;
        else if (k == "ptype") b.e.peripheralType = static_cast<uint16_t>(n);
        else if (k == "stid") b.e.skillTargetID = n;
        else if (k == "mrd") b.e.mrDomainID = n;
        else if (k == "taskbegun") b.e.taskBegun = static_cast<uint16_t>(n);
        else if (k == "disp") b.e.disposition = static_cast<uint16_t>(n);
        else if (k == "appdisp") b.e.applicationDisposition = static_cast<uint16_t>(n);
        else if (k == "call") b.e.callID = n;
        else if (k == "devtype") b.e.connectionDeviceIDType = n;
        else if (k == "ecclen") b.e.eccLength = n;
        else done = false;
        if (!done) return Fail(error, "unknown key " + k + " for " + form->name);
        it = named.erase(it);
    }
    // Copied after the overrides, so periph= reaches both the header and the 16-bit peripheral
    // word.
    b.e.headerPeripheralID = static_cast<uint16_t>(b.e.peripheralID);
    if (priv) {
        b.e.body.assign(4, 0);
        b.e.opc = std::move(fieldsBlock);
    } else {
        b.e.body = std::move(fieldsBlock);
        // Only non-private forms carry the party list in raw data and the si/rti private data in
        // the OPC block.
        if (hasParties) {
            b.e.raw = WritePartyList(parties);
        }
        if (pdKind == 's') b.e.opc = WriteServiceInitiatedPD(sipd);
        if (pdKind == 'r') b.e.opc = WriteRecordingTargetInfoPD(rtipd);
    }
    // The final steps run in order: area overrides, then length changes (padding with zeros or
    // cutting), then FIELD overrides bounded by each block's maximum. So bodylen=8 followed by a
    // FIELD at offset 4 writes into the padded bytes.
    for (const auto& [word, n] : areaOverrides) b.e.area[word] = n;
    if (bodyLen >= 0) b.e.body.resize(static_cast<size_t>(bodyLen), 0);
    if (rawLen >= 0) b.e.raw.resize(static_cast<size_t>(rawLen), 0);
    if (opcLen >= 0) b.e.opc.resize(static_cast<size_t>(opcLen), 0);
    if (!body.Apply(b.e.body, kMaxEventBody) || !raw.Apply(b.e.raw, kMaxRawData) || !opc.Apply(b.e.opc, kMaxOpcData))
        return Fail(error, "a field lies beyond its block");
    std::vector<uint8_t> bytes;
    if (!WriteEvent(b.e, &bytes, error)) return false;

    // The log line is built before Follow changes the table, so it shows the event as sent.
    const std::string line =
        Format("parlo-opc: send CTI_CSTA_MESSAGE %s call %s id %d conn %s lcs %d body %zu raw %zu opc %zu",
               form->name, args[2].c_str(), static_cast<int32_t>(b.e.callID), ConnText(main).c_str(),
               static_cast<int32_t>(lcs), b.e.body.size(), b.e.raw.size(), b.e.opc.size());
    // Only a real table entry follows the event; a Follow on a conference or transfer can erase
    // the other call but never this one.
    if (c != &none)
        Follow(*form, *c, calls_, devices, main, parties, otherName, static_cast<int32_t>(lcs), callAction,
               subjectIsText ? subjectText : "");
    out->push_back({kCstaMessage, std::move(bytes), line});
    return true;
}

namespace {

// The load mode's own calls: slot k of K has call ID first + k, a caller and an agent device.
struct LoadPlan {
    // rate is events per second, with 0 meaning unpaced. count is the number of CSTA events to
    // send; calls is the slot count K. start is set from the monotonic clock at the first
    // hand-out. sent counts CSTA events and step counts every life-form message, including the
    // created ones.
    uint32_t rate = 0, count = 0, calls = 100, periph = 5000, first = kFirstLoadCallID;
    bool life = false;
    int64_t start = 0;
    uint32_t sent = 0;  // CSTA events handed out
    uint64_t step = 0;  // messages of the life form handed out
};

// Slot numbers wrap at 100000, the calls= maximum: slot 42 gives caller "55500042" and agent
// "700042".
std::string Caller(uint32_t slot) { return Format("555%05u", slot % 100000); }
std::string AgentDevice(uint32_t slot) { return Format("7%05u", slot % 100000); }

// Call ID first + slot, from caller to agent; the rest of the message is left at its defaults.
std::vector<uint8_t> LoadCreated(const LoadPlan& p, uint32_t slot) {
    CallDataMsg m;
    m.peripheralID = p.periph;
    m.callID = p.first + slot;
    m.src = Caller(slot);
    m.dst = AgentDevice(slot);
    m.texts[0] = m.src;  // ANI
    m.texts[2] = "8000";  // DNIS
    return WriteCallCreated(m);
}

// One stamped CSTA event of a load call: its bytes with the stamp in the chosen device text.
std::vector<uint8_t> LoadEvent(const LoadPlan& p, const CallEventForm& form, uint32_t slot, const std::string& stamp) {
    // The header names the agent's connection on the slot's call, and the area words take the
    // form's default values.
    const std::string caller = Caller(slot), agent = AgentDevice(slot);
    const uint32_t callID = p.first + slot;
    CstaEvent e;
    e.peripheralID = p.periph;
    e.headerPeripheralID = static_cast<uint16_t>(p.periph);
    e.eventClass = kClassUnsolicited;
    e.eventType = form.eventType;
    e.callID = callID;
    e.strings[1] = agent;
    e.body.assign(FormSize(form), 0);
    for (const AreaWord& a : form.area) e.area[(a.offset - 32) / 4] = a.value;
    const ConnectionID conn{callID, agent, 0};
    // Writes a device at the named field's offset in the body.
    auto put = [&](const char* field, auto write) { write(FieldOffset(form, field)); };
    const std::string name = form.name;
    if (name == "call-cleared") {
        // The stamp becomes the cleared connection's device and the header's device. The lcs word
        // is 0 and the cause word is 16.
        e.strings[1] = stamp;
        PutConnection(e.body, 4, {callID, stamp, 0});
        PutLE32(e.body, FieldOffset(form, "lcs"), 0);
        PutLE32(e.body, FieldOffset(form, "cause"), 16);
    } else if (name == "connection-cleared") {
        PutConnection(e.body, 4, conn);
        put("releasing", [&](size_t at) { PutExtDevice(e.body, at, {stamp, 0, 0}); });
        PutLE32(e.body, FieldOffset(form, "lcs"), 0);
        PutLE32(e.body, FieldOffset(form, "cause"), 16);
        e.area[0] = 1;  // must persist: the call-cleared event ends it
    } else {
        PutConnection(e.body, 4, conn);
        // Delivered puts the agent in the alerting field; the other forms put it in the answering
        // field. The stamp goes into the redirect field.
        put(name == "delivered" ? "alerting" : "answering", [&](size_t at) { PutExtDevice(e.body, at, {agent, 0, 0}); });
        put("calling", [&](size_t at) { PutExtDevice(e.body, at, {caller, 0, 0}); });
        put("called", [&](size_t at) { PutExtDevice(e.body, at, {agent, 0, 0}); });
        put("redirect", [&](size_t at) { PutExtDevice(e.body, at, {stamp, 0, 0}); });
        PutLE32(e.body, FieldOffset(form, "lcs"), form.lcs);
        PutLE32(e.body, FieldOffset(form, "cause"), kNone);
    }
    std::vector<uint8_t> out;
    std::string err;
    (void)WriteEvent(e, &out, &err);
    return out;
}

// rate runs from 0 to kMaxPacedRate and count from 1 to kMaxLoadEvents. form= accepts only
// delivered or life, and calls= must be 1 to kMaxLoadCalls. Any other word, or a value out of
// range, is a bad word.
bool ParseLoad(const std::vector<std::string>& args, LoadPlan* p, std::string* error) {
    if (args.size() < 3 || !ScriptNumber(args[1], &p->rate) || !ScriptNumber(args[2], &p->count) ||
        p->rate > kMaxPacedRate || p->count == 0 || p->count > kMaxLoadEvents)
        return Fail(error, Format("call-events needs a rate (0, or 1-%u a second) and a count (1-%u)", kMaxPacedRate,
                                  kMaxLoadEvents));
    for (size_t i = 3; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!ScriptKeyValue(args[i], &k, &v)) return Fail(error, "bad word " + args[i]);
        if (k == "form" && (v == "delivered" || v == "life")) p->life = v == "life";
        else if (!ScriptNumber(v, &n)) return Fail(error, "bad word " + args[i]);
        else if (k == "calls" && n >= 1 && n <= kMaxLoadCalls) p->calls = n;
        else if (k == "periph") p->periph = n;
        else if (k == "first") p->first = n;
        else return Fail(error, "bad word " + args[i]);
    }
    return true;
}

}  // namespace

bool CallSide::RunCommand(const std::vector<std::string>& args, std::vector<Outgoing>* out, OutgoingStream* stream,
                          std::string* error) {
    if (args.empty()) return Fail(error, "no command");
    const std::string& c = args[0];
    if (c == "call" || c == "call-created") return CmdCall(args, out, error);
    if (c == "task") return CmdTask(args, error);
    if (c == "call-data") return CmdCallData(args, out, error);
    if (c == "call-terminated" || c == "call-deactivated" || c == "call-reactivated")
        return CmdCallState(args, out, error);
    if (c == "call-reclassified") return CmdReclassified(args, out, error);
    if (c == "call-type-changed") return CmdTypeChanged(args, out, error);
    if (c == "csta") return CmdCsta(args, out, error);
    if (c != "call-events") return Fail(error, "unknown command " + c);

    auto plan = std::make_shared<LoadPlan>();
    if (!ParseLoad(args, plan.get(), error)) return false;
    // Unless the life form is chosen, the K created events go out at once with the command. The
    // life form sends its own created events at the start of each round.
    if (!plan->life)
        for (uint32_t k = 0; k < plan->calls; ++k)
            out->push_back({kCallCreatedEvent, LoadCreated(*plan, k),
                            Format("parlo-opc: send CTI_CALL_CREATED_EVENT call %u", plan->first + k)});
    static const char* const kLife[] = {"created", "delivered", "established", "connection-cleared", "call-cleared"};
    *stream = [plan](Outgoing* o) {
        LoadPlan& p = *plan;
        // Returns false once count CSTA events have been handed out; created events do not count.
        if (p.sent >= p.count) return false;
        // Pacing is timed from the first hand-out, not from when the command ran.
        if (p.start == 0) p.start = plat::MonotonicNs();
        // In the delivered form, event n goes to slot n mod K.
        uint32_t slot = p.sent % p.calls;
        const char* step = "delivered";
        if (p.life) {
            // Round r: each step for the K calls in turn.
            const uint64_t perRound = 5ull * p.calls;
            const uint64_t inRound = p.step % perRound;
            step = kLife[inRound / p.calls];
            slot = static_cast<uint32_t>(inRound % p.calls);
            ++p.step;
        }
        *o = Outgoing();
        // A created message is returned without a due time and without advancing `sent`.
        if (std::string(step) == "created") {
            o->type = kCallCreatedEvent;
            o->body = LoadCreated(p, slot);
            o->line = Format("parlo-opc: send CTI_CALL_CREATED_EVENT call %u", p.first + slot);
            return true;
        }
        const uint32_t n = p.sent++;
        o->type = kCstaMessage;
        // Event n is due at start + n/rate seconds: at rate 1000, event 2500 is due 2.5 s after
        // start. The 64-bit product stays exact up to kMaxLoadEvents times 10^9.
        o->notBeforeNs = p.rate ? p.start + static_cast<int64_t>(uint64_t{n} * 1000000000ULL / p.rate) : 0;
        const CallEventForm* form = FindCallEventForm(step);
        o->line = Format("parlo-opc: send CTI_CSTA_MESSAGE paced %u/%u %s call %u", n + 1, p.count, step,
                         p.first + slot);
        // The stamp closure holds a copy of the plan, not the shared one that later hand-outs
        // change.
        const LoadPlan snapshot = p;
        o->stamp = [snapshot, form, slot](Outgoing& self, int64_t nowNs) {
            // The body is built only when the stamp callback runs, from the time it is given. The
            // log gains that stamp and how many microseconds it came after the due time, or 0 when
            // unpaced.
            const std::string stamp = SendStamp(nowNs);
            self.body = LoadEvent(snapshot, *form, slot, stamp);
            self.line += Format(" stamp %s late %lld us", stamp.c_str(),
                                static_cast<long long>(self.notBeforeNs ? (nowNs - self.notBeforeNs) / 1000 : 0));
        };
        return true;
    };
    return true;
}

}  // namespace opcpeer
