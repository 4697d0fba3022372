#pragma once
// Readers of OPC's task messages and of the indications that come beside them:
// CTI_TASK_CREATED_EVENT, CTI_TASK_DATA_UPDATE_EVENT, CTI_OFFER_TASK_EVENT to
// CTI_END_TASK_EVENT, CTI_CALL_PRE_ROUTE_IND, CTI_DEVICE_TARGET_PRE_CALL_IND,
// CTI_DEVICE_TARGET_ABORT_IND, CTI_DEVICE_TARGET_OTS_IND, CTI_TIME_NOTIFICATION_EVENT and
// CTI_VALIDATE_CALL_RESP. Each reads a body (the bytes after the ServerNumber word) of a
// stated length into a plain struct that owns copies of everything and never reads past that
// length. A body that ends before its fixed part, a string, the ECC block or a counted entry
// it announces, or whose ECC block is above kOPCTaskMaxECCLength, is refused as a whole (the
// struct is left default-constructed) and the result says what did not fit. The wire forms
// are those of opcmsg/opcbody.h; bytes after the last item are ignored. Call variables are
// cut to kOPCTaskCallVariableLength characters.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "opcmsg/opcbody.h"

// Most BINDATA bytes an ECC block of these messages may hold.
constexpr size_t kOPCTaskMaxECCLength = 2000;
constexpr size_t kOPCTaskCallVariableLength = 40;
constexpr size_t kOPCTaskCallVariables = 10;

using OPCTaskCallVariables = std::array<std::string, kOPCTaskCallVariables>;

// The three words of a task ID.
struct OPCTaskID {
    uint32_t w[3] = {0, 0, 0};
    bool operator==(const OPCTaskID&) const = default;
};

// CTI_TASK_CREATED_EVENT and CTI_TASK_DATA_UPDATE_EVENT; the data update leaves the words
// only the created event has at 0.
struct OPCTaskDataEvent {
    uint32_t PeripheralID = 0;
    uint16_t PeripheralType = 0;  // internal peripheral type
    OPCTaskID TaskID;
    int32_t MRDomainID = 0;
    int32_t ZURAgentID = 0;
    uint32_t SkillGroupID = 0;       // created only
    uint32_t ServiceSTID = 0;        // created only
    uint32_t TaskDisposition = 0;    // created only
    uint32_t PeripheralCallType = 0; // created only
    std::string ScriptSelector, ApplicationString1, ApplicationString2;
    OPCTaskCallVariables CallVariable;
    std::vector<uint8_t> ECC;  // the BINDATA; empty: none

    bool operator==(const OPCTaskDataEvent&) const = default;
};

// Which layout a task event has.
enum class OPCTaskForm : uint8_t {
    OfferOrStart,  // CTI_OFFER_TASK_EVENT, CTI_START_TASK_EVENT
    Reason,        // CTI_PAUSE_TASK_EVENT, CTI_RESUME_TASK_EVENT, CTI_WRAPUP_TASK_EVENT
    End,           // CTI_END_TASK_EVENT
};

// CTI_OFFER_TASK_EVENT to CTI_END_TASK_EVENT; the words a form does not have stay 0.
struct OPCTaskEvent {
    uint32_t PeripheralID = 0;
    uint16_t PeripheralType = 0;  // as OPC sent it
    uint16_t Reason = 0;          // Reason
    OPCTaskID TaskID;
    OPCTaskID PreviousTaskID;     // End
    int32_t MRDomainID = 0;
    int32_t ZURAgentID = 0;
    uint32_t SkillGroupID = 0;    // OfferOrStart
    uint32_t ServiceID = 0;       // OfferOrStart
    uint16_t ApplicationRouted = 0;  // OfferOrStart
    uint16_t ZURDisposition = 0;     // End
    uint16_t ApplicationDisposition = 0;  // End
    std::string WrapupData, ApplicationData;  // End

    bool operator==(const OPCTaskEvent&) const = default;
};

// One trunk-group entry of the pre-route indication.
struct OPCTrunkGroup {
    uint32_t Number = 0;
    std::string Text;
    bool operator==(const OPCTrunkGroup&) const = default;
};

// CTI_CALL_PRE_ROUTE_IND.
struct OPCPreRouteInd {
    uint32_t RouterCallKeyDay = 0;
    uint32_t RouterCallKeyCallID = 0;
    uint32_t RouterCallKeySequenceNum = 0;
    std::string DialedNumber, ANI, DNIS, CED;
    OPCTaskCallVariables CallVariable;
    std::vector<uint8_t> ECC;
    // Every entry the count announced, each inside the body (a negative count is refused).
    std::vector<OPCTrunkGroup> TrunkGroups;

    bool operator==(const OPCPreRouteInd&) const = default;
};

// CTI_DEVICE_TARGET_PRE_CALL_IND.
struct OPCDeviceTargetPreCallInd {
    uint32_t PeripheralID = 0;
    uint32_t RouterCallKeyDay = 0;
    uint32_t RouterCallKeyCallID = 0;
    uint32_t RouterCallKeySequenceNum = 0;
    uint32_t NetworkTargetID = 0;
    uint32_t ServiceSkillTargetID = 0;
    uint32_t ServiceNumber = 0;
    uint32_t SkillGroupSkillTargetID = 0;
    uint32_t SkillGroupNumber = 0;  // the priority in its top byte
    int32_t AgentSkillTargetID = 0;
    int32_t MRDomainID = 0;
    uint32_t PreCallInvokeID = 0;
    uint32_t CallTypeID = 0;
    std::string AgentInstrument, DialedNumber, ANI, CED;
    OPCTaskCallVariables CallVariable;
    std::vector<uint8_t> ECC;
    std::string ProtocolReferenceGUID, TESSALYConfigParam;
    // The low 16 bits of each enabled-service word, as many as the count says, all inside
    // the body.
    std::vector<uint16_t> EnabledServices;

    bool operator==(const OPCDeviceTargetPreCallInd&) const = default;
};

// CTI_DEVICE_TARGET_ABORT_IND.
struct OPCDeviceTargetAbortInd {
    uint32_t PeripheralID = 0;
    uint32_t RouterCallKeyDay = 0;
    uint32_t RouterCallKeyCallID = 0;
    uint32_t RouterCallKeySequenceNum = 0;
    int32_t MRDomainID = 0;
    uint32_t NetworkTargetID = 0;
    std::string AgentInstrument;

    bool operator==(const OPCDeviceTargetAbortInd&) const = default;
};

// CTI_DEVICE_TARGET_OTS_IND.
struct OPCDeviceTargetOTSInd {
    uint32_t PeripheralID = 0;
    uint32_t NetworkTargetID = 0;
    uint32_t InService = 0;  // not 0: back in service
    std::string AgentInstrument;

    bool operator==(const OPCDeviceTargetOTSInd&) const = default;
};

// CTI_TIME_NOTIFICATION_EVENT.
struct OPCTimeNotification {
    uint32_t Time = 0;         // seconds since 1970, UTC
    uint32_t NewHalfHour = 0;  // not 0: a new half hour began

    bool operator==(const OPCTimeNotification&) const = default;
};

// CTI_VALIDATE_CALL_RESP.
struct OPCValidateCallResp {
    uint32_t InvokeID = 0;
    int32_t ResultCode = 0;
    uint32_t PeripheralID = 0;
    uint32_t ConnectionCallID = 0;
    uint32_t SrcDeviceIDType = 0;   // 0xFFFFFFFF: no source device
    uint32_t DestDeviceIDType = 0;  // 0xFFFFFFFF: no destination device
    uint32_t Active = 0;
    std::string SrcDeviceID, DestDeviceID;

    bool operator==(const OPCValidateCallResp&) const = default;
};

// Each reads `length` bytes at `body` into `*out` (replacing what it held); `body` need only
// live for the call. Refused: `*out` is default-constructed and the result says what did
// not fit (its Text() is for the trace).
[[nodiscard]] OPCBodyResult ParseTaskCreatedEvent(const uint8_t* body, size_t length, OPCTaskDataEvent* out);
[[nodiscard]] OPCBodyResult ParseTaskDataUpdateEvent(const uint8_t* body, size_t length, OPCTaskDataEvent* out);
[[nodiscard]] OPCBodyResult ParseTaskEvent(const uint8_t* body, size_t length, OPCTaskForm form,
                                           OPCTaskEvent* out);
[[nodiscard]] OPCBodyResult ParsePreRouteInd(const uint8_t* body, size_t length, OPCPreRouteInd* out);
[[nodiscard]] OPCBodyResult ParseDeviceTargetPreCallInd(const uint8_t* body, size_t length,
                                                        OPCDeviceTargetPreCallInd* out);
[[nodiscard]] OPCBodyResult ParseDeviceTargetAbortInd(const uint8_t* body, size_t length,
                                                      OPCDeviceTargetAbortInd* out);
[[nodiscard]] OPCBodyResult ParseDeviceTargetOTSInd(const uint8_t* body, size_t length,
                                                    OPCDeviceTargetOTSInd* out);
[[nodiscard]] OPCBodyResult ParseTimeNotification(const uint8_t* body, size_t length, OPCTimeNotification* out);
[[nodiscard]] OPCBodyResult ParseValidateCallResp(const uint8_t* body, size_t length, OPCValidateCallResp* out);
