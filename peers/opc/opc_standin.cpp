/*
 * Plays the OPC side of a link to the server. Script lines, run one at a time by RunLine, build
 * messages and send them to the peer, and they also set rules for how to answer the server.
 * Messages from the server reach OnMessage on the receive thread, which routes them to CSTA,
 * ARM/ACMI, ack, task-event or generic-request handling and answers each by the rules in force.
 * mu_ guards the state these threads share: the rules, members and tasks, serverNumber_, call and
 * task counters, ECC names, heartbeat settings and the queue of received types that `wait` and the
 * start sequence consume. printMu_ alone keeps printed lines whole.
 */
#include "peers/opc/opc_standin.h"

#include "peers/opc/acmi_fields.h"
#include "peers/opc/config_agents.h"
#include "peers/opc/precall_event.h"
#include "peers/opc/relay_answers.h"
#include "peers/opc/stats_answers.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace opcpeer {

namespace {

// Received drops the oldest type once the queue is past this size. A script that never waits
// therefore keeps at most 4096 entries, and a wait for a type that was dropped can only time out.
constexpr size_t kMaxUnconsumed = 4096;
// Timeout of a `wait` line that has no timeout= word.
constexpr int64_t kDefaultWaitMs = 10000;
// The eccfill word of arm-event is capped at this many bytes.
constexpr size_t kMaxEccFill = kMaxBody;


// key=value; false when the word has no '='.
bool KeyValue(const std::string& word, std::string* key, std::string* value) {
    // A leading '=' is refused as well, so every key is non-empty. The value may be empty: "k="
    // gives key "k" and value "".
    const size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *key = word.substr(0, eq);
    *value = word.substr(eq + 1);
    return true;
}

// Built once on first use. `event` looks a name up here before it tries to read the type as a
// number, so "event 1 delivered" and "event 1 57" send the same type.
const std::map<std::string, uint16_t>& EventTypeNames() {
    static const std::map<std::string, uint16_t> names = {
        {"call-cleared", 54},      {"conferenced", 55},  {"connection-cleared", 56},
        {"delivered", 57},         {"established", 59},  {"held", 61},
        {"retrieved", 65},         {"service-initiated", 66},
        {"transferred", 67},       {"recording-target-info", 208},
        {"private", kPrivateEvent},
    };
    return names;
}

}  // namespace

// Blanks (space, tab, CR) separate words, and a '#' where a word would start ends the line. Double
// quotes group text that holds blanks and may sit inside a word: a"b c"d gives the one word "ab
// cd". Only inside quotes does a backslash take the next character as it is. words is cleared
// first. The result is false only for an unclosed quote.
bool SplitWords(const std::string& line, std::vector<std::string>* words) {
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        // A '#' inside a word, as in "a#b", is kept as text. Only one where a word would start
        // begins a comment.
        if (i >= line.size() || line[i] == '#') break;
        std::string w;
        bool quoted = false;
        while (i < line.size()) {
            const char c = line[i];
            if (quoted) {
                // A backslash that is the last character of the line has nothing to escape, so it
                // falls through and is kept as itself.
                if (c == '\\' && i + 1 < line.size()) {
                    w += line[i + 1];
                    i += 2;
                    continue;
                }
                if (c == '"') quoted = false;
                else w += c;
                ++i;
                continue;
            }
            // Outside quotes a blank ends the word. The quote characters themselves are never
            // copied into the word.
            if (c == ' ' || c == '\t' || c == '\r') break;
            if (c == '"') quoted = true;
            else w += c;
            ++i;
        }
        // The words before the unclosed quote stay in *words, but the caller treats the whole line
        // as failed.
        if (quoted) return false;
        words->push_back(std::move(w));
    }
    return true;
}

// Reads KIND@OFFSET=VALUE. "u16@8=300" gives kind '2', offset 8 and value 300. "text12@0=abc"
// gives kind 't', width 12 and text "abc". Offset and width are only capped at kMaxBody here;
// whether the field fits its block is checked later by FieldSet::Apply. On any failure *out is
// left as it was.
bool ParseField(const std::string& word, FieldSet::Field* out) {
    std::string key, value;
    if (!KeyValue(word, &key, &value)) return false;
    const size_t at = key.find('@');
    if (at == std::string::npos) return false;
    const std::string kind = key.substr(0, at);
    uint32_t offset = 0;
    if (!ParseScriptNumber(key.substr(at + 1), &offset) || offset > kMaxBody) return false;
    FieldSet::Field f{};
    f.offset = offset;
    if (kind == "u8" || kind == "u16" || kind == "u32") {
        f.kind = kind == "u8" ? '1' : kind == "u16" ? '2' : '4';
        if (!ParseScriptNumber(value, &f.value)) return false;
    } else if (kind.rfind("text", 0) == 0) {
        // The width follows "text" directly, as in text12. A zero width is refused.
        uint32_t width = 0;
        if (!ParseScriptNumber(kind.substr(4), &width) || width == 0 || width > kMaxBody) return false;
        f.kind = 't';
        f.width = width;
        f.text = value;
    } else {
        return false;
    }
    *out = f;
    return true;
}

// Reads comma-separated groups of groupSize slash-separated numbers into one flat list. With
// groupSize 2, "1/2,3/4" gives 1,2,3,4, and "none" gives an empty list. The last number of each
// group runs to the end of the group, so any extra slash becomes part of that number's text.
bool ParseGroups(const std::string& text, size_t groupSize, std::vector<uint32_t>* words) {
    words->clear();
    if (text == "none") return true;
    size_t start = 0;
    // `<=` lets a trailing empty group after a final comma be parsed too. For "1/2" (size 3), end
    // is 3 and start becomes 4, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string group = text.substr(start, end - start);
        size_t from = 0;
        for (size_t i = 0; i < groupSize; ++i) {
            size_t slash = group.find('/', from);
            // The last number takes the rest of the group instead of looking for another slash.
            if (i + 1 == groupSize) slash = group.size();
            if (slash == std::string::npos) return false;
            uint32_t v = 0;
            if (!ParseScriptNumber(group.substr(from, slash - from), &v)) return false;
            words->push_back(v);
            from = slash + 1;
        }
        start = end + 1;
    }
    return true;
}

// peer_ 0xFF is what each command checks for as "no peer to send to".
StandIn::StandIn(SendFn send, PrintFn print, uint8_t peer)
    : send_(std::move(send)), print_(std::move(print)), peer_(peer) {}

// hbQuit_ is set under mu_ before notifying, so the loop's wait predicate sees it. The join comes
// before the members are destroyed because the thread uses mu_, hbCv_ and send_.
StandIn::~StandIn() {
    {
        std::lock_guard<std::mutex> g(mu_);
        hbQuit_ = true;
    }
    hbCv_.notify_all();
    if (hbThread_.joinable()) hbThread_.join();
}

// Runs on its own thread and holds mu_ except while it prints and sends. Each heartbeat command
// bumps hbGeneration_, and the wait ends on a change of generation. A new period therefore
// restarts the countdown at once instead of finishing the old one. A period of 0 parks the loop
// with no deadline until the next command or quit.
void StandIn::HeartbeatLoop() {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts every send over the thread's life. A new period does not reset it.
    uint32_t count = 0;
    while (!hbQuit_) {
        if (hbPeriodMs_ == 0) {
            const uint64_t gen = hbGeneration_;
            plat::WaitUntil(hbCv_, lock, plat::kNoDeadline,
                            [&] { return hbQuit_ || hbGeneration_ != gen; });
            continue;
        }
        const uint64_t gen = hbGeneration_;
        const bool changed = plat::WaitUntil(hbCv_, lock, plat::DeadlineAfterMs(hbPeriodMs_),
                                             [&] { return hbQuit_ || hbGeneration_ != gen; });
        // A wake for quit or for a new period goes round again without sending. Only a full period
        // that passes undisturbed sends a heartbeat.
        if (changed) continue;
        // The server number is copied while mu_ is held because set-idle may change it from the
        // script thread.
        const uint32_t server = serverNumber_;
        ++count;
        // mu_ is released around Print and Send. Holding it would block the receive thread's
        // Received and the script's commands for as long as the send takes.
        lock.unlock();
        Print(Format("parlo-opc: send CTI_HEART_BEAT_EVENT to %d server %u count %u", peer_,
                     server, count));
        Send(peer_, kHeartBeat, server, {});
        lock.lock();
    }
}

// Takes "heartbeat MS" or "heartbeat stop", where stop means ms 0. The thread starts with the
// first non-zero period and then lives until the destructor; stop only parks it. stop is accepted
// even with no peer.
bool StandIn::CmdHeartbeat(const std::vector<std::string>& args, std::string* error) {
    uint32_t ms = 0;
    if (args.size() != 2 || (args[1] != "stop" && (!ParseScriptNumber(args[1], &ms) || ms == 0)))
        return *error = "heartbeat needs milliseconds or stop", false;
    if (peer_ == 0xFF && ms) return *error = "no peer to send to", false;
    {
        std::lock_guard<std::mutex> g(mu_);
        hbPeriodMs_ = ms;
        // The generation bump wakes a loop that is already waiting, so it starts over with the new
        // period.
        ++hbGeneration_;
        if (ms && !hbThread_.joinable()) hbThread_ = std::thread([this] { HeartbeatLoop(); });
    }
    hbCv_.notify_all();
    Print(ms ? Format("parlo-opc: heartbeat every %u ms", ms) : "parlo-opc: heartbeat stopped");
    return true;
}

// Without halfhour= the body is 4 bytes; with it, even halfhour=0, the body is 8 bytes, because
// the key's presence sets the flag. value defaults to 0. A repeated key keeps its last value.
bool StandIn::CmdTime(const std::vector<std::string>& args, std::string* error) {
    uint32_t value = 0, halfHour = 0;
    bool flagged = false;  // without halfhour= the body is the time word alone
    for (size_t i = 1; i < args.size(); ++i) {
        std::string k, v;
        if (!KeyValue(args[i], &k, &v) || (k != "value" && k != "halfhour") ||
            !ParseScriptNumber(v, k == "value" ? &value : &halfHour))
            return *error = "bad word " + args[i], false;
        flagged = flagged || k == "halfhour";
    }
    if (peer_ == 0xFF) return *error = "no peer to send to", false;
    const uint32_t server = ServerNumber();
    Print(Format("parlo-opc: send CTI_TIME_NOTIFICATION_EVENT to %d server %u time %u%s", peer_,
                 server, value, flagged ? Format(" halfhour %u", halfHour).c_str() : ""));
    std::vector<uint8_t> body;
    PutLE32(body, 0, value);
    if (flagged) PutLE32(body, 4, halfHour);
    Send(peer_, kTimeNotification, server, body);
    return true;
}

// Takes "config TABLE" followed by peripheral=, var=, raw=, op=, update= and num= words. Records
// are appended to r.records in the order of their words. num counts the peripheral and var records
// unless it is given.
bool StandIn::CmdConfig(const std::vector<std::string>& args, std::string* error) {
    ConfigReq r;
    if (args.size() < 2 || !ParseScriptNumber(args[1], &r.table))
        return *error = "config needs a table", false;
    bool hasNum = false;
    uint32_t records = 0;
    for (size_t i = 2; i < args.size(); ++i) {
        std::string k, v;
        if (!KeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        uint32_t n = 0;
        if (k == "peripheral") {
            std::vector<uint32_t> w;
            if (!ParseGroups(v, 4, &w)) return *error = "bad peripheral list " + v, false;
            // Each group of four numbers makes one peripheral record. For example
            // "5000/1/0/0,5001/1/0/0" adds two.
            for (size_t j = 0; j < w.size(); j += 4) {
                AppendPeripheral(r.records, w[j], w[j + 1], w[j + 2], w[j + 3]);
                ++records;
            }
        } else if (k == "var") {
            // Six numbers, then the name (which may hold anything but a '/').
            uint32_t words[6] = {};
            size_t from = 0;
            for (uint32_t& w : words) {
                const size_t slash = v.find('/', from);
                if (slash == std::string::npos || !ParseScriptNumber(v.substr(from, slash - from), &w))
                    return *error = "bad variable " + v, false;
                from = slash + 1;
            }
            AppendEccVariable(r.records, words, v.substr(from));
            ++records;
            // The name is stored under the variable's first number, taken as signed, as soon as
            // its word is parsed, even if a later word fails the command. OnCsta reads these names
            // when it describes requests.
            std::lock_guard<std::mutex> g(mu_);
            eccNames_[static_cast<int32_t>(words[0])] = v.substr(from);
        } else if (k == "raw") {
            // raw takes hex digit pairs. Each pair is prefixed with "0x" before ParseScriptNumber
            // reads it, and the bytes go into the records as they are, uncounted.
            if (v.size() % 2) return *error = "odd hex in raw", false;
            for (size_t j = 0; j < v.size(); j += 2) {
                uint32_t byte = 0;
                if (!ParseScriptNumber("0x" + v.substr(j, 2), &byte))
                    return *error = "bad hex in raw", false;
                r.records.push_back(static_cast<uint8_t>(byte));
            }
        } else if (ParseScriptNumber(v, &n) && (k == "op" || k == "update" || k == "num")) {
            if (k == "op") r.op = n;
            else if (k == "update") r.update = n;
            else r.num = n, hasNum = true;
        } else {
            return *error = "bad word " + args[i], false;
        }
    }
    // With no num=, a table 10 line holding only raw bytes gets 1, and any other line gets the
    // record count. "config 10 raw=0102" gives num 1, "config 11 peripheral=5000/1/0/0" gives 1,
    // and "config 0" gives 0.
    if (!hasNum) r.num = r.table == 10 && records == 0 && !r.records.empty() ? 1 : records;
    // The peer is checked only after parsing, so a bad word is reported first. ECC names stored
    // above stay stored either way.
    if (peer_ == 0xFF) return *error = "no peer to send to", false;
    const uint32_t server = ServerNumber();
    Print(Format("parlo-opc: send CTI_CONFIGURE_REQ to %d server %u op %u table %u num %u "
                 "update %u records %zu bytes",
                 peer_, server, r.op, r.table, r.num, r.update, r.records.size()));
    Send(peer_, kConfigureReq, server, WriteConfigReq(r));
    return true;
}

// Serves both maintenance commands. value= is accepted only for the request, word= and accepted=
// only for in-progress. side and accepted default to 1. The request body is 8 bytes (value, side)
// and the in-progress body 12 (word, accepted, side).
bool StandIn::CmdMaintenance(uint8_t type, const std::vector<std::string>& args,
                             std::string* error) {
    uint32_t value = 0, word = 0, accepted = 1, side = 1;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!KeyValue(args[i], &k, &v) || !ParseScriptNumber(v, &n))
            return *error = "bad word " + args[i], false;
        if (k == "side") side = n;
        else if (k == "value" && type == kMaintenanceRequest) value = n;
        else if (k == "word" && type == kMaintenanceInProgress) word = n;
        else if (k == "accepted" && type == kMaintenanceInProgress) accepted = n;
        else return *error = "unknown key " + k, false;
    }
    if (peer_ == 0xFF) return *error = "no peer to send to", false;
    const uint32_t server = ServerNumber();
    std::vector<uint8_t> body;
    if (type == kMaintenanceRequest) {
        PutLE32(body, 0, value);
        PutLE32(body, 4, side);
        Print(Format("parlo-opc: send CTI_MAINTENANCE_MODE_REQUEST to %d server %u value %u "
                     "side %u",
                     peer_, server, value, side));
    } else {
        PutLE32(body, 0, word);
        PutLE32(body, 4, accepted);
        PutLE32(body, 8, side);
        Print(Format("parlo-opc: send CTI_MAINTENANCE_MODE_IN_PROGRESS to %d server %u word %u "
                     "accepted %u side %u",
                     peer_, server, word, accepted, side));
    }
    Send(peer_, type, server, body);
    return true;
}

// Read under mu_ because set-idle writes serverNumber_ on the script thread while the heartbeat
// and receive threads read it.
uint32_t StandIn::ServerNumber() {
    std::lock_guard<std::mutex> g(mu_);
    return serverNumber_;
}

// printMu_ is kept apart from mu_. Lines from the script, receive and heartbeat threads do not
// interleave, and printing never waits on mu_.
void StandIn::Print(const std::string& line) {
    std::lock_guard<std::mutex> g(printMu_);
    print_(line);
}

// Records every received type for WaitMatch. The notify wakes a `wait` or start step blocked on
// cv_.
void StandIn::Received(uint8_t type) {
    {
        std::lock_guard<std::mutex> g(mu_);
        unconsumed_.push_back(type);
        if (unconsumed_.size() > kMaxUnconsumed) unconsumed_.pop_front();
    }
    cv_.notify_all();
}

// Every message gets the ServerNumber word, little-endian, ahead of its body. A payload over
// kMaxPayload is reported and dropped, and so is one that send_ refuses. With trace on, only
// payloads that were sent are printed as hex.
void StandIn::Send(uint8_t destination, uint8_t type, uint32_t serverNumber,
                   const std::vector<uint8_t>& body) {
    std::vector<uint8_t> payload;
    PutLE32(payload, 0, serverNumber);
    payload.insert(payload.end(), body.begin(), body.end());
    if (payload.size() > kMaxPayload) {
        Print(Format("parlo-opc: error: %s of %zu bytes does not fit, not sent",
                     OpcTypeName(type).c_str(), payload.size()));
        return;
    }
    if (!send_(destination, type, payload))
        Print(Format("parlo-opc: error: %s to %d not sent", OpcTypeName(type).c_str(),
                     destination));
    else if (trace_)
        Print("parlo-opc: bytes " + HexOf(payload.data(), payload.size()));
}

// Encodes with WriteEvent and prints a summary before sending. A confirmation shows the first two
// body words as invoke and client ids. A universal failure also shows the third body word and the
// first private-data word. strings[1] prints as dev and strings[0] as uii.
void StandIn::SendEvent(uint8_t destination, uint32_t serverNumber, const CstaEvent& e) {
    std::vector<uint8_t> bytes;
    std::string error;
    if (!WriteEvent(e, &bytes, &error)) {
        Print("parlo-opc: error: event not sent: " + error);
        return;
    }
    std::string ids;
    if (e.eventClass == kClassConfirmation && e.body.size() >= 8)
        ids = Format(" invoke 0x%x client 0x%x", LoadLE32(e.body.data()), LoadLE32(e.body.data() + 4));
    if (e.eventType == kUniversalFailure && e.body.size() >= 12 && e.opc.size() >= 4)
        ids += Format(" error %u pec %u", LoadLE32(e.body.data() + 8), LoadLE32(e.opc.data()));
    std::string ecc = e.ecc.empty() ? "" : Format(" ecc %zu", e.ecc.size());
    Print(Format("parlo-opc: send CTI_CSTA_MESSAGE to %d class %u type %u%s call %d dev \"%s\" "
                 "uii \"%s\" body %zu raw %zu opc %zu%s",
                 destination, e.eventClass, e.eventType, ids.c_str(),
                 static_cast<int32_t>(e.callID), e.strings[1].c_str(), e.strings[0].c_str(),
                 e.body.size(), e.raw.size(), e.opc.size(), ecc.c_str()));
    Send(destination, kCstaMessage, serverNumber, bytes);
}

// Runs on the receive thread. The order of the branches decides who handles a type: CSTA, then
// layouts the OPC receives, then acks, task events, the active heartbeat, and last any other
// server request. Every path ends in Received(type), so a `wait` sees even a message that could
// not be read.
void StandIn::OnMessage(uint8_t sender, uint8_t type, const uint8_t* payload, size_t len) {
    if (trace_) Print("parlo-opc: bytes " + HexOf(payload, len));
    // Too short for the ServerNumber word. It is reported, but still queued for waits.
    if (len < 4) {
        Print(Format("parlo-opc: error: %s from %d: %zu bytes, no ServerNumber word",
                     OpcTypeName(type).c_str(), sender, len));
        Received(type);
        return;
    }
    const uint32_t serverNumber = LoadLE32(payload);
    const uint8_t* body = payload + 4;
    const size_t bodyLen = len - 4;
    const ArmLayout* arm = FindArmLayout(type);
    std::vector<Outgoing> taskAnswers;
    if (type == kCstaMessage) {
        OnCsta(sender, serverNumber, body, bodyLen);
    } else if (arm && arm->role != ArmRole::kFromOpc) {
        OnArm(sender, serverNumber, *arm, body, bodyLen);
    } else if (type == kOkAck || type == kErrorAck) {
        Ack ack;
        std::string error;
        if (!ReadAck(body, bodyLen, &ack, &error))
            Print(Format("parlo-opc: error: %s from %d: %s", OpcTypeName(type).c_str(), sender,
                         error.c_str()));
        else
            Print(Format("parlo-opc: recv %s from %d server %u side %u answers %u (%s) value %u",
                         OpcTypeName(type).c_str(), sender, serverNumber, ack.side,
                         ack.answeredType, OpcTypeName(ack.answeredType).c_str(), ack.value));
    } else if (std::string line; taskEvents_.Answer(type, body, bodyLen, &line, &taskAnswers)) {
        Print(line);
        for (const Outgoing& answer : taskAnswers) {
            Print(answer.line);
            Send(sender, answer.type, serverNumber, answer.body);
        }
    } else if (type == kActiveHeartBeat) {
        Print(Format("parlo-opc: recv CTI_ACTIVE_HEART_BEAT_EVENT from %d server %u length %zu",
                     sender, serverNumber, bodyLen));
    } else {
        // The other requests the server writes: their name and their first words.
        std::string words;
        // Prints at most the first eight whole words of the body.
        for (size_t at = 0; at + 4 <= bodyLen && at < 32; at += 4)
            words += Format(" %u", LoadLE32(body + at));
        Print(Format("parlo-opc: recv %s from %d server %u length %zu words%s",
                     OpcTypeName(type).c_str(), sender, serverNumber, bodyLen, words.c_str()));
        ServerRequest request;
        std::string error;
        if (ReadServerRequest(type, body, bodyLen, &request, &error)) {
            Print("parlo-opc: fields " + request.Describe());
            std::string quiet;
            // Answers from agents_, relayed rules and statistics are gathered in that order and
            // sent in that order. The relay's quiet line is printed before them.
            std::vector<Outgoing> answers = agents_.Answer(sender, type, request);
            for (Outgoing& o : AnswerRelayed(sender, type, request, answerRules_.For(type), &quiet))
                answers.push_back(std::move(o));
            for (Outgoing& o : AnswerStatistics(sender, type, request, answerRules_.For(type), agents_))
                answers.push_back(std::move(o));
            if (!quiet.empty()) Print(quiet);
            for (const Outgoing& answer : answers) {
                Print(answer.line);
                Send(sender, answer.type, serverNumber, answer.body);
            }
        } else if (error.rfind("no layout", 0) != 0)
            Print(Format("parlo-opc: error: %s from %d: %s", OpcTypeName(type).c_str(), sender,
                         error.c_str()));
    }
    Received(type);
}

// Decodes a CSTA request and prints it. It then checks the private data size, picks the rule for
// the request type and builds and sends the answer. A type with no rule gets a default-constructed
// Rule, the same one "answer TYPE default" stores.
void StandIn::OnCsta(uint8_t sender, uint32_t serverNumber, const uint8_t* p, size_t len) {
    CstaRequest req;
    std::string error;
    if (!ReadRequest(p, len, &req, &error)) {
        Print(Format("parlo-opc: error: CTI_CSTA_MESSAGE from %d: %s (no answer)", sender,
                     error.c_str()));
        return;
    }
    const RequestType* rt = FindRequestType(req.eventType);
    Print(Format("parlo-opc: recv CTI_CSTA_MESSAGE from %d server %u class %u type %u %s invoke "
                 "0x%x client 0x%x periph %u call %d dev \"%s\" uii \"%s\" raw %zu opc %zu",
                 sender, serverNumber, req.eventClass, req.eventType, rt ? rt->name : "?",
                 req.invokeID, req.clientInvokeID, req.peripheralID,
                 static_cast<int32_t>(req.connection.callID), req.connection.deviceID.c_str(),
                 req.uniqueInstanceID.c_str(), req.raw.size(), req.opc.size()));
    if (rt) {
        EccNames names;
        {
            std::lock_guard<std::mutex> g(mu_);
            // The ECC names are copied under mu_ so that describing the request runs without the
            // lock.
            names = eccNames_;
        }
        Print(Format("parlo-opc: csta %s invoke 0x%x ", rt->name, req.invokeID) +
              DescribeCstaRequest(req, names));
    }
    // A request whose private data is not the size its type expects gets no answer at all,
    // whatever the rule.
    if (rt && req.opc.size() != rt->privateDataSize) {
        Print(Format("parlo-opc: error: CTI_CSTA_MESSAGE from %d: %s carries %zu bytes of "
                     "private data, not %u (no answer)",
                     sender, rt->name, req.opc.size(), rt->privateDataSize));
        return;
    }
    Rule rule;
    uint32_t callID;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = rules_.find(req.eventType);
        if (it != rules_.end()) rule = it->second;
        // BuildConfirmation may advance the call id it is given. The result is written back only
        // if larger, so nextCallID_ only grows. A return on an error below leaves it as it was.
        callID = nextCallID_;
    }
    CstaEvent answer;
    switch (rule.kind) {
        case Rule::kNone:
            Print(Format("parlo-opc: no answer to type %u by rule", req.eventType));
            return;
        case Rule::kFailure:
            answer = BuildUniversalFailure(req, rule.error, rule.peripheralError);
            // An invoke= on a failure rule overwrites the first body word that
            // BuildUniversalFailure filled.
            if (rule.hasInvoke) PutLE32(answer.body, 0, rule.invoke);
            break;
        case Rule::kDefault:
        case Rule::kFields:
            // An unknown request type under a default or fields rule is answered with a universal
            // failure, error 1, pec 0.
            if (!rt) {
                Print(Format("parlo-opc: error: CTI_CSTA_MESSAGE from %d: unknown request type "
                             "%u, answered with a universal failure",
                             sender, req.eventType));
                answer = BuildUniversalFailure(req, 1, 0);
                break;
            }
            answer = BuildConfirmation(req, &callID);
            // The form is applied before the field overrides, so fields can overwrite what the
            // form set.
            if (rule.kind == Rule::kFields && !rule.form.empty()) {
                std::string why;
                if (!ApplyForm(rule.form, req.eventType, &answer, &why)) {
                    Print("parlo-opc: error: " + why);
                    return;
                }
            }
            if (rule.kind == Rule::kFields) {
                // Offsets of the body are those after the two invoke ids.
                std::vector<uint8_t> own(answer.body.begin() + 8, answer.body.end());
                // bodylen sizes only the part after the invoke ids. bodylen=4 on a 20-byte body
                // leaves 8+4 = 12 bytes, and a larger length pads with zeros.
                if (rule.bodyLen >= 0) own.resize(static_cast<size_t>(rule.bodyLen), 0);
                if (rule.rawLen >= 0) answer.raw.resize(static_cast<size_t>(rule.rawLen), 0);
                if (rule.opcLen >= 0) answer.opc.resize(static_cast<size_t>(rule.opcLen), 0);
                if (!rule.body.Apply(own, kMaxEventBody - 8) ||
                    !rule.raw.Apply(answer.raw, kMaxRawData) ||
                    !rule.opc.Apply(answer.opc, kMaxOpcData)) {
                    Print("parlo-opc: error: a chosen field lies beyond its block");
                    return;
                }
                // The body is rebuilt from its 8-byte invoke prefix and the edited rest. The
                // invoke override is applied after the fields, so it wins over a field at offset
                // 0.
                answer.body.resize(8);
                answer.body.insert(answer.body.end(), own.begin(), own.end());
                if (rule.hasInvoke) PutLE32(answer.body, 0, rule.invoke);
                if (rule.hasAs) answer.eventType = rule.as;
            }
            break;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        if (callID > nextCallID_) nextCallID_ = callID;
    }
    SendEvent(sender, serverNumber, answer);
}

namespace {

// "invoke 0x.. client 0x.. session N status N" for the fields the layout has.
std::string ArmIds(const ArmLayout& l, const ArmMessage& m) {
    // A negative offset in the layout means the message has no such field, and it is left out.
    std::string s;
    if (l.invokeAt >= 0) s += Format(" invoke 0x%x", m.Word(l.invokeAt));
    if (l.clientAt >= 0) s += Format(" client 0x%x", m.Word(l.clientAt));
    if (l.sessionAt >= 0) s += Format(" session %d", static_cast<int32_t>(m.Word(l.sessionAt)));
    if (l.statusAt >= 0) {
        // The route register cause is a 16-bit field.
        const uint32_t v = l.type == 107 ? static_cast<uint32_t>(static_cast<int16_t>(
                                               LoadLE16(m.fixed.data() + l.statusAt)))
                                         : m.Word(l.statusAt);
        // Route register causes are sign-extended from 16 bits, so 0xFFFF prints as -1.
        s += Format(" status %d", static_cast<int32_t>(v));
    }
    if (l.uii) s += " uii \"" + m.uniqueInstanceID + "\"";
    return s;
}

}  // namespace

// A type with no layout, or a message WriteArm refuses, is reported and not sent.
void StandIn::SendArm(uint8_t destination, uint32_t serverNumber, const ArmMessage& m) {
    const ArmLayout* l = FindArmLayout(m.type);
    std::vector<uint8_t> bytes;
    std::string error;
    if (!l || !WriteArm(*l, m, &bytes, &error)) {
        Print("parlo-opc: error: " + ArmTypeName(m.type) + " not sent: " + error);
        return;
    }
    Print(Format("parlo-opc: send %s (%u) to %d%s length %zu", l->name, m.type, destination,
                 ArmIds(*l, m).c_str(), bytes.size()));
    Send(destination, m.type, serverNumber, bytes);
}

// Decodes an ARM/ACMI message from the server. The running route-load gets the first claim; the
// selects it takes are neither printed nor answered here. The rule for the type is looked up, and
// a rule for the type and path word overrides it. Request layouts are answered with
// BuildArmAnswer. Other layouts answered by a default or fields rule may bring the follow-ups
// below.
void StandIn::OnArm(uint8_t sender, uint32_t serverNumber, const ArmLayout& layout,
                    const uint8_t* p, size_t len) {
    ArmMessage m;
    std::string error;
    if (!ReadArm(layout, p, len, &m, &error)) {
        Print(Format("parlo-opc: error: %s from %d: %s (no answer)", layout.name, sender,
                     error.c_str()));
        return;
    }
    if (load_.TakeSelect(m)) return;
    Print(Format("parlo-opc: recv %s (%u) from %d server %u%s length %zu", layout.name,
                 layout.type, sender, serverNumber, ArmIds(layout, m).c_str(), len));
    // Types 106 to 110 print no fields line.
    if (layout.type < 106 || layout.type > 110)  // ARM only: the route messages print their own
        Print(Format("parlo-opc: fields %s (%u)%s", layout.name, layout.type, ArmFields(layout, m).c_str()));
    if (IsAcmiToOpc(layout.type)) Print(DescribeAcmi(m));
    ArmRule rule;
    std::vector<std::pair<uint32_t, uint32_t>> members;
    std::vector<uint32_t> tasks;
    uint32_t nextTask;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = armRules_.find(layout.type);
        if (it != armRules_.end()) rule = it->second;
        if (const int at = ArmPathAt(layout.type); at >= 0) {
            auto byPath = armPathRules_.find({layout.type, m.Word(at)});
            if (byPath != armPathRules_.end()) rule = byPath->second;
        }
        // Members, tasks and the task counter are copied under mu_ so the answer is built without
        // the lock.
        members = members_;
        tasks = tasks_;
        nextTask = nextTask_;
    }
    if (rule.kind == ArmRule::kNone) {
        Print(Format("parlo-opc: no answer to type %u by rule", layout.type));
        return;
    }
    if (rule.kind == ArmRule::kFailure) {
        // Without a status= on the rule, the failure carries status 1.
        SendArm(sender, serverNumber, BuildArmFailure(layout, m, rule.hasStatus ? rule.status : 1));
        return;
    }
    if (layout.role == ArmRole::kRequest) {
        ArmMessage answer = BuildArmAnswer(layout, m, members, tasks, &nextTask);
        {
            std::lock_guard<std::mutex> g(mu_);
            // std::max keeps nextTask_ from going back when an answer used fewer numbers than
            // another did in the meantime.
            nextTask_ = std::max(nextTask_, nextTask);
        }
        const ArmLayout* a = FindArmLayout(answer.type);
        if (rule.hasStatus && a && a->statusAt >= 0) {
            // Type 107 carries its status in 16 bits, so only the low 16 bits of rule.status are
            // written.
            if (a->type == 107) PutLE16(answer.fixed, static_cast<size_t>(a->statusAt),
                                      static_cast<uint16_t>(rule.status));
            else answer.SetWord(a->statusAt, rule.status);
        }
        // Field overrides are applied to the built answer within its layout's fixed size. A
        // failure drops the answer.
        if (a && !rule.fields.Apply(answer.fixed, a->fixed)) {
            Print("parlo-opc: error: a chosen field lies beyond the fixed part");
            return;
        }
        SendArm(sender, serverNumber, answer);
        return;
    }
    // Follow-ups: the task list of an agent-tasks request, the ready event after an agent
    // initialisation.
    if (layout.type == 116) {
        const uint32_t agent = m.Word(0), session = m.Word(4);
        // For type 116 three messages go out in order: begin (117), list (118) and end (120). They
        // carry the agent and session from the request's words 0 and 4. The list's second word is
        // the first member's first number, or 1 when there are no members.
        ArmMessage begin = NewArmMessage(*FindArmLayout(117));
        begin.SetWord(0, agent);
        begin.SetWord(4, session);
        ArmMessage list = NewArmMessage(*FindArmLayout(118));
        list.SetWord(0, session);
        list.SetWord(4, members.empty() ? 1 : members.front().first);
        list.SetWord(8, agent);
        list.list = tasks;
        ArmMessage end = NewArmMessage(*FindArmLayout(120));
        end.SetWord(0, agent);
        end.SetWord(4, session);
        SendArm(sender, serverNumber, begin);
        SendArm(sender, serverNumber, list);
        SendArm(sender, serverNumber, end);
    } else if (layout.type == 82) {
        // For type 82 the ready event carries the request's first word as its second word.
        ArmMessage ready = NewArmMessage(*FindArmLayout(84));
        ready.SetWord(0, 1);  // ReadyCount
        ready.SetWord(4, m.Word(0));
        SendArm(sender, serverNumber, ready);
    }
}

// Takes "arm-answer TYPE [default|none|failure] [path=N] [status=N] [KIND@OFF=V ...]". A line with
// no keyword makes a fields rule. Rules with a path are stored apart and, in OnArm, win over the
// rule for the plain type.
bool StandIn::CmdArmAnswer(const std::vector<std::string>& args, std::string* error) {
    uint32_t type = 0;
    const ArmLayout* l = nullptr;
    if (args.size() < 2 || !ParseScriptNumber(args[1], &type) || !(l = FindArmLayout(type)) ||
        l->role == ArmRole::kFromOpc)
        return *error = "arm-answer needs an ARM or ACMI type that OPC receives", false;
    ArmRule rule;
    bool hasPath = false;
    uint32_t path = 0;
    size_t i = 2;
    if (i < args.size() && (args[i] == "default" || args[i] == "none" || args[i] == "failure")) {
        rule.kind = args[i] == "default" ? ArmRule::kDefault
                    : args[i] == "none"  ? ArmRule::kNone
                                         : ArmRule::kFailure;
        ++i;
    } else {
        rule.kind = ArmRule::kFields;
    }
    for (; i < args.size(); ++i) {
        std::string k, v;
        FieldSet::Field f;
        // Field words count only for a fields rule. Under failure a word like "u8@0=1" falls
        // through to the status check and is refused.
        if (rule.kind == ArmRule::kFields && ParseField(args[i], &f)) {
            rule.fields.fields.push_back(f);
            continue;
        }
        // path= is taken only for types that have a path word; for any other type it ends as "bad
        // word".
        if (KeyValue(args[i], &k, &v) && k == "path" && ArmPathAt(type) >= 0 && ParseScriptNumber(v, &path)) {
            hasPath = true;
            continue;
        }
        // status= is refused under default and none, so only failure and fields rules carry a
        // status.
        if (!KeyValue(args[i], &k, &v) || k != "status" || !ParseScriptNumber(v, &rule.status) ||
            rule.kind == ArmRule::kDefault || rule.kind == ArmRule::kNone)
            return *error = "bad word " + args[i], false;
        rule.hasStatus = true;
    }
    const ArmLayout* a = FindArmLayout(l->answer);
    std::vector<uint8_t> scratch;
    // The fields are applied once to an empty scratch buffer limited to the answer's fixed size.
    // An offset out of range is therefore refused when the rule is set, not when a message
    // arrives.
    if (!rule.fields.Apply(scratch, a ? a->fixed : 0))
        return *error = "a field lies beyond the answer's fixed part", false;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (hasPath)
            armPathRules_[{static_cast<uint8_t>(type), path}] = rule;
        else
            armRules_[static_cast<uint8_t>(type)] = rule;
    }
    if (hasPath)
        Print(Format("parlo-opc: rule for type %u path %u set", type, path));
    else
        Print(Format("parlo-opc: rule for type %u set", type));
    return true;
}

// Builds a message of any known ARM/ACMI type and sends it to the peer. Its list is prefilled from
// the stored tasks or members, then word by word set by fields, texts tN, uii, ecc, eccfill, tasks
// or members. The fields are applied last, to the fixed part.
bool StandIn::CmdArmEvent(const std::vector<std::string>& args, std::string* error) {
    uint32_t type = 0;
    const ArmLayout* l = nullptr;
    if (args.size() < 2 || !ParseScriptNumber(args[1], &type) || !(l = FindArmLayout(type)))
        return *error = "arm-event needs an ARM or ACMI type", false;
    ArmMessage m = NewArmMessage(*l);
    {
        std::lock_guard<std::mutex> g(mu_);
        if (l->list == ArmList::kTasks) m.list = tasks_;
        // Members go in two passes, all first numbers then all second numbers. Pairs (1,10),(2,20)
        // give 1,2,10,20.
        if (l->list == ArmList::kMembers)
            for (size_t pass = 0; pass < 2; ++pass)
                for (const auto& mp : members_) m.list.push_back(pass ? mp.second : mp.first);
    }
    FieldSet fields;
    for (size_t i = 2; i < args.size(); ++i) {
        std::string k, v;
        FieldSet::Field f;
        if (ParseField(args[i], &f)) {
            fields.fields.push_back(f);
            continue;
        }
        if (!KeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        if (k.size() >= 2 && k[0] == 't' &&
            k.find_first_not_of("0123456789", 1) == std::string::npos) {
            const size_t n = static_cast<size_t>(std::atoi(k.c_str() + 1));
            // Texts are numbered from 1 up to the layout's text count. t0 or t5 on a layout with
            // four texts is refused.
            if (n < 1 || n > l->texts) return *error = "no text " + k, false;
            m.texts[n - 1] = v;
        } else if (k == "uii" && l->uii) {
            m.uniqueInstanceID = v;
        } else if (k == "ecc" && l->ecc && v.size() % 2 == 0 && v.size() <= 2 * kMaxBody) {
            m.ecc.clear();
            for (size_t c = 0; c < v.size(); c += 2) {
                char* end = nullptr;
                const std::string byte = v.substr(c, 2);
                const long b = std::strtol(byte.c_str(), &end, 16);
                if (*end) return *error = "bad hex in " + args[i], false;
                m.ecc.push_back(static_cast<uint8_t>(b));
            }
        } else if (k == "eccfill" && l->ecc) {
            uint32_t n = 0;
            if (!ParseScriptNumber(v, &n) || n > kMaxEccFill)
                return *error = "bad word " + args[i], false;
            // eccfill=N replaces any ECC bytes with N bytes all set to the same constant.
            m.ecc.assign(n, 0x5A);
        } else if (k == "tasks" && l->list == ArmList::kTasks) {
            if (!ParseGroups(v, 3, &m.list)) return *error = "bad task list " + v, false;
        } else if (k == "members" && l->list == ArmList::kMembers) {
            std::vector<uint32_t> pairs;
            if (!ParseGroups(v, 2, &pairs)) return *error = "bad member list " + v, false;
            // A members= word replaces the prefilled list with the same two-pass order.
            // "1/10,2/20" gives 1,2,10,20.
            m.list.clear();
            for (size_t pass = 0; pass < 2; ++pass)
                for (size_t j = pass; j < pairs.size(); j += 2) m.list.push_back(pairs[j]);
        } else {
            return *error = "bad word " + args[i], false;
        }
    }
    if (!fields.Apply(m.fixed, l->fixed)) return *error = "a field lies beyond the fixed part", false;
    if (peer_ == 0xFF) return *error = "no peer to send to", false;
    SendArm(peer_, ServerNumber(), m);
    return true;
}

// Serves set-idle and set-active. server defaults to 1 on each line and does not come from the
// stored server number. echo= applies only to set-idle and hb= only to set-active, and both fill
// r.second. text= is taken as it is, before any number parsing.
bool StandIn::CmdSetMode(uint8_t type, const std::vector<std::string>& args,
                         std::string* error) {
    SetModeReq r;
    uint32_t server = 1;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!KeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        if (k == "text") {
            r.text = v;
            continue;
        }
        if (!ParseScriptNumber(v, &n)) return *error = "bad number in " + args[i], false;
        if (k == "server") server = n;
        else if (k == "side") r.side = n;
        else if ((k == "echo" && type == kSetIdleReq) || (k == "hb" && type == kSetActiveReq))
            r.second = n;
        else if (k == "pg") r.pgStatus = n;
        else if (k == "version") r.version = n;
        else if (k == "time") r.opcTime = n;
        else return *error = "unknown key " + k, false;
    }
    if (peer_ == 0xFF) return *error = "no peer to send to", false;
    Print(Format("parlo-opc: send %s to %d server %u side %u %s %u pg %u version %u time %u "
                 "text \"%s\"",
                 OpcTypeName(type).c_str(), peer_, server, r.side,
                 type == kSetIdleReq ? "echo" : "hb", r.second, r.pgStatus, r.version, r.opcTime,
                 r.text.c_str()));
    // Only set-idle stores its server number. Later commands and heartbeats use it; set-active
    // does not.
    if (type == kSetIdleReq) {
        std::lock_guard<std::mutex> g(mu_);
        serverNumber_ = server;
    }
    Send(peer_, type, server, WriteSetModeReq(r));
    return true;
}

// Takes "answer TYPE" followed by default, none, "failure [error=] [pec=] [invoke=]", or field
// words. Field words may carry a raw. or opc. prefix, and may be form words or bodylen, rawlen,
// opclen, invoke and as. A new rule replaces any earlier one for the same type.
bool StandIn::CmdAnswer(const std::vector<std::string>& args, std::string* error) {
    uint32_t type = 0;
    if (args.size() < 2 || !ParseScriptNumber(args[1], &type) || type > 0xFFFF)
        return *error = "answer needs a request type", false;
    Rule rule;
    size_t i = 2;
    if (i < args.size() && args[i] == "default") {
        ++i;
    } else if (i < args.size() && args[i] == "none") {
        rule.kind = Rule::kNone;
        ++i;
    } else if (i < args.size() && args[i] == "failure") {
        rule.kind = Rule::kFailure;
        for (++i; i < args.size(); ++i) {
            std::string k, v;
            uint32_t n = 0;
            if (!KeyValue(args[i], &k, &v) || !ParseScriptNumber(v, &n))
                return *error = "bad word " + args[i], false;
            if (k == "error") rule.error = n;
            else if (k == "pec") rule.peripheralError = n;
            else if (k == "invoke") rule.hasInvoke = true, rule.invoke = n;
            else return *error = "unknown key " + k, false;
        }
    } else {
        rule.kind = Rule::kFields;
        for (; i < args.size(); ++i) {
            std::string k, v, w = args[i];
            FieldSet* set = &rule.body;
            // The prefix picks the block the field goes to. u8@0=1 edits the body after the invoke
            // ids, and raw.u8@0=1 edits the raw data.
            if (w.rfind("raw.", 0) == 0) set = &rule.raw, w = w.substr(4);
            else if (w.rfind("opc.", 0) == 0) set = &rule.opc, w = w.substr(4);
            FieldSet::Field f;
            if (ParseField(w, &f)) {
                set->fields.push_back(f);
                continue;
            }
            if (!KeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
            // ParseFormWord can claim a word and still report an error in *error. That error fails
            // the line instead of letting it continue.
            if (ParseFormWord(k, v, &rule.form, error)) {
                if (!error->empty()) return false;
                continue;
            }
            uint32_t n = 0;
            if (!ParseScriptNumber(v, &n)) return *error = "bad word " + args[i], false;
            // Each length is capped at its block's maximum. A larger one ends as "bad word".
            if (k == "bodylen" && n <= kMaxEventBody - 8) rule.bodyLen = n;
            else if (k == "rawlen" && n <= kMaxRawData) rule.rawLen = n;
            else if (k == "opclen" && n <= kMaxOpcData) rule.opcLen = n;
            else if (k == "invoke") rule.hasInvoke = true, rule.invoke = n;
            else if (k == "as" && n <= 0xFFFF) rule.hasAs = true, rule.as = static_cast<uint16_t>(n);
            else return *error = "bad word " + args[i], false;
        }
    }
    // Reached only after default or none, where any extra word is refused.
    if (i < args.size()) return *error = "bad word " + args[i], false;
    std::vector<uint8_t> scratch;
    if (!rule.body.Apply(scratch, kMaxEventBody - 8) || !rule.raw.Apply(scratch, kMaxRawData) ||
        !rule.opc.Apply(scratch, kMaxOpcData))
        return *error = "a field lies beyond its block", false;
    // The form is tried on an empty event, so a form that cannot apply to this type fails when the
    // rule is set.
    if (!rule.form.empty()) {
        CstaEvent check;
        if (!ApplyForm(rule.form, static_cast<uint16_t>(type), &check, error)) return false;
    }
    {
        std::lock_guard<std::mutex> g(mu_);
        rules_[static_cast<uint16_t>(type)] = rule;
    }
    Print(Format("parlo-opc: rule for type %u set", type));
    return true;
}

// Takes "event CLASS TYPE" and then words. TYPE may be a name from EventTypeNames. Words set
// fields of body, raw or opc (with a prefix), ECC hex, strings sN, private-data words, numeric
// header fields, area slots and block lengths. The event goes to the peer with the stored server
// number.
bool StandIn::CmdEvent(const std::vector<std::string>& args, std::string* error) {
    uint32_t cls = 0, type = 0;
    if (args.size() < 3 || !ParseScriptNumber(args[1], &cls) || cls > 0xFFFF)
        return *error = "event needs a class and a type", false;
    auto named = EventTypeNames().find(args[2]);
    if (named != EventTypeNames().end()) type = named->second;
    else if (!ParseScriptNumber(args[2], &type) || type > 0xFFFF)
        return *error = "bad event type " + args[2], false;
    CstaEvent e;
    e.eventClass = static_cast<uint16_t>(cls);
    e.eventType = static_cast<uint16_t>(type);
    FieldSet body, raw, opc;
    long bodyLen = 4, rawLen = -1, opcLen = -1;  // the body starts with a monitor id
    char pdKind = 0;
    ServiceInitiatedPD sipd;
    RecordingTargetInfoPD rtipd;
    for (size_t i = 3; i < args.size(); ++i) {
        std::string w = args[i], k, v;
        FieldSet* set = &body;
        if (w.rfind("raw.", 0) == 0) set = &raw, w = w.substr(4);
        else if (w.rfind("opc.", 0) == 0) set = &opc, w = w.substr(4);
        FieldSet::Field f;
        if (ParseField(w, &f)) {
            set->fields.push_back(f);
            continue;
        }
        if (!KeyValue(args[i], &k, &v)) return *error = "bad word " + args[i], false;
        if (k == "ecc") {
            // ecc= is capped at twice kMaxEcc hex digits, one byte per pair.
            if (v.size() > 2 * kMaxEcc || !ParseHex(v, &e.ecc)) return *error = "bad ecc " + v, false;
            continue;
        }
        // Strings first: they take any text.
        if (k.size() >= 2 && k[0] == 's' && k.find_first_not_of("0123456789", 1) ==
                                                std::string::npos) {
            const int n = std::atoi(k.c_str() + 1);
            if (n < 1 || n > static_cast<int>(kEventStrings))
                return *error = "no string " + k, false;
            // The ECC string position can only be set through ecc=HEX.
            if (n == static_cast<int>(kEccPosition))
                return *error = "position 17 is the ECC block: ecc=HEX", false;
            e.strings[n - 1] = v;
            continue;
        }
        // *error is cleared because TakePrivateDataWord may claim a word and report a failure
        // through a non-empty *error.
        error->clear();
        if (TakePrivateDataWord(k, v, &sipd, &rtipd, &pdKind, error)) {
            if (!error->empty()) return false;
            continue;
        }
        uint32_t n = 0;
        if (!ParseScriptNumber(v, &n)) return *error = "bad number in " + args[i], false;
        bool done = false;
        const struct { const char* key; uint32_t* at; } numbers[] = {
            {"periph", &e.peripheralID},
            {"call", &e.callID},
            {"stid", &e.skillTargetID},
            {"devtype", &e.connectionDeviceIDType},
            {"mrd", &e.mrDomainID},
        };
        for (const auto& num : numbers)
            if (k == num.key) {
                *num.at = n;
                done = true;
            }
        if (done) continue;
        if (k == "ptype") e.peripheralType = static_cast<uint16_t>(n);
        else if (k == "taskbegun") e.taskBegun = static_cast<uint16_t>(n);
        else if (k == "disp") e.disposition = static_cast<uint16_t>(n);
        else if (k == "appdisp") e.applicationDisposition = static_cast<uint16_t>(n);
        else if (k == "hperiph") e.headerPeripheralID = static_cast<uint16_t>(n);
        else if (k.rfind("area", 0) == 0 && k.size() > 4 &&
                 std::atoi(k.c_str() + 4) < static_cast<int>(e.area.size()) &&
                 k.find_first_not_of("0123456789", 4) == std::string::npos)
            e.area[std::atoi(k.c_str() + 4)] = n;
        else if (k == "bodylen" && n <= kMaxEventBody) bodyLen = n;
        else if (k == "rawlen" && n <= kMaxRawData) rawLen = n;
        else if (k == "opclen" && n <= kMaxOpcData) opcLen = n;
        else if (k == "ecclen") e.eccLength = n;
        else return *error = "bad word " + args[i], false;
    }
    // The private data is built before opclen is applied, so opclen=N trims it or pads it with
    // zeros to N bytes.
    if (pdKind == 's') e.opc = WriteServiceInitiatedPD(sipd);
    if (pdKind == 'r') e.opc = WriteRecordingTargetInfoPD(rtipd);
    // Without hperiph=, the header peripheral is the low 16 bits of periph. periph=70000 gives
    // 70000 - 65536 = 4464.
    if (e.headerPeripheralID == 0) e.headerPeripheralID = static_cast<uint16_t>(e.peripheralID);
    // The body is zeroed to bodyLen, 4 by default, before the body fields are written over it.
    e.body.assign(static_cast<size_t>(bodyLen), 0);
    if (rawLen >= 0) e.raw.resize(static_cast<size_t>(rawLen), 0);
    if (opcLen >= 0) e.opc.resize(static_cast<size_t>(opcLen), 0);
    if (!body.Apply(e.body, kMaxEventBody) || !raw.Apply(e.raw, kMaxRawData) ||
        !opc.Apply(e.opc, kMaxOpcData))
        return *error = "a field lies beyond its block", false;
    if (peer_ == 0xFF) return *error = "no peer to send to", false;
    SendEvent(peer_, ServerNumber(), e);
    return true;
}

// Searches the queue oldest first while holding mu_, and on each wake. The first match is erased,
// so one received message satisfies one wait. Messages queued before the wait began count too.
// CmdWait and RunStart read the result as found or timed out.
bool StandIn::WaitMatch(const std::function<bool(uint8_t)>& match, int64_t ms) {
    std::unique_lock<std::mutex> lock(mu_);
    auto find = [&] {
        for (auto it = unconsumed_.begin(); it != unconsumed_.end(); ++it)
            if (match(*it)) {
                unconsumed_.erase(it);
                return true;
            }
        return false;
    };
    return plat::WaitUntil(cv_, lock, plat::DeadlineAfterMs(ms), find);
}

bool StandIn::RunStart(const StartOptions& o) {
    auto isAck = [](uint8_t t) { return t == kOkAck || t == kErrorAck; };
    const std::string side = " side=" + std::to_string(o.side);
    // The server may come up after us: repeat the set-idle until it is answered.
    bool idle = false;
    for (uint32_t i = 0; i < o.idleTries && !idle; ++i) {
        RunLine("set-idle server=" + std::to_string(o.serverNumber) + side + " text=start", 0);
        idle = WaitMatch(isAck, o.retryMs);
    }
    if (!idle) {
        Print("parlo-opc: start: no answer to the set-idle");
        return false;
    }
    RunLine("config 11 peripheral=" + std::to_string(o.peripheralID) + "/" +
                std::to_string(o.clientType) + "/0/0",
            0);
    // The configs are not waited on. Any ack still queued, theirs included, can satisfy the wait
    // after set-active.
    RunLine("config 0", 0);
    RunLine("set-active" + side + " hb=" + std::to_string(o.hbSeconds), 0);
    if (!WaitMatch(isAck, o.ackWaitMs)) {
        Print("parlo-opc: start: no answer to the set-active");
        return false;
    }
    RunLine("heartbeat " + std::to_string(o.heartbeatMs), 0);
    Print("parlo-opc: start done");
    return true;
}

bool StandIn::CmdWait(const std::vector<std::string>& args, std::string* error) {
    if (args.size() < 2) return *error = "wait needs a message", false;
    const std::string& what = args[1];
    std::function<bool(uint8_t)> match;
    uint32_t type = 0;
    // A message is one of the names here or a type number below 256.
    if (what == "ok-ack") match = [](uint8_t t) { return t == kOkAck; };
    else if (what == "error-ack") match = [](uint8_t t) { return t == kErrorAck; };
    else if (what == "ack") match = [](uint8_t t) { return t == kOkAck || t == kErrorAck; };
    else if (what == "csta") match = [](uint8_t t) { return t == kCstaMessage; };
    else if (what == "active-hb") match = [](uint8_t t) { return t == kActiveHeartBeat; };
    else if (ParseScriptNumber(what, &type) && type < 256)
        match = [type](uint8_t t) { return t == type; };
    else return *error = "bad message " + what, false;
    // Repeated timeout= words keep the last one.
    int64_t ms = kDefaultWaitMs;
    for (size_t i = 2; i < args.size(); ++i) {
        std::string k, v;
        uint32_t n = 0;
        if (!KeyValue(args[i], &k, &v) || k != "timeout" || !ParseScriptNumber(v, &n))
            return *error = "bad word " + args[i], false;
        ms = n;
    }
    const bool got = WaitMatch(match, ms);
    Print(got ? "parlo-opc: wait " + what + " done"
              : Format("parlo-opc: wait %s timed out after %lld ms", what.c_str(),
                       static_cast<long long>(ms)));
    // A timeout prints its line but still returns true, so the script goes on.
    return true;
}

// Runs one script line. It returns false only for exit, which stops RunScript. Every other failure
// prints its error with the line number and lets the script continue.
bool StandIn::RunLine(const std::string& line, int lineNo) {
    std::vector<std::string> args;
    std::string error;
    bool ok = true;
    if (!SplitWords(line, &args)) {
        ok = false;
        error = "unterminated quote";
    } else if (args.empty()) {
        return true;
    } else if (args[0] == "exit") {
        Print("parlo-opc: exit");
        return false;
    } else if (args[0] == "set-idle") {
        ok = CmdSetMode(kSetIdleReq, args, &error);
    } else if (args[0] == "set-active") {
        ok = CmdSetMode(kSetActiveReq, args, &error);
    } else if (args[0] == "time") {
        ok = CmdTime(args, &error);
    } else if (args[0] == "heartbeat") {
        ok = CmdHeartbeat(args, &error);
    } else if (args[0] == "config") {
        ok = CmdConfig(args, &error);
    } else if (args[0] == "maintenance") {
        ok = CmdMaintenance(kMaintenanceRequest, args, &error);
    } else if (args[0] == "maintenance-in-progress") {
        ok = CmdMaintenance(kMaintenanceInProgress, args, &error);
    } else if (args[0] == "answer") {
        ok = CmdAnswer(args, &error);
    } else if (args[0] == "event") {
        ok = CmdEvent(args, &error);
    } else if (args[0] == "arm-answer") {
        ok = CmdArmAnswer(args, &error);
    } else if (args[0] == "arm-event") {
        ok = CmdArmEvent(args, &error);
    } else if (args[0] == "arm-members" || args[0] == "arm-tasks") {
        const bool members = args[0] == "arm-members";
        std::vector<uint32_t> words;
        // arm-members takes pairs and arm-tasks takes triples. Each replaces the stored list
        // whole; tasks_ keeps the flat numbers.
        if (args.size() != 2 || !ParseGroups(args[1], members ? 2 : 3, &words)) {
            ok = false;
            error = "bad list";
        } else {
            std::lock_guard<std::mutex> g(mu_);
            if (members) {
                members_.clear();
                for (size_t j = 0; j < words.size(); j += 2)
                    members_.emplace_back(words[j], words[j + 1]);
            } else {
                tasks_ = words;
            }
        }
    } else if (TaskEvents::Takes(args[0])) {
        std::vector<Outgoing> out;
        ok = taskEvents_.RunCommand(args, &out, &error);
        // A missing peer fails the line only when there is something to send. A line that only
        // changes settings still prints "set".
        if (ok && !out.empty() && peer_ == 0xFF) ok = false, error = "no peer to send to";
        if (ok && out.empty()) Print("parlo-opc: " + args[0] + " set");
        // After a failure the loop runs over an empty list, so nothing is sent.
        for (const Outgoing& o : ok ? out : std::vector<Outgoing>{}) {
            Print(Format("%s to %d", o.line.c_str(), peer_));
            Send(peer_, o.type, ServerNumber(), o.body);
        }
    } else if (OpcLoad::Takes(args[0])) {
        if (peer_ == 0xFF) ok = false, error = "no peer to send to";
        else ok = load_.RunCommand(args, [this](uint8_t type, const std::vector<uint8_t>& body) {
            Send(peer_, type, ServerNumber(), body);
        }, [this](const std::string& line) { Print(line); }, &error);
    } else if (TakesPreCall(args[0])) {
        Outgoing o;
        ok = RunPreCall(args, &o, &error);
        if (ok && peer_ == 0xFF) ok = false, error = "no peer to send to";
        if (ok) {
            Print(Format("%s to %d", o.line.c_str(), peer_));
            Send(peer_, o.type, ServerNumber(), o.body);
        }
    } else if (TakesConfigAgents(args[0])) {
        std::vector<Outgoing> out;
        std::string done;
        ok = RunConfigAgents(args, &out, &done, &error);
        if (ok && peer_ == 0xFF) ok = false, error = "no peer to send to";
        for (size_t i = 0; ok && i < out.size(); ++i) {
            Print(Format("%s to %d", out[i].line.c_str(), peer_));
            Send(peer_, out[i].type, ServerNumber(), out[i].body);
        }
        if (ok) Print(done);
    } else if (AnswerRules::Takes(args[0])) {
        ok = answerRules_.RunCommand(args, &error);
        if (ok) Print("parlo-opc: " + args[0] + " set");
    } else if (AgentSide::Takes(args[0])) {
        std::vector<Outgoing> out;
        ok = agents_.RunCommand(args, &out, &error);
        if (ok && !out.empty() && peer_ == 0xFF) {
            ok = false;
            error = "no peer to send to";
        } else if (ok && out.empty()) {
            Print("parlo-opc: " + args[0] + " set");
        }
        if (ok)
            SendInOrder(out, [this](const Outgoing& o) {
                Print(Format("%s to %d", o.line.c_str(), peer_));
                Send(peer_, o.type, ServerNumber(), o.body);
            });
    } else if (CallSide::Takes(args[0])) {
        std::vector<Outgoing> out;
        OutgoingStream stream;
        ok = calls_.RunCommand(args, &out, &stream, &error);
        // A stream counts as something to send, so it also needs a peer.
        if (ok && (!out.empty() || stream) && peer_ == 0xFF) {
            ok = false;
            error = "no peer to send to";
        } else if (ok && out.empty() && !stream) {
            Print("parlo-opc: " + args[0] + " set");
        }
        if (ok) {
            auto send = [this](const Outgoing& o) {
                Print(Format("%s to %d", o.line.c_str(), peer_));
                Send(peer_, o.type, ServerNumber(), o.body);
            };
            SendInOrder(out, send);
            Outgoing o;
            while (stream && stream(&o)) SendPaced(o, send);
        }
    } else if (args[0] == "wait") {
        ok = CmdWait(args, &error);
    } else if (args[0] == "sleep") {
        uint32_t ms = 0;
        if (args.size() != 2 || !ParseScriptNumber(args[1], &ms)) {
            ok = false;
            error = "sleep needs milliseconds";
        } else {
            // Blocks only the script thread. The receive thread keeps answering and queueing
            // meanwhile.
            plat::SleepForMs(ms);
        }
    } else {
        ok = false;
        error = "unknown command " + args[0];
    }
    if (!ok) Print(Format("parlo-opc: script line %d: %s", lineNo, error.c_str()));
    return true;
}

// Lines are numbered from 1. An exit line stops the run with false and without "script done".
bool StandIn::RunScript(std::istream& in) {
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (!RunLine(line, ++n)) return false;
    Print("parlo-opc: script done");
    return true;
}

}  // namespace opcpeer
