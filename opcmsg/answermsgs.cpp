// The answers to relayed requests, read within their stated length.
#include "opcmsg/answermsgs.h"

#include <utility>

using plat::LoadLE32;

// Resets `*out` first, then reads into a local that is moved in only when the cursor's result is
// ok, so a partial read never reaches `*out`.
OPCBodyResult ParseRequestAnswer(const uint8_t* body, size_t length, OPCAnswerForm form,
                                 OPCRequestAnswer* out) {
    *out = OPCRequestAnswer();
    OPCBodyCursor c(body, length);
    const bool flags = form == OPCAnswerForm::WithFlags;
    // With flags the fixed part is four words (16 bytes), and ClientInvokeID moves from offset 8
    // to 12.
    const uint8_t* f = c.Take(flags ? 16 : 12, "fixed part");
    OPCRequestAnswer a;
    if (f != nullptr) {
        a.InvokeID = LoadLE32(f);
        a.ResultCode = static_cast<int32_t>(LoadLE32(f + 4));
        a.Flags = flags ? LoadLE32(f + 8) : 0;
        a.ClientInvokeID = LoadLE32(f + (flags ? 12 : 8));
        (void)c.String(&a.UniqueInstanceID, "unique instance ID");
    }
    if (c.Result().ok) *out = std::move(a);
    return c.Result();
}

// No read can fail after the fixed part, so the fields go straight into `*out`. A short body
// leaves it default.
OPCBodyResult ParsePersistentDataResp(const uint8_t* body, size_t length, OPCPersistentDataResp* out) {
    *out = OPCPersistentDataResp();
    OPCBodyCursor c(body, length);
    if (const uint8_t* f = c.Take(8, "fixed part")) {
        out->Handle = LoadLE32(f);
        out->NumBytes = LoadLE32(f + 4);
    }
    return c.Result();
}

OPCBodyResult ParseLegacyPreCallEvent(const uint8_t* body, size_t length, OPCLegacyPreCallEvent* out) {
    *out = OPCLegacyPreCallEvent();
    OPCBodyCursor c(body, length);
    OPCLegacyPreCallEvent e;
    if (const uint8_t* f = c.Take(20, "fixed part")) {
        e.RouterCallKeyDay = LoadLE32(f);
        e.RouterCallKeyCallID = LoadLE32(f + 4);
        e.RouterCallKeySequenceNum = LoadLE32(f + 8);
        e.PreCallInvokeID = LoadLE32(f + 12);
        e.CallTypeID = LoadLE32(f + 16);
    }
    // Each string read is attempted even after an earlier failure. The cursor's result, checked
    // before the copy, decides whether the event is accepted.
    for (std::string* s : {&e.RouteSelected, &e.ANI, &e.UserToUserInfo, &e.DNIS, &e.CED})
        (void)c.String(s, "string");
    for (size_t i = 0; i < e.CallVariables.size(); ++i)
        (void)c.String(&e.CallVariables[i], "call variable", static_cast<int>(i));
    (void)c.ECC(&e.ECC, kOPCPreCallMaxECCLength, "ECC block");
    if (c.Result().ok) *out = std::move(e);
    return c.Result();
}
