#pragma once
// Readers of OPC's answers to the requests the server relays for its clients, and of the two
// messages that come with them: CTI_SET_CALL_DATA_RESP, CTI_RELEASE_CALL_RESP,
// CTI_SET_APP_DATA_RESP, CTI_SET_DEVICE_ATTRIBUTES_RESP, CTI_BAD_CALL_RESP,
// CTI_GET_PRE_CALL_RESP, CTI_GET_PERSISTENT_DATA_RESP and CTI_AGENT_LEGACY_PRE_CALL_EVENT.
// Each reads a body (the bytes after the ServerNumber word) of a stated length into a plain
// struct that owns copies of everything and never reads past that length; a body that ends
// before its fixed part, a string or the ECC block it announces is refused as a whole (the
// struct is left default-constructed) and the result says what did not fit. The wire forms
// are those of opcmsg/opcbody.h; bytes after the last item are ignored.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "opcmsg/opcbody.h"

// The answers to a relayed request: InvokeID (the OPC invoke ID of the request), ResultCode
// (0 or a negative code), Flags (only in the call-data and application-data answers), the
// client's invoke ID and the requesting session's unique instance ID.
struct OPCRequestAnswer {
    uint32_t InvokeID = 0;
    int32_t ResultCode = 0;
    uint32_t Flags = 0;
    uint32_t ClientInvokeID = 0;
    std::string UniqueInstanceID;

    bool operator==(const OPCRequestAnswer&) const = default;
};

// Which words come before the unique instance ID.
enum class OPCAnswerForm : uint8_t {
    Plain,      // InvokeID, ResultCode, ClientInvokeID (33, 46, 48, 87)
    WithFlags,  // InvokeID, ResultCode, Flags, ClientInvokeID (31, 42)
};

// CTI_GET_PERSISTENT_DATA_RESP.
struct OPCPersistentDataResp {
    uint32_t Handle = 0;
    uint32_t NumBytes = 0;

    bool operator==(const OPCPersistentDataResp&) const = default;
};

// CTI_AGENT_LEGACY_PRE_CALL_EVENT: five words, fifteen strings, then an ECC block.
struct OPCLegacyPreCallEvent {
    uint32_t RouterCallKeyDay = 0;
    uint32_t RouterCallKeyCallID = 0;
    uint32_t RouterCallKeySequenceNum = 0;
    uint32_t PreCallInvokeID = 0;
    uint32_t CallTypeID = 0;
    std::string RouteSelected, ANI, UserToUserInfo, DNIS, CED;
    std::array<std::string, 10> CallVariables;
    std::vector<uint8_t> ECC;  // the BINDATA; empty: none

    bool operator==(const OPCLegacyPreCallEvent&) const = default;
};

// Most BINDATA bytes the legacy pre-call event's ECC block may hold.
constexpr size_t kOPCPreCallMaxECCLength = 2000;

// Each reads `length` bytes at `body` into `*out` (replacing what it held); refused, `*out`
// is default-constructed and the result says what did not fit.
[[nodiscard]] OPCBodyResult ParseRequestAnswer(const uint8_t* body, size_t length, OPCAnswerForm form,
                                               OPCRequestAnswer* out);
[[nodiscard]] OPCBodyResult ParsePersistentDataResp(const uint8_t* body, size_t length,
                                                    OPCPersistentDataResp* out);
[[nodiscard]] OPCBodyResult ParseLegacyPreCallEvent(const uint8_t* body, size_t length,
                                                    OPCLegacyPreCallEvent* out);
