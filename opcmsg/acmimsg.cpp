// The layout rows of the ACMI route messages.
#include "opcmsg/acmimsg.h"

#include <iterator>

#include "nuvlib/ems.h"

namespace {

using opcwire::Item;
using opcwire::ListKind;
using opcwire::TraceItem;

// Each macro builds a trace row from a label, a field kind and the field's offset or text index,
// taken from the class's k-constant. I_ reads a 32-bit field, H_ a 16-bit one and S_ a text; L_
// only writes its label.
#define I_(label, C, F) TraceItem{label, Item::I32, C::k##F}
#define H_(label, C, F) TraceItem{label, Item::I16, C::k##F}
#define S_(label, C, F) TraceItem{label, Item::Text, C::k##F}
#define L_(label) TraceItem{label, Item::Label, 0}
// The text index is kCallVariable1 plus `n`, so CV_(…, Req, 2) names the third call variable. It
// is the only macro that passes a fourth member, set to true.
#define CV_(label, C, n) TraceItem{label, Item::Text, static_cast<uint16_t>(C::kCallVariable1 + (n)), true}

using Reg = ACMIRouteRegisterReqMsg;
// PeripheralID and ClientInvokeID have no rows here, so the trace leaves them out.
const TraceItem k106[] = {I_("InvokeID = ", Reg, InvokeID), H_(", Action = ", Reg, Action),
    S_(", RoutePoint = ", Reg, RoutePoint), L_("\n")};
using RegResp = ACMIRouteRegisterRespMsg;
const TraceItem k107[] = {I_("InvokeID = ", RegResp, InvokeID), H_(", Cause = ", RegResp, Cause), L_("\n")};
using Req = ACMIRouteRequestEventMsg;
// Labels print before their values, so the "\n" labels start new trace lines before CallVariable2,
// 6 and 10. The xRefID, PeripheralID and CED fields are not traced.
const TraceItem k108[] = {I_("InvokeID = ", Req, InvokeID), I_(", CallID = ", Req, CallID),
    H_(", DeviceIDType = ", Req, DeviceIDType), H_(", TimeOut = ", Req, TimeOut),
    S_(", CurrentRoute = ", Req, CurrentRoute), S_(", CallingDevice = ", Req, CallingDevice),
    S_(", DeviceID = ", Req, DeviceID), I_(", COCConnectionCallID= ", Req, COCConnectionCallID),
    S_(", COCConnectionDeviceID = ", Req, COCConnectionDeviceID),
    H_(", COCConnectionDeviceIDType = ", Req, COCConnectionDeviceIDType),
    CV_(", CallVariable1 = ", Req, 0), CV_("\nCallVariable2 = ", Req, 1), CV_(", CallVariable3 = ", Req, 2),
    CV_(", CallVariable4 = ", Req, 3), CV_(", CallVariable5 = ", Req, 4), CV_("\nCallVariable6 = ", Req, 5),
    CV_(", CallVariable7 = ", Req, 6), CV_(", CallVariable8 = ", Req, 7), CV_(", CallVariable9 = ", Req, 8),
    CV_("\nCallVariable10 = ", Req, 9), H_(" Options = ", Req, Options), L_("\n")};
using Sel = ACMIRouteSelectEventMsg;
const TraceItem k109[] = {I_("InvokeID = ", Sel, InvokeID), I_(", ControlFlags = ", Sel, ControlFlags),
    I_(", EnterpriseQueueTime = ", Sel, EnterpriseQueueTime), S_(", RouteSelected = ", Sel, RouteSelected),
    CV_(", CallVariable1 = ", Sel, 0), CV_(", CallVariable2 = ", Sel, 1), CV_(", CallVariable3 = ", Sel, 2),
    CV_(", CallVariable4 = ", Sel, 3), CV_(", CallVariable5 = ", Sel, 4), CV_(", CallVariable6 = ", Sel, 5),
    CV_(", CallVariable7 = ", Sel, 6), CV_(", CallVariable8 = ", Sel, 7), CV_(", CallVariable9 = ", Sel, 8),
    CV_(", CallVariable10 = ", Sel, 9), L_("\n")};
using End = ACMIRouteEndEventMsg;
// xRefID is not traced.
const TraceItem k110[] = {I_("InvokeID = ", End, InvokeID), H_(", status = ", End, Status), L_("\n")};

// The count comes from std::size(trace) and is narrowed to uint8_t, so a trace table must stay
// under 256 items. `dir` is true exactly for the three types the header lists as coming from OPC.
#define ROW_(type, fixed, texts, ecc, dir, plainEmpty, trace) \
    opcwire::Layout{type, #type, fixed, texts, ecc, false, ListKind::None, 0, dir, plainEmpty, trace, \
                    static_cast<uint8_t>(std::size(trace))}

// Fixed lengths end after the last field, plus two zero bytes after a lone 16-bit field: Action at
// 12 gives 16, Cause at 8 gives 12, Options at 26 gives 28. The request event's 15 texts are the
// five named ones plus ten call variables.
const opcwire::Layout kRows[] = {
    ROW_(ACMI_ROUTE_REGISTER_REQ, 16, 1, false, false, false, k106),
    ROW_(ACMI_ROUTE_REGISTER_RESP, 12, 0, false, true, false, k107),
    ROW_(ACMI_ROUTE_REQUEST_EVENT, 28, 15, true, true, true, k108),
    ROW_(ACMI_ROUTE_SELECT_EVENT, 16, 11, true, false, true, k109),
    ROW_(ACMI_ROUTE_END_EVENT, 12, 0, false, true, false, k110),
};

// The constructors bind their body to this row. A type without a row is reported through
// EMSFailMessage along with this line.
const opcwire::Layout& Required(ACMIMsgType type) {
    const opcwire::Layout* row = ACMILayout(type);
    if (row == nullptr) {
        EMSFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "ACMILayout(type) != nullptr", "ACMIMsg",
                       __LINE__);
    }
    return *row;
}

}  // namespace

// A linear search over the five static rows; the pointer returned stays valid for the whole
// program.
const opcwire::Layout* ACMILayout(uint32_t type) {
    for (const opcwire::Layout& row : kRows) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

ACMIMsgCommon::ACMIMsgCommon(ACMIMsgType type) : m_Body(Required(type)) {}

ACMIMsgCommon::ACMIMsgCommon(ACMIMsgType type, const uint8_t* body, size_t length)
    : m_Body(Required(type), body, length) {}

// Stops at the first matching entry and ORs rather than assigns, so bits already set survive. For
// example, options 3 with flags 0x10 gives 0x18.
void RouteRequestOptionsToFlags(int32_t options, uint32_t& flags) {
    struct Mapping {
        int32_t options;
        uint32_t flag;
    };
    static constexpr Mapping kMappings[] = {{1, 4}, {2, 2}, {3, 8}};
    for (const Mapping& m : kMappings) {
        if (m.options == options) {
            flags |= m.flag;
            return;
        }
    }
    flags |= 1;
}
