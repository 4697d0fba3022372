#pragma once
// Readers of OPC's answers to the statistics requests: CTI_GET_AGENT_STATS_RESP and
// CTI_GET_GROUP_STATS_RESP, and the table of their counters. Each reader takes a body (the
// bytes after the ServerNumber word) of a stated length into a plain struct that owns copies
// of everything and never reads past that length; a body shorter than its fixed part, or
// whose string runs past its end, is refused as a whole (the struct is left
// default-constructed) and the result says what did not fit. The wire forms are those of
// opcmsg/opcbody.h; bytes after the last item are ignored.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "opcmsg/opcbody.h"

// One counter of a statistics answer: where its word lies in the body and the CTI element
// (ctimsg/elementids.h) of the confirmation field it fills, the protocol's spelling kept.
struct OPCStatsCounter {
    uint16_t offset;
    uint32_t element;
};

constexpr size_t kOPCAgentStatsCounters = 84;   // 42 of the session, 42 of today
constexpr size_t kOPCGroupStatsCounters = 145;  // now, last five minutes, half hour, today

// The counters in body order; the words the answers carry unread are not among them. The
// tables are static.
std::span<const OPCStatsCounter, kOPCAgentStatsCounters> AgentStatsCounters();
std::span<const OPCStatsCounter, kOPCGroupStatsCounters> GroupStatsCounters();

// CTI_GET_AGENT_STATS_RESP: four words, the counters, then the extension, AgentID and
// instrument as strings.
struct OPCAgentStatsResp {
    uint32_t InvokeID = 0;
    uint32_t PeripheralID = 0;
    uint32_t SkillTargetID = 0;
    int32_t ResultCode = 0;
    std::array<uint32_t, kOPCAgentStatsCounters> Counters{};  // in AgentStatsCounters() order
    std::string AgentExtension, AgentID, AgentInstrument;

    bool operator==(const OPCAgentStatsResp&) const = default;
};

// CTI_GET_GROUP_STATS_RESP: five words and the counters.
struct OPCGroupStatsResp {
    uint32_t InvokeID = 0;
    uint32_t PeripheralID = 0;
    uint32_t SkillGroupID = 0;
    uint32_t SkillGroupNumber = 0;
    int32_t ResultCode = 0;
    std::array<uint32_t, kOPCGroupStatsCounters> Counters{};  // in GroupStatsCounters() order

    bool operator==(const OPCGroupStatsResp&) const = default;
};

// Each reads `length` bytes at `body` into `*out` (replacing what it held); refused, `*out`
// is default-constructed and the result says what did not fit.
[[nodiscard]] OPCBodyResult ParseAgentStatsResp(const uint8_t* body, size_t length, OPCAgentStatsResp* out);
[[nodiscard]] OPCBodyResult ParseGroupStatsResp(const uint8_t* body, size_t length, OPCGroupStatsResp* out);
