// OPC's task messages and the indications beside them, read from untrusted bytes: the first
// byte chooses the reader, the rest is the body with its length, copied into a block of its
// exact size so that any read past it is caught. A refused body leaves nothing behind; an
// accepted one holds no more text, context or entries than its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include "opcmsg/taskmsgs.h"

namespace {

// Aborts the process when a stated fact about a parse is false, so the fuzzer records it as a
// crash.
void Check(bool fact) {
    if (!fact) std::abort();
}

// Every string takes its 2-byte count and its characters in the body.
size_t Texts(const OPCTaskCallVariables& vars) {
    // Each variable is held to kOPCTaskCallVariableLength and counted as its 2-byte count plus its
    // characters. For example, {"ab", ""} takes 4 + 2 = 6 bytes.
    size_t n = 0;
    for (const std::string& v : vars) {
        Check(v.size() <= kOPCTaskCallVariableLength);
        n += 2 + v.size();
    }
    return n;
}
// For example, "abc" takes 5 bytes.
size_t Text(const std::string& s) { return 2 + s.size(); }

// A refused body must leave the event equal to a default one. An accepted body must hold its fixed
// part (52 bytes for a created event, 28 for an update), the three texts, the variables, 4 more
// bytes and the ECC bytes.
void TaskData(const uint8_t* body, size_t length, bool created) {
    OPCTaskDataEvent e;
    const OPCBodyResult r =
        created ? ParseTaskCreatedEvent(body, length, &e) : ParseTaskDataUpdateEvent(body, length, &e);
    // Returning the void Check call ends the reader after the check.
    if (!r.ok) return Check(e == OPCTaskDataEvent());
    Check(e.ECC.size() <= kOPCTaskMaxECCLength);
    Check((created ? 52u : 28u) + Text(e.ScriptSelector) + Text(e.ApplicationString1) + Text(e.ApplicationString2) +
              Texts(e.CallVariable) + 4 + e.ECC.size() <=
          length);
}
void Created(const uint8_t* body, size_t length) { TaskData(body, length, true); }
void DataUpdate(const uint8_t* body, size_t length) { TaskData(body, length, false); }

// `fixed` is the byte count the form takes before any text. Only the End form carries text, its
// wrap-up and application data.
void Task(const uint8_t* body, size_t length, OPCTaskForm form, size_t fixed) {
    OPCTaskEvent e;
    const OPCBodyResult r = ParseTaskEvent(body, length, form, &e);
    if (!r.ok) return Check(e == OPCTaskEvent());
    const size_t texts = form == OPCTaskForm::End ? Text(e.WrapupData) + Text(e.ApplicationData) : 0;
    Check(fixed + texts <= length);
}
// The fixed parts are 38 bytes for offer or start, 28 for a reason and 44 for an end.
void OfferOrStart(const uint8_t* body, size_t length) { Task(body, length, OPCTaskForm::OfferOrStart, 38); }
void Reason(const uint8_t* body, size_t length) { Task(body, length, OPCTaskForm::Reason, 28); }
void End(const uint8_t* body, size_t length) { Task(body, length, OPCTaskForm::End, 44); }

void PreRoute(const uint8_t* body, size_t length) {
    OPCPreRouteInd e;
    const OPCBodyResult r = ParsePreRouteInd(body, length, &e);
    if (!r.ok) return Check(e == OPCPreRouteInd());
    // Each trunk group adds 8 bytes and its text to the fixed fields, the texts, the variables and
    // the ECC bytes.
    size_t used = 24 + Text(e.DialedNumber) + Text(e.ANI) + Text(e.DNIS) + Text(e.CED) + 4 + Texts(e.CallVariable) + 4 +
                  e.ECC.size();
    for (const OPCTrunkGroup& g : e.TrunkGroups) used += 8 + Text(g.Text);
    Check(used <= length);
}

void PreCall(const uint8_t* body, size_t length) {
    OPCDeviceTargetPreCallInd e;
    const OPCBodyResult r = ParseDeviceTargetPreCallInd(body, length, &e);
    if (!r.ok) return Check(e == OPCDeviceTargetPreCallInd());
    // Each enabled service counts 4 bytes, after the texts, the variables and the ECC bytes.
    Check(72 + Text(e.AgentInstrument) + Text(e.DialedNumber) + Text(e.ANI) + Text(e.CED) + 2 +
              Texts(e.CallVariable) + 4 + e.ECC.size() + Text(e.ProtocolReferenceGUID) +
              Text(e.TESSALYConfigParam) + 4 * e.EnabledServices.size() <=
          length);
}

void Abort(const uint8_t* body, size_t length) {
    OPCDeviceTargetAbortInd e;
    const OPCBodyResult r = ParseDeviceTargetAbortInd(body, length, &e);
    if (!r.ok) return Check(e == OPCDeviceTargetAbortInd());
    Check(24 + Text(e.AgentInstrument) <= length);
}

void OutOfService(const uint8_t* body, size_t length) {
    OPCDeviceTargetOTSInd e;
    const OPCBodyResult r = ParseDeviceTargetOTSInd(body, length, &e);
    if (!r.ok) return Check(e == OPCDeviceTargetOTSInd());
    Check(12 + Text(e.AgentInstrument) <= length);
}

void Time(const uint8_t* body, size_t length) {
    OPCTimeNotification e;
    const OPCBodyResult r = ParseTimeNotification(body, length, &e);
    // A time notification is accepted exactly when the body has at least 8 bytes.
    Check(r.ok == (length >= 8));
    if (!r.ok) Check(e == OPCTimeNotification());
}

void ValidateCall(const uint8_t* body, size_t length) {
    OPCValidateCallResp e;
    const OPCBodyResult r = ParseValidateCallResp(body, length, &e);
    if (!r.ok) return Check(e == OPCValidateCallResp());
    Check(32 + Text(e.SrcDeviceID) + Text(e.DestDeviceID) <= length);
}

using Reader = void (*)(const uint8_t*, size_t);
// In the order of the seed corpus's first byte.
constexpr Reader kReaders[] = {Created, DataUpdate, OfferOrStart, Reason, End,          PreRoute,
                               PreCall, Abort,      OutOfService, Time,   ValidateCall};

}  // namespace

// The first byte modulo 11 picks the reader, so every byte value maps to one. For example, 13
// gives 13 % 11 = 2, which is OfferOrStart.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t length = size - 1;
    // An empty body still gets a one-byte block, so the reader gets a real pointer with length 0.
    auto body = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    if (length > 0) std::memcpy(body.get(), data + 1, length);
    kReaders[data[0] % std::size(kReaders)](body.get(), length);
    return 0;
}
