// The statistics answers: their fixed parts as the message tables lay them out.
#include "peers/opc/stats_answers.h"

#include <string>

namespace opcpeer {

namespace {

// Agent answer: InvokeID, PeripheralID, SkillTargetID, ResultCode, 42 session counters, an
// unread word, 42 today counters, an unread word, then the three strings at 360.
constexpr size_t kAgentFixed = 360;
// These are the offsets of the two agent counter words that are never read. CounterBody puts
// 0xFFFFFFFF in them instead of their offset.
constexpr size_t kAgentUnread[] = {184, 356};
// Group answer: InvokeID, PeripheralID, SkillGroupID, SkillGroupNumber, ResultCode, then
// counters to 607 with unread words at 272 and 440.
constexpr size_t kGroupFixed = 608;
constexpr size_t kGroupUnread[] = {272, 440};

// Returns a zero-filled body of `fixed` bytes in which each word from `first` on holds its own
// offset, except the two unread words. In the agent body, offset 16 holds 16, 20 holds 20, and 184
// holds 0xFFFFFFFF; the last word, at 356, is also unread. Words before `first` stay 0 for the
// caller to fill.
std::vector<uint8_t> CounterBody(size_t fixed, size_t first, const size_t (&unread)[2]) {
    std::vector<uint8_t> b(fixed, 0);
    for (size_t at = first; at < fixed; at += 4)
        PutLE32(b, at, at == unread[0] || at == unread[1] ? 0xFFFFFFFF : static_cast<uint32_t>(at));
    return b;
}

// Reads a text field from the request and turns the absent marker into an empty text, so the
// answer echoes it as an empty padded text.
std::string Echo(const ServerRequest& request, const char* field) {
    std::string v;
    (void)request.String(field, &v);
    return v == "\xFF" ? std::string() : v;
}

}  // namespace

std::vector<Outgoing> AnswerStatistics(uint8_t sender, uint8_t type, const ServerRequest& request,
                                       const AnswerRule& rule, AgentSide& agents) {
    // Other request types, and rules that say not to answer, produce no message at all.
    if ((type != kGetAgentStatsReq && type != kGetGroupStatsReq) || !rule.answer) return {};
    uint32_t invokeID = 0, periph = 0;
    (void)request.Number("InvokeID", &invokeID);
    (void)request.Number("PeripheralID", &periph);
    if (type == kGetAgentStatsReq) {
        const std::string ext = Echo(request, "AgentExtension"), id = Echo(request, "AgentID"),
                          inst = Echo(request, "AgentInstrument");
        // The lookup uses the echoed texts, so an absent marker is matched as an empty text.
        const uint32_t skillTargetID = agents.SkillTargetID(periph, id, ext, inst);
        // Counters start at 16, after InvokeID, PeripheralID, SkillTargetID and ResultCode at
        // offsets 0 to 12.
        std::vector<uint8_t> b = CounterBody(kAgentFixed, 16, kAgentUnread);
        PutLE32(b, 0, invokeID);
        PutLE32(b, 4, periph);
        PutLE32(b, 8, skillTargetID);
        PutLE32(b, 12, rule.resultCode);
        // The three texts follow the fixed 360 bytes, in the order extension, agent ID,
        // instrument.
        for (const std::string* s : {&ext, &id, &inst}) AppendPadded(b, *s);
        return {Outgoing(kGetAgentStatsResp, std::move(b),
                         Format("parlo-opc: send CTI_GET_AGENT_STATS_RESP to %d invoke 0x%x periph %d stid %u "
                                "result %d ext \"%s\" agent \"%s\" inst \"%s\"",
                                sender, invokeID, static_cast<int32_t>(periph), skillTargetID,
                                static_cast<int32_t>(rule.resultCode), ext.c_str(), id.c_str(), inst.c_str()))};
    }
    uint32_t groupID = 0, number = 0;
    (void)request.Number("SkillGroupID", &groupID);
    (void)request.Number("SkillGroupNumber", &number);
    // The group header takes five words, at offsets 0 to 16, so counters start at 20.
    std::vector<uint8_t> b = CounterBody(kGroupFixed, 20, kGroupUnread);
    PutLE32(b, 0, invokeID);
    PutLE32(b, 4, periph);
    PutLE32(b, 8, groupID);
    PutLE32(b, 12, number);
    PutLE32(b, 16, rule.resultCode);
    return {Outgoing(kGetGroupStatsResp, std::move(b),
                     Format("parlo-opc: send CTI_GET_GROUP_STATS_RESP to %d invoke 0x%x periph %d group %d "
                            "number 0x%x result %d",
                            sender, invokeID, static_cast<int32_t>(periph), static_cast<int32_t>(groupID), number,
                            static_cast<int32_t>(rule.resultCode)))};
}

}  // namespace opcpeer
