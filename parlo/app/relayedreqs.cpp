// Client requests that OPC answers itself: release call, set call data, set application data
// and set device attributes, each relayed with an outstanding record, and OPC's answers to
// the release and device-attribute requests.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ctimsg/elementids.h"
#include "ctimsg/expandedcallcontext.h"
#include "ctimsg/messages/messages.h"
#include "ctimsg/servicemask.h"
#include "ctimsg/statuscodes.h"
#include "nuvlib/ems.h"
#include "nuvlib/utf8utils.h"
#include "opcmsg/answermsgs.h"
#include "parlo/app/apphelpers.h"
#include "parlo/app/appport.h"
#include "parlo/app/clientcb.h"
#include "parlo/app/ctiapplication.h"
#include "parlo/app/relayroad.h"
#include "parlo/app/resultcodes.h"
#include "parlo/common/svrtrace.h"
#include "parlo/model/call.h"
#include "parlo/model/csta.h"
#include "parlo/opclink/opcreq.h"
#include "parlo/opclink/opcwriters.h"
#include "parlo/session/session.h"

namespace {

namespace el = elementid;

constexpr uint32_t kAnyActive = 1;        // the connection selector of these look-ups
constexpr int kActiveCallsOnly = 1;       // Call::FindCall mode
constexpr uint32_t kNoDestination = 0xFFFFFFFF;
constexpr int kUserToUserMax = 130;
// ProcessSetDeviceAttributesRequest refuses any CallingDeviceType not in this list with
// E_CTI_INVALID_DEVICE_ID_TYPE, before any record is opened.
constexpr uint16_t kAllowedCallingDeviceTypes[] = {0, 70, 71, 78};

// Decides two things: whether CallDataRequest reads the WEXA CIL client ID, and whether
// ProcessReleaseCallResponse sends its own RELEASE_CALL_CONF.
bool IsWEXACIL(const ClientCB& client) { return (client.GetServiceMask() & servicemask::WEXA_CIL) != 0; }
// With this bit set and a non-empty agent ID, the client's own agent ID wins over the one found
// through the call or connection.
bool IsAgentMode(const ClientCB& client) { return (client.GetServiceMask() & servicemask::CLIENT_EVENTS) != 0; }

// The connection a request names, and the model's identity of it once found.
struct Named {
    // Starts as the request's ConnectionCallID and is replaced by the model's call ID only when a
    // connection with a call is found.
    uint32_t callID = 0;
    int16_t type = 0;
    std::string deviceID;
    CTICSTAConnection* connection = nullptr;
    Call* call = nullptr;
    // Out-parameter of FindConnection; non-zero together with a null connection makes
    // CallDataRequest::Open refuse with E_CTI_NOT_CALL_PARTY.
    int callKnown = 0;
};

// When no connection is found, the request's own call ID, type and device ID come back unchanged.
// When one is found, the type and device ID are always replaced, but the call ID only when the
// connection has a call.
Named FindNamed(CTIApplication& app, ClientCB& client, BaseMSG& msg, uint32_t periph) {
    Named n;
    n.callID = msg.GetUINT(el::ConnectionCallID);
    n.type = static_cast<int16_t>(msg.GetUSHORT(el::ConnectionDeviceIDType));
    n.deviceID = ElementText(msg, el::ConnectionDeviceID);
    n.connection = app.FindConnection(&client, periph, n.callID, n.type, n.deviceID.c_str(), nullptr, kAnyActive,
                                      &n.callKnown);
    if (n.connection != nullptr) {
        n.call = n.connection->m_Call;
        if (n.call != nullptr) n.callID = n.call->m_CallID;
        n.type = static_cast<int16_t>(n.connection->m_OPCDeviceIDType);
        // strnlen bounds the copy by the array size, so an m_OPCDeviceID without a NUL is never
        // read past its end.
        n.deviceID.assign(n.connection->m_OPCDeviceID,
                          strnlen(n.connection->m_OPCDeviceID, sizeof n.connection->m_OPCDeviceID));
    }
    return n;
}

// The opening release call and set call data share: the session, its WEXA CIL client ID,
// CALL_DATA_UPDATE (else 12) and the connection named (35 for a known call without the
// client's party). False when the request ended here, answered.
struct CallDataRequest {
    ClientCB* client = nullptr;
    std::string cilID;
    uint32_t invokeID = 0, periph = 0;
    Named named;

    bool Open(CTIApplication& app, int32_t sessionID, BaseMSG& msg, const char* missing, const char* handler) {
        client = relayroad::OpenRequest(sessionID, missing, handler);
        if (client == nullptr) return false;
        // For any other client cilID stays empty, so SendFailureConf falls back to the plain
        // FAILURE_CONF.
        if (IsWEXACIL(*client)) cilID = ElementText(msg, el::WEXACILClientID);
        invokeID = msg.GetUINT(el::InvokeID);
        uint32_t refusal = 0;
        // On refusal periph and named are never filled and stay zero or empty.
        if ((client->GetServiceMask() & servicemask::CALL_DATA_UPDATE) == 0) {
            refusal = E_CTI_FUNCTION_NOT_AVAILABLE;
        } else {
            periph = msg.GetUINT(el::CTIPeripheralID);
            named = FindNamed(app, *client, msg, periph);
            // A missing connection with callKnown zero is not refused: the request goes on with
            // the client's own call ID, type and device ID.
            if (named.connection == nullptr && named.callKnown != 0) refusal = E_CTI_NOT_CALL_PARTY;
        }
        if (refusal == 0) return true;
        (void)relayroad::SendFailureConf(sessionID, invokeID, refusal, cilID.c_str());
        return false;
    }
};

// UserToUser as text: at most 130 bytes up to the first NUL; a field under 2 bytes is empty.
std::string UserToUserText(BaseMSG& msg) {
    // Example: a 200-byte field with a NUL at offset 10 gives 10 bytes of text. Without any NUL in
    // the first 130 bytes, exactly 130 bytes are kept. A length of 0 or 1 gives empty text.
    int length = 0;
    const uint8_t* data = msg.GetUNSPEC(el::UserToUserField, length);
    if (data == nullptr || length < 2) return {};
    const auto size = static_cast<size_t>(std::min(length, kUserToUserMax));
    // The search is limited to the capped size, so bytes past 130 are never examined.
    const void* nul = std::memchr(data, 0, size);
    return std::string(reinterpret_cast<const char*>(data),
                       nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size);
}

}  // namespace

void CTIApplication::ProcessReleaseCallRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    CallDataRequest q;
    if (!q.Open(*this, sessionID, *msg, "*** ProcessReleaseCallRequest - sessionID %d not found ***",
                "CTIApplication::ProcessReleaseCallRequest"))
        return;
    ClientCB* client = q.client;
    const Named& n = q.named;
    const uint32_t periph = q.periph, invokeID = q.invokeID;
    const std::string& cilID = q.cilID;
    std::string agentID;
    // The client's agent ID is preferred; otherwise the call's agent ID is used. With neither,
    // agentID stays empty.
    if (IsAgentMode(*client) && !client->GetAgentID().empty())
        agentID = client->GetAgentID();
    else if (n.call != nullptr)
        agentID = n.call->GetAgentID();
    // The search flag is 1 only for a found call that is active. A request without a call, or with
    // an inactive one, sends 0.
    const uint32_t search = n.call != nullptr && n.call->IsActive() ? 1 : 0;
    // The record is opened just before the send, so its SendTime is the send moment that
    // AnswerRequest's meter measures from. Its OPCInvokeID is what OPC's answer later finds. The
    // int16 type is sign-extended before the unsigned cast, so -1 goes out as 0xFFFFFFFF.
    OPCReq* record = relayroad::OpenRecord(sessionID, invokeID, received, cilID);
    (void)SendReleaseCallReq(record->OPCInvokeID, periph, n.callID, static_cast<uint32_t>(static_cast<int32_t>(n.type)),
                             n.deviceID, kNoDestination, "", agentID, search, invokeID, sessionID);
}

void CTIApplication::ProcessSetCallDataRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    CallDataRequest q;
    if (!q.Open(*this, sessionID, *msg, "*** ProcessSetCallDataRequest - sessionID %d not found ***",
                "CTIApplication::ProcessSetCallDataRequest"))
        return;
    ClientCB* client = q.client;
    const Named& n = q.named;
    const uint32_t invokeID = q.invokeID;
    const std::string& cilID = q.cilID;
    SetCallDataFields f;
    f.peripheralID = q.periph;
    f.callID = n.callID;
    // Sign-extended as in the release request: a negative model type becomes a large unsigned
    // value.
    f.deviceIDType = static_cast<uint32_t>(static_cast<int32_t>(n.type));
    f.deviceID = n.deviceID;
    f.callType = msg->GetUSHORT(el::CtiCallType);
    f.calledPartyDisposition = msg->GetUSHORT(el::CalledPartyDisposition);
    f.campaignID = msg->GetUINT(el::CampaignID);
    f.queryRuleID = msg->GetUINT(el::QueryRuleID);
    // An element the request did not carry is sent as kAbsentValue, not as empty text. This keeps
    // "not sent" apart from "sent empty".
    f.ani = msg->Present(el::ANIField) ? ElementText(*msg, el::ANIField) : kAbsentValue;
    f.userToUser = msg->Present(el::UserToUserField) ? UserToUserText(*msg) : kAbsentValue;
    f.ced = msg->Present(el::CEDField) ? ElementText(*msg, el::CEDField) : kAbsentValue;

    // The UTF-8 choice is made once and applies to both the call variables and the wrap-up data.
    const bool convert = NeedsUTF8Conversion(ClientCB::IsTressikClient(client));
    std::string variables[10];
    if (convert)
        GetCallVariablesUTF8(*msg, variables);
    else
        GetCallVariables(*msg, variables);
    // Always exactly ten entries, whether or not the request carried each variable.
    f.callVariables.assign(std::begin(variables), std::end(variables));
    std::string wrapup = kAbsentValue;
    if (msg->Present(el::CallWrapupData)) {
        wrapup = ElementText(*msg, el::CallWrapupData);
        // A conversion that yields empty text is traced and discarded, and the unconverted wrap-up
        // text is sent instead.
        if (convert) {
            std::string converted = wrapup;
            ConvertUTF82String(converted);
            if (converted.empty())
                EMSTraceMessage("ProcessSetCallDataRequest: ConvertUTF82String returned empty string");
            else
                wrapup = std::move(converted);
        }
    }
    // Only a pointer to the local string is stored. wrapup lives until this function returns,
    // which is after SendSetCallDataReq.
    f.wrapupData = &wrapup;
    f.customerPhoneNumber =
        msg->Present(el::CustomerPhoneNumber) ? ElementText(*msg, el::CustomerPhoneNumber) : kAbsentValue;
    f.customerAccountNumber =
        msg->Present(el::CustomerAccountNumber) ? ElementText(*msg, el::CustomerAccountNumber) : kAbsentValue;
    f.callOriginatedFrom = msg->Present(el::CallOriginatedFrom) ? msg->GetUCHAR(el::CallOriginatedFrom) : 0;

    // ECC is built only when the request names at least one variable or array. It stays in scope
    // to the end so it can be traced after the send.
    std::optional<ExpandedCallContext> ecc;
    if (msg->GetUSHORT(el::NumNamedVariables) > 0 || msg->GetUSHORT(el::NumNamedArrays) > 0) {
        ecc.emplace();
        const uint8_t* data = nullptr;
        int32_t size = 0;
        const uint32_t failure = MergeECCDataWithCallECC(&data, &size, *ecc, *msg, nullptr,
                                                         ClientCB::IsTressikClient(client));
        // A merge failure answers the client with the merge's own status and the CIL ID, and no
        // OPC record is opened.
        if (failure != 0) {
            (void)relayroad::SendFailureConf(sessionID, invokeID, failure, cilID.c_str());
            return;
        }
        f.eccData = data;
        f.eccLength = static_cast<uint32_t>(size);
    }

    Call* call = n.call;
    // The connection's CSTA agent is used only when both a call and a connection were found;
    // otherwise f.agentID keeps its default.
    if (IsAgentMode(*client) && !client->GetAgentID().empty())
        f.agentID = client->GetAgentID();
    else if (call != nullptr && n.connection != nullptr)
        f.agentID = n.connection->FindCTICSTAAgent();
    // A second look-up by the request's raw ConnectionCallID, with type -2, no device and active
    // calls only. This can still find the call when no connection matched.
    if (call == nullptr)
        call = Call::FindCall(f.peripheralID, msg->GetUINT(el::ConnectionCallID), -2, "", kActiveCallsOnly);
    // srch is 1 only when some active call was found by either look-up.
    f.srch = call != nullptr && call->IsActive() ? 1 : 0;

    OPCReq* record = relayroad::OpenRecord(sessionID, invokeID, received, cilID);
    f.invokeID = record->OPCInvokeID;
    f.clientInvokeID = invokeID;
    f.session = sessionID;
    (void)SendSetCallDataReq(f);
    // The ECC trace needs all four conditions: the TR_PROC_6 trace bit, an ECC that was built, ECC
    // data that is not empty, and ECC variable tracing switched on.
    if ((EMSGetTraceMask() & tracebit::TR_PROC_6) && ecc.has_value() && f.eccLength > 0 && IsECCVariablesTraceOn())
        ecc->TraceByName();
}

// Unlike the call-data requests, there is no service-mask check and no connection look-up. The
// record is opened with an empty CIL client ID.
void CTIApplication::ProcessSetAppDataRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    if (relayroad::OpenRequest(sessionID, "*** ProcessSetAppDataRequest - sessionID %d not found ***",
                               "CTIApplication::ProcessSetAppDataRequest") == nullptr)
        return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    std::string variables[10];
    // Always the plain read: this path makes no UTF-8 conversion, whatever the client.
    GetCallVariables(*msg, variables);
    OPCReq* record = relayroad::OpenRecord(sessionID, invokeID, received);
    (void)SendSetAppDataReq(record->OPCInvokeID, static_cast<uint32_t>(msg->GetINT(el::ApplicationPathID)),
                            std::vector<std::string>(std::begin(variables), std::end(variables)),
                            msg->GetUINT(el::FltCallTypeID), msg->GetUINT(el::PreCallInvokeID),
                            msg->GetUINT(el::SetAppDataCallId), invokeID, sessionID);
}

// Refusals here go through SessionProtocol::SendFailureConfMSG directly, so they never carry a
// WEXA CIL client ID.
void CTIApplication::ProcessSetDeviceAttributesRequest(int32_t sessionID, BaseMSGPtr msg, uint64_t received) {
    const ClientCB* client =
        relayroad::OpenRequest(sessionID, "*** ProcessSetDeviceAttributesRequest - sessionID %d not found ***",
                               "CTIApplication::ProcessSetDeviceAttributesRequest");
    if (client == nullptr) return;
    const uint32_t invokeID = msg->GetUINT(el::InvokeID);
    if ((client->GetServiceMask() & servicemask::CALL_DATA_UPDATE) == 0) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_FUNCTION_NOT_AVAILABLE);
        return;
    }
    const uint16_t callingType = msg->GetUSHORT(el::CallingDeviceType);
    if (std::find(std::begin(kAllowedCallingDeviceTypes), std::end(kAllowedCallingDeviceTypes), callingType) ==
        std::end(kAllowedCallingDeviceTypes)) {
        (void)SessionProtocol::SendFailureConfMSG(sessionID, invokeID, E_CTI_INVALID_DEVICE_ID_TYPE);
        return;
    }
    const uint32_t number = msg->GetUINT(el::SkillGroupNumber);
    const uint32_t priority = msg->GetUSHORT(el::SkillGroupPriority);
    // The priority goes in the top byte and the number's low 24 bits below it. Example: number
    // 0x123 with priority 5 gives 0x05000123. Only the priority's low 8 bits survive, and a number
    // of 0xFFFFFFFF is passed unchanged.
    const uint32_t skillGroup = number == 0xFFFFFFFF ? number : (priority << 24) | (number & 0xFFFFFF);
    OPCReq* record = relayroad::OpenRecord(sessionID, invokeID, received);
    (void)SendSetDeviceAttributesReq(record->OPCInvokeID, msg->GetUINT(el::CTIPeripheralID),
                                     msg->GetUINT(el::ServiceNumber), msg->GetUINT(el::ServiceID), skillGroup,
                                     msg->GetUINT(el::SkillGroupID), msg->GetUSHORT(el::CtiCallType), callingType,
                                     ElementText(*msg, el::CallingDeviceID), invokeID, sessionID);
}

void CTIApplication::ProcessReleaseCallResponse(const uint8_t* body, size_t length) {
    OPCRequestAnswer a;
    // A malformed answer is dropped here, and its request record stays outstanding.
    if (!relayroad::ReadAnswer(body, length, OPCAnswerForm::Plain, &a, "ProcessReleaseCallResponse")) return;
    if (EMSGetTraceMask() & tracebit::TR_PROC_6)
        EMSTraceMessage("RELEASE_CALL_RESP: InvokeID=0x%x ResultCode=%d (%s), uniqueInstanceID=%s", a.InvokeID,
                        static_cast<int>(a.ResultCode), ResultCodeName(a.ResultCode), a.UniqueInstanceID.c_str());
    relayroad::AnswerRequest(*this, a, "ProcessReleaseCallResponse", [&a](ClientCB& client, const OPCReq& record) {
        // A failed result is mapped to its CTI status through the result-code table and sent with
        // the CIL client ID stored on the record.
        if (a.ResultCode != 0)
            (void)relayroad::SendFailureConf(client.GetSessionID(), record.ClientInvokeID,
                                             ResultCodeStatus(a.ResultCode), record.WEXACILClientID.c_str());
        else if (!IsWEXACIL(client))  // the WEXA client library confirms releases itself
            {
            // SendConf stamps the client's own InvokeID from the record before validating and
            // sending.
            ReleaseCallConfMSG conf;
            relayroad::SendConf(conf, client, record, "ProcessReleaseCallResponse");
        }
    });
}

// Unlike the release answer, a failure carries no CIL client ID, and success is confirmed for
// every client, WEXA CIL or not.
void CTIApplication::ProcessSetDeviceAttributesResponse(const uint8_t* body, size_t length) {
    OPCRequestAnswer a;
    if (!relayroad::ReadAnswer(body, length, OPCAnswerForm::Plain, &a, "ProcessSetDeviceAttributesResponse")) return;
    if (EMSGetTraceMask() & tracebit::TR_PROC_6)
        EMSTraceMessage("SET_DEVICE_ATTRIBUTES_RESP: InvokeID=0x%x ResultCode=%d (%s), uniqueInstanceID=%s",
                        a.InvokeID, static_cast<int>(a.ResultCode), ResultCodeName(a.ResultCode),
                        a.UniqueInstanceID.c_str());
    relayroad::AnswerRequest(*this, a, "ProcessSetDeviceAttributesResponse",
                             [&a](ClientCB& client, const OPCReq& record) {
                                 // Any non-zero result code, including one outside the table,
                                 // becomes a FAILURE_CONF. Codes outside the table get
                                 // E_CTI_UNSPECIFIED_FAILURE.
                                 if (a.ResultCode != 0)
                                     (void)SessionProtocol::SendFailureConfMSG(client.GetSessionID(),
                                                                               record.ClientInvokeID,
                                                                               ResultCodeStatus(a.ResultCode));
                                 else
                                     {
                                     SetDeviceAttributesConfMSG conf;
                                     relayroad::SendConf(conf, client, record, "ProcessSetDeviceAttributesResponse");
                                 }
                             });
}
