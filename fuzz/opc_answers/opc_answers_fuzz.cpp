// OPC's answers to relayed requests and statistics requests, read from untrusted bytes: the first byte chooses the
// reader, the rest is the body with its length, copied into a block of its exact size so that
// any read past it is caught. A refused body leaves nothing behind; an accepted one holds no
// more text than its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "opcmsg/answermsgs.h"
#include "opcmsg/statsmsgs.h"

namespace {

void Check(bool fact) {
    if (!fact) std::abort();
}

void Answer(const uint8_t* body, size_t length, OPCAnswerForm form) {
    OPCRequestAnswer a;
    const OPCBodyResult r = ParseRequestAnswer(body, length, form, &a);
    if (!r.ok) return Check(a == OPCRequestAnswer());
    Check(a.UniqueInstanceID.size() + (form == OPCAnswerForm::WithFlags ? 18 : 14) <= length);
}

void Plain(const uint8_t* body, size_t length) { Answer(body, length, OPCAnswerForm::Plain); }
void WithFlags(const uint8_t* body, size_t length) { Answer(body, length, OPCAnswerForm::WithFlags); }

void PersistentData(const uint8_t* body, size_t length) {
    OPCPersistentDataResp resp;
    const OPCBodyResult r = ParsePersistentDataResp(body, length, &resp);
    Check(r.ok == (length >= 8));
}

void LegacyPreCall(const uint8_t* body, size_t length) {
    OPCLegacyPreCallEvent e;
    const OPCBodyResult r = ParseLegacyPreCallEvent(body, length, &e);
    if (!r.ok) return Check(e == OPCLegacyPreCallEvent());
    size_t text = e.RouteSelected.size() + e.ANI.size() + e.UserToUserInfo.size() + e.DNIS.size() + e.CED.size();
    for (const auto& v : e.CallVariables) text += v.size();
    Check(20 + 15 * 2 + text + 4 + e.ECC.size() <= length);
    Check(e.ECC.size() <= kOPCPreCallMaxECCLength);
}

void AgentStats(const uint8_t* body, size_t length) {
    OPCAgentStatsResp resp;
    const OPCBodyResult r = ParseAgentStatsResp(body, length, &resp);
    if (!r.ok) return Check(resp == OPCAgentStatsResp());
    Check(360 + 3 * 2 + resp.AgentExtension.size() + resp.AgentID.size() + resp.AgentInstrument.size() <= length);
}

void GroupStats(const uint8_t* body, size_t length) {
    OPCGroupStatsResp resp;
    const OPCBodyResult r = ParseGroupStatsResp(body, length, &resp);
    Check(r.ok == (length >= 608));
    if (!r.ok) Check(resp == OPCGroupStatsResp());
}

using Reader = void (*)(const uint8_t*, size_t);
// In the order of the seed corpus's first byte.
constexpr Reader kReaders[] = {Plain, WithFlags, PersistentData, LegacyPreCall, AgentStats, GroupStats};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t length = size - 1;
    auto body = std::make_unique<uint8_t[]>(length == 0 ? 1 : length);
    if (length > 0) std::memcpy(body.get(), data + 1, length);
    kReaders[data[0] % std::size(kReaders)](body.get(), length);
    return 0;
}
