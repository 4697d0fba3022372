#pragma once
// The stand-in OPC's answers to the requests the server relays for its clients: call data
// (30 -> 31), release call (32 -> 33), application data (41 -> 42), device attributes
// (45 -> 46), bad call (47 -> 48) and pre-call messages (86 -> 87). Each answer goes to the
// sender and echoes the request's InvokeID, ClientInvokeID and UniqueInstanceID; ResultCode
// and Flags (31 and 42 only) come from the answer rule of the request's type.
// Layouts (after the ServerNumber word, little-endian):
//   31, 42        InvokeID, ResultCode, Flags, ClientInvokeID, UniqueInstanceID (padded text)
//   33, 46, 48, 87  InvokeID, ResultCode, ClientInvokeID, UniqueInstanceID (padded text)
#include <cstdint>
#include <string>
#include <vector>

#include "peers/opc/answer_rules.h"
#include "peers/opc/opc_agents.h"
#include "peers/opc/opc_wire.h"

namespace opcpeer {

// What one relayed answer carries.
struct RelayedAnswer {
    uint32_t invokeID = 0;
    uint32_t resultCode = 0;
    uint32_t flags = 0;
    uint32_t clientInvokeID = 0;
    std::string uniqueInstanceID;
};

// The answer type to a request of `type`, or 0 when it is no relayed request.
uint8_t RelayedAnswerType(uint8_t requestType);

// The body of an answer of `answerType` (one RelayedAnswerType gives); empty for another type.
std::vector<uint8_t> WriteRelayedAnswer(uint8_t answerType, const RelayedAnswer& a);

// The answers to `sender` for a request of `type` as ReadServerRequest read it: one for a
// relayed request that `rule` lets answer, none otherwise. `*quiet` gets the line that tells
// of a request left unanswered by its rule (empty when it was answered or not relayed).
std::vector<Outgoing> AnswerRelayed(uint8_t sender, uint8_t type, const ServerRequest& request,
                                    const AnswerRule& rule, std::string* quiet);

}  // namespace opcpeer
