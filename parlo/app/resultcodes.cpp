// The one table of OPC's result codes, indexed by the negated code.
#include "parlo/app/resultcodes.h"

#include <iterator>

#include "ctimsg/statuscodes.h"

namespace {

struct ResultCodeRow {
    const char* name;
    uint32_t status;
};
// Row i serves code -i, so order is meaning. Codes -5 and -6 share E_CTI_INVALID_SKILL_GROUP, and
// -1 and -10 share E_CTI_UNSPECIFIED_FAILURE.
constexpr ResultCodeRow kResultCodes[] = {
    {"OK", 0},
    {"FAIL", E_CTI_UNSPECIFIED_FAILURE},
    {"INVALID_PERIPHERAL", E_CTI_INVALID_PERIPHERAL_ID},
    {"INVALID_AGENT", E_CTI_INVALID_AGENT_DATA},
    {"INVALID_CALL", E_CTI_INVALID_CALLID},
    {"INVALID_GROUP", E_CTI_INVALID_SKILL_GROUP},
    {"UNCONFIGURED_SKILL_GROUP", E_CTI_INVALID_SKILL_GROUP},
    {"UNCONFIGURED_SERVICE", E_CTI_INVALID_SERVICE},
    {"MISMATCH_SKILL_GROUP", E_CTI_SKILL_GROUP_CONFLICT},
    {"MISMATCH_SERVICE", E_CTI_SERVICE_CONFLICT},
    {"UNCONFIGURED_AGENT_DESK_SETTINGS", E_CTI_UNSPECIFIED_FAILURE},
    {"INVALID_DEVICE", E_CTI_INVALID_DEVICE},
    {"INVALID_MR_DOMAIN", E_CTI_INVALID_MR_DOMAIN},
    {"ECC_CTI_TOO_MUCH_DATA", E_CTI_TOO_MUCH_DATA},
};

const ResultCodeRow* Row(int32_t code) {
    // With 14 rows, only codes 0 down to -13 pass. For example, 1 or -14 give null and so get the
    // callers' fallbacks.
    if (code > 0 || code < -static_cast<int32_t>(std::size(kResultCodes) - 1)) return nullptr;
    return &kResultCodes[-code];
}

}  // namespace

const char* ResultCodeName(int32_t resultCode) {
    const ResultCodeRow* row = Row(resultCode);
    return row != nullptr ? row->name : "(?\?UNKNOWN_RESULT_CODE?\?)";
}

uint32_t ResultCodeStatus(int32_t resultCode) {
    const ResultCodeRow* row = Row(resultCode);
    return row != nullptr ? row->status : static_cast<uint32_t>(E_CTI_UNSPECIFIED_FAILURE);
}
