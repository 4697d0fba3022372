// OPC's task messages and indications, read within their stated length.
#include "opcmsg/taskmsgs.h"

#include <utility>

using plat::LoadLE16;
using plat::LoadLE32;

namespace {

// Reinterprets a word as two's complement, so 0xFFFFFFFF gives -1.
int32_t Signed(uint32_t v) { return static_cast<int32_t>(v); }

// A task ID is three consecutive little-endian words, taking 12 bytes from p.
OPCTaskID TaskIDAt(const uint8_t* p) { return OPCTaskID{{LoadLE32(p), LoadLE32(p + 4), LoadLE32(p + 8)}}; }

// Fills the variables in order and stops at the first string that does not fit, leaving the rest
// empty. The cut comes after the whole string was read, so a 55-character value still consumes all
// its bytes but keeps only its first 40.
void ReadCallVariables(OPCBodyCursor& c, OPCTaskCallVariables& vars) {
    for (size_t i = 0; i < vars.size(); ++i) {
        if (!c.String(&vars[i], "call variable", static_cast<int>(i))) return;
        if (vars[i].size() > kOPCTaskCallVariableLength) vars[i].resize(kOPCTaskCallVariableLength);
    }
}

// Keeps `parsed` only when the whole body was accepted.
template <class T>
OPCBodyResult Finish(const OPCBodyCursor& c, T&& parsed, T* out) {
    if (c.Result().ok) *out = std::move(parsed);
    return c.Result();
}

// The strings and the ECC block the two task data messages share, from the cursor on.
void ReadTaskData(OPCBodyCursor& c, OPCTaskDataEvent& e) {
    // The cursor reads in sequence, so this order is the wire order both data messages share:
    // three strings, ten call variables, then the ECC block.
    for (std::string* s : {&e.ScriptSelector, &e.ApplicationString1, &e.ApplicationString2})
        (void)c.String(s, "string");
    ReadCallVariables(c, e.CallVariable);
    (void)c.ECC(&e.ECC, kOPCTaskMaxECCLength, "ECC block");
}

}  // namespace

// The fixed part is 52 bytes. PeripheralType is a 16-bit word at 4 and the task ID takes bytes 8
// to 19; bytes 6 to 7, 20 to 23 and 48 to 51 are taken but not read.
OPCBodyResult ParseTaskCreatedEvent(const uint8_t* body, size_t length, OPCTaskDataEvent* out) {
    *out = OPCTaskDataEvent();
    OPCBodyCursor c(body, length);
    OPCTaskDataEvent e;
    if (const uint8_t* f = c.Take(52, "fixed part")) {
        e.PeripheralID = LoadLE32(f);
        e.PeripheralType = LoadLE16(f + 4);
        e.TaskID = TaskIDAt(f + 8);
        e.MRDomainID = Signed(LoadLE32(f + 24));
        e.ZURAgentID = Signed(LoadLE32(f + 28));
        e.SkillGroupID = LoadLE32(f + 32);
        e.ServiceSTID = LoadLE32(f + 36);
        e.TaskDisposition = LoadLE32(f + 40);
        e.PeripheralCallType = LoadLE32(f + 44);
    }
    ReadTaskData(c, e);
    return Finish(c, std::move(e), out);
}

// The 28-byte fixed part shares its first 20 bytes with the created event, then holds MRDomainID
// and ZURAgentID at 20 and 24. The four created-only words keep their 0.
OPCBodyResult ParseTaskDataUpdateEvent(const uint8_t* body, size_t length, OPCTaskDataEvent* out) {
    *out = OPCTaskDataEvent();
    OPCBodyCursor c(body, length);
    OPCTaskDataEvent e;
    if (const uint8_t* f = c.Take(28, "fixed part")) {
        e.PeripheralID = LoadLE32(f);
        e.PeripheralType = LoadLE16(f + 4);
        e.TaskID = TaskIDAt(f + 8);
        e.MRDomainID = Signed(LoadLE32(f + 20));
        e.ZURAgentID = Signed(LoadLE32(f + 24));
    }
    ReadTaskData(c, e);
    return Finish(c, std::move(e), out);
}

OPCBodyResult ParseTaskEvent(const uint8_t* body, size_t length, OPCTaskForm form, OPCTaskEvent* out) {
    *out = OPCTaskEvent();
    OPCBodyCursor c(body, length);
    OPCTaskEvent e;
    // OfferOrStart ends with a 16-bit word at 36, hence 38 bytes; Reason stops at 28; End, and any
    // other value, takes 44.
    const size_t fixed = form == OPCTaskForm::OfferOrStart ? 38 : form == OPCTaskForm::Reason ? 28 : 44;
    if (const uint8_t* f = c.Take(fixed, "fixed part")) {
        e.PeripheralID = LoadLE32(f);
        e.PeripheralType = LoadLE16(f + 4);
        e.TaskID = TaskIDAt(f + 8);
        switch (form) {
            case OPCTaskForm::OfferOrStart:
                e.MRDomainID = Signed(LoadLE32(f + 20));
                e.ZURAgentID = Signed(LoadLE32(f + 24));
                e.SkillGroupID = LoadLE32(f + 28);
                e.ServiceID = LoadLE32(f + 32);
                e.ApplicationRouted = LoadLE16(f + 36);
                break;
            case OPCTaskForm::Reason:
                // The Reason form puts its 16-bit reason at 6, right after PeripheralType, where
                // the other forms leave two bytes unread.
                e.Reason = LoadLE16(f + 6);
                e.MRDomainID = Signed(LoadLE32(f + 20));
                e.ZURAgentID = Signed(LoadLE32(f + 24));
                break;
            case OPCTaskForm::End:
                // End's previous task ID fills bytes 20 to 31, which moves MRDomainID and
                // ZURAgentID to 32 and 36.
                e.PreviousTaskID = TaskIDAt(f + 20);
                e.MRDomainID = Signed(LoadLE32(f + 32));
                e.ZURAgentID = Signed(LoadLE32(f + 36));
                e.ZURDisposition = LoadLE16(f + 40);
                e.ApplicationDisposition = LoadLE16(f + 42);
                break;
        }
    }
    // Only End carries strings; the other forms end with their fixed part, and any bytes after it
    // are ignored.
    if (form == OPCTaskForm::End) {
        (void)c.String(&e.WrapupData, "wrap-up data");
        (void)c.String(&e.ApplicationData, "application data");
    }
    return Finish(c, std::move(e), out);
}

OPCBodyResult ParsePreRouteInd(const uint8_t* body, size_t length, OPCPreRouteInd* out) {
    *out = OPCPreRouteInd();
    OPCBodyCursor c(body, length);
    OPCPreRouteInd e;
    int count = 0;
    if (const uint8_t* f = c.Take(24, "fixed part")) {
        // The count is a signed 16-bit word, so 0xFFFF reads as -1 and is refused below. Bytes 2
        // to 11 are not read.
        count = static_cast<int16_t>(LoadLE16(f));
        e.RouterCallKeyDay = LoadLE32(f + 12);
        e.RouterCallKeyCallID = LoadLE32(f + 16);
        e.RouterCallKeySequenceNum = LoadLE32(f + 20);
    }
    std::string unread;
    // Six strings are read in wire order. The last two both land in unread, the second overwriting
    // the first, so they are consumed but dropped.
    for (std::string* s : {&e.DialedNumber, &e.ANI, &e.DNIS, &e.CED, &unread, &unread}) (void)c.String(s, "string");
    ReadCallVariables(c, e.CallVariable);
    (void)c.ECC(&e.ECC, kOPCTaskMaxECCLength, "ECC block");
    if (c.Result().ok && count < 0) c.Fail("trunk group count", -1);
    // Each entry is an 8-byte pair followed by its string, and only the pair's second word is kept
    // as Number. The loop stops at the first failure, so a count of 2 needs two pairs and two
    // strings after the ECC block.
    for (int i = 0; i < count && c.Result().ok; ++i) {
        const uint8_t* w = c.Take(8, "trunk group", i);
        OPCTrunkGroup g;
        if (w != nullptr) g.Number = LoadLE32(w + 4);
        // An entry is kept only when its string fit. When its pair did not fit, the cursor has
        // already failed, so Finish drops the whole result anyway.
        if (c.String(&g.Text, "trunk group", i)) e.TrunkGroups.push_back(std::move(g));
    }
    return Finish(c, std::move(e), out);
}

OPCBodyResult ParseDeviceTargetPreCallInd(const uint8_t* body, size_t length, OPCDeviceTargetPreCallInd* out) {
    *out = OPCDeviceTargetPreCallInd();
    OPCBodyCursor c(body, length);
    OPCDeviceTargetPreCallInd e;
    uint32_t services = 0;
    // The fixed part is 72 bytes. Bytes 4 to 11 and 36 to 43 are not read, and the word at 68 is
    // the count of enabled-service words that follow the strings.
    if (const uint8_t* f = c.Take(72, "fixed part")) {
        e.PeripheralID = LoadLE32(f);
        e.RouterCallKeyDay = LoadLE32(f + 12);
        e.RouterCallKeyCallID = LoadLE32(f + 16);
        e.RouterCallKeySequenceNum = LoadLE32(f + 20);
        e.NetworkTargetID = LoadLE32(f + 24);
        e.ServiceSkillTargetID = LoadLE32(f + 28);
        e.ServiceNumber = LoadLE32(f + 32);
        e.SkillGroupSkillTargetID = LoadLE32(f + 44);
        e.SkillGroupNumber = LoadLE32(f + 48);
        e.AgentSkillTargetID = Signed(LoadLE32(f + 52));
        e.MRDomainID = Signed(LoadLE32(f + 56));
        e.PreCallInvokeID = LoadLE32(f + 60);
        e.CallTypeID = LoadLE32(f + 64);
        services = LoadLE32(f + 68);
    }
    std::string unread;
    // Five strings are read in wire order; the fifth goes into unread and is dropped.
    for (std::string* s : {&e.AgentInstrument, &e.DialedNumber, &e.ANI, &e.CED, &unread}) (void)c.String(s, "string");
    ReadCallVariables(c, e.CallVariable);
    (void)c.ECC(&e.ECC, kOPCTaskMaxECCLength, "ECC block");
    (void)c.String(&e.ProtocolReferenceGUID, "string");
    (void)c.String(&e.TESSALYConfigParam, "string");
    // A negative count is a huge one here: it cannot fit.
    if (c.Result().ok && c.Remaining() / 4 < services) c.Fail("enabled services", -1);
    // The check above refuses, before any entry is read, a count the rest of the body cannot hold:
    // with 10 bytes left, 10 / 4 = 2 is below a count of 3. Each entry is a 4-byte word, and only
    // its low 16 bits are kept.
    for (uint32_t i = 0; i < services && c.Result().ok; ++i)
        if (const uint8_t* w = c.Take(4, "enabled service", static_cast<int>(i)))
            e.EnabledServices.push_back(LoadLE16(w));
    return Finish(c, std::move(e), out);
}

OPCBodyResult ParseDeviceTargetAbortInd(const uint8_t* body, size_t length, OPCDeviceTargetAbortInd* out) {
    *out = OPCDeviceTargetAbortInd();
    OPCBodyCursor c(body, length);
    OPCDeviceTargetAbortInd e;
    // Here the router call key starts at 4, not at 12 as in the pre-call and pre-route
    // indications.
    if (const uint8_t* f = c.Take(24, "fixed part")) {
        e.PeripheralID = LoadLE32(f);
        e.RouterCallKeyDay = LoadLE32(f + 4);
        e.RouterCallKeyCallID = LoadLE32(f + 8);
        e.RouterCallKeySequenceNum = LoadLE32(f + 12);
        e.MRDomainID = Signed(LoadLE32(f + 16));
        e.NetworkTargetID = LoadLE32(f + 20);
    }
    (void)c.String(&e.AgentInstrument, "instrument");
    return Finish(c, std::move(e), out);
}

OPCBodyResult ParseDeviceTargetOTSInd(const uint8_t* body, size_t length, OPCDeviceTargetOTSInd* out) {
    *out = OPCDeviceTargetOTSInd();
    OPCBodyCursor c(body, length);
    OPCDeviceTargetOTSInd e;
    if (const uint8_t* f = c.Take(12, "fixed part")) {
        e.PeripheralID = LoadLE32(f);
        e.NetworkTargetID = LoadLE32(f + 4);
        e.InService = LoadLE32(f + 8);
    }
    (void)c.String(&e.AgentInstrument, "instrument");
    return Finish(c, std::move(e), out);
}

OPCBodyResult ParseTimeNotification(const uint8_t* body, size_t length, OPCTimeNotification* out) {
    *out = OPCTimeNotification();
    OPCBodyCursor c(body, length);
    // Written straight into *out, because Take is the only step that can fail and no field is set
    // unless it succeeded.
    if (const uint8_t* f = c.Take(8, "fixed part")) {
        out->Time = LoadLE32(f);
        out->NewHalfHour = LoadLE32(f + 4);
    }
    return c.Result();
}

OPCBodyResult ParseValidateCallResp(const uint8_t* body, size_t length, OPCValidateCallResp* out) {
    *out = OPCValidateCallResp();
    OPCBodyCursor c(body, length);
    OPCValidateCallResp e;
    // The fixed part is 32 bytes; the word at 24 is taken but not read.
    if (const uint8_t* f = c.Take(32, "fixed part")) {
        e.InvokeID = LoadLE32(f);
        e.ResultCode = Signed(LoadLE32(f + 4));
        e.PeripheralID = LoadLE32(f + 8);
        e.ConnectionCallID = LoadLE32(f + 12);
        e.SrcDeviceIDType = LoadLE32(f + 16);
        e.DestDeviceIDType = LoadLE32(f + 20);
        e.Active = LoadLE32(f + 28);
    }
    (void)c.String(&e.SrcDeviceID, "source device");
    (void)c.String(&e.DestDeviceID, "destination device");
    return Finish(c, std::move(e), out);
}
