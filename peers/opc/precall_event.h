#pragma once
// CTI_AGENT_LEGACY_PRE_CALL_EVENT (OPC type 88) as the stand-in sends it, by name:
//   precall [key=DAY/CALLID/SEQ] [invoke=N] [calltype=N] [route=T] [ani=T] [uui=T] [dnis=T]
//           [ced=T] [var1=T] ... [var10=T] [ecc=HEX] [ecclen=N]
// key= the router call key (0/0/0 by default), invoke= the PreCallInvokeID, calltype= the
// CallTypeID, ecc= the BINDATA of the ECC block (none by default) and ecclen= a length to
// state instead of its own. Texts are sent whole, however long.
// Body (after the ServerNumber word): RouterCallKeyDay, RouterCallKeyCallID,
// RouterCallKeySequenceNum, PreCallInvokeID, CallTypeID (u32 each), the padded texts
// RouteSelected, ANI, UserToUserInfo, DNIS, CED, CallVariable1..10, then a u32 ECC length
// and the ECC bytes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "peers/opc/opc_agents.h"

namespace opcpeer {

constexpr uint8_t kAgentLegacyPreCallEvent = 88;

struct LegacyPreCall {
    uint32_t routerCallKey[3] = {0, 0, 0};  // day, call ID, sequence number
    uint32_t preCallInvokeID = 0;
    uint32_t callTypeID = 0;
    std::string routeSelected, ani, userToUser, dnis, ced;
    std::array<std::string, 10> callVariables;
    std::vector<uint8_t> ecc;
    int64_t eccLength = -1;  // a length to state instead of ecc.size()
};

std::vector<uint8_t> WriteLegacyPreCall(const LegacyPreCall& e);

// Whether `command` is the script command above.
bool TakesPreCall(const std::string& command);
// Runs it: the event to send in `*out`; false with `error` for a bad line or an event that
// does not fit in one OPC message.
[[nodiscard]] bool RunPreCall(const std::vector<std::string>& args, Outgoing* out, std::string* error);

}  // namespace opcpeer
