/*
 * Answers the requests the server relays for its clients, using one table row per request type.
 * Each row gives the answer type, the answer's name and whether it carries a Flags word.
 * AnswerRelayed finds the row by request type and builds a RelayedAnswer from the request's IDs
 * and the rule's result. WriteRelayedAnswer then lays that answer out according to the answer
 * type's row.
 */
#include "peers/opc/relay_answers.h"

namespace opcpeer {

namespace {

struct RelayRow {
    uint8_t request;
    uint8_t answer;
    const char* name;
    bool hasFlags;
};

// Each request type and each answer type appears once, so a lookup by either column finds at most
// one row.
constexpr RelayRow kRelayRows[] = {
    {30, 31, "CTI_SET_CALL_DATA_RESP", true},
    {32, 33, "CTI_RELEASE_CALL_RESP", false},
    {41, 42, "CTI_SET_APP_DATA_RESP", true},
    {45, 46, "CTI_SET_DEVICE_ATTRIBUTES_RESP", false},
    {47, 48, "CTI_BAD_CALL_RESP", false},
    {86, 87, "CTI_GET_PRE_CALL_RESP", false},
};

const RelayRow* ByRequest(uint8_t type) {
    for (const RelayRow& r : kRelayRows)
        if (r.request == type) return &r;
    return nullptr;
}

const RelayRow* ByAnswer(uint8_t type) {
    for (const RelayRow& r : kRelayRows)
        if (r.answer == type) return &r;
    return nullptr;
}

}  // namespace

uint8_t RelayedAnswerType(uint8_t requestType) {
    const RelayRow* r = ByRequest(requestType);
    // 0 marks a request type that has no row.
    return r ? r->answer : 0;
}

std::vector<uint8_t> WriteRelayedAnswer(uint8_t answerType, const RelayedAnswer& a) {
    const RelayRow* row = ByAnswer(answerType);
    std::vector<uint8_t> b;
    if (!row) return b;
    size_t at = 0;
    // InvokeID goes at offset 0 and ResultCode at 4. For 31 and 42, Flags goes at 8 and
    // ClientInvokeID at 12; for the others, ClientInvokeID goes at 8. The padded UniqueInstanceID
    // follows.
    PutLE32(b, at, a.invokeID), at += 4;
    PutLE32(b, at, a.resultCode), at += 4;
    if (row->hasFlags) PutLE32(b, at, a.flags), at += 4;
    PutLE32(b, at, a.clientInvokeID);
    AppendPadded(b, a.uniqueInstanceID);
    return b;
}

std::vector<Outgoing> AnswerRelayed(uint8_t sender, uint8_t type, const ServerRequest& request,
                                    const AnswerRule& rule, std::string* quiet) {
    // Cleared first, so it stays empty when the request is answered or is not a relayed type.
    quiet->clear();
    std::vector<Outgoing> answers;
    const RelayRow* row = ByRequest(type);
    if (!row) return answers;
    if (!rule.answer) {
        *quiet = Format("parlo-opc: no answer to %s by rule", request.name.c_str());
        return answers;
    }
    // Read failures are ignored, so an answer is still sent for a request missing these fields,
    // starting from the struct's zero and empty defaults.
    RelayedAnswer a;
    (void)request.Number("InvokeID", &a.invokeID);
    (void)request.Number("ClientInvokeID", &a.clientInvokeID);
    (void)request.String("UniqueInstanceID", &a.uniqueInstanceID);
    a.resultCode = rule.resultCode;
    // Rows without Flags get 0 here and no flags text in the log line.
    a.flags = row->hasFlags ? rule.flags : 0;
    std::string flags = row->hasFlags ? Format(" flags 0x%x", a.flags) : std::string();
    answers.emplace_back(row->answer, WriteRelayedAnswer(row->answer, a),
                         Format("parlo-opc: send %s to %d invoke 0x%x result %d%s client 0x%x uii \"%s\"",
                                row->name, sender, a.invokeID, static_cast<int32_t>(a.resultCode),
                                flags.c_str(), a.clientInvokeID, a.uniqueInstanceID.c_str()));
    return answers;
}

}  // namespace opcpeer
